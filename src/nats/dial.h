// Dialling one server: a literal IPv4/IPv6 address is connected directly; a
// host name is resolved (at most 16 addresses), the families are interleaved
// and the addresses raced with 250 ms staggered starts; the first connected
// socket wins and every other attempt is closed.
//
// Runs on the calling task; a cancellation of that task ends it with Canceled
// and leaves no socket open. The winner has SO_KEEPALIVE and TCP_NODELAY set.
// Errors: NameTooLong, InvalidHostName, UnknownHostName, Canceled, and the
// socket error of the attempt that failed last.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "nats/errors.h"
#include "nats/socket_io.h"

namespace qv::nats {

struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
};

// Orders addresses: the first one's family leads, then the families alternate,
// each keeping its own order.
std::vector<SocketAddress> interleaveFamilies(const std::vector<SocketAddress>& in);

// A valid DNS host name after dropping one trailing "."; else the error.
Result<void> checkHostName(std::string_view host);

Result<Socket> tcpConnectToHost(std::string_view host, uint16_t port,
                                std::chrono::milliseconds stagger = std::chrono::milliseconds(250));

// The race itself, over an ordered address list (exposed for tests).
Result<Socket> raceConnect(const std::vector<SocketAddress>& addresses, std::chrono::milliseconds stagger);

}  // namespace qv::nats
