// A scripted NATS server for the answers a real server cannot be made to send
// (a 409 for a consumer deleted in the middle of a fetch, a 503 to a pull).
//
// It listens on a loopback port, takes one client at a time, answers INFO,
// PING and SUB, and hands every PUB/HPUB to the test's handler, which answers
// through send() and sendStatus(). The accepting thread is stopped and joined
// by the destructor.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::testing {

class FakePeer {
 public:
  // (subject, reply, headers, payload) of every publication the client makes.
  using Handler =
      std::function<void(FakePeer&, const std::string&, const std::string&, const std::string&, const std::string&)>;

  explicit FakePeer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
      throw std::runtime_error("fake peer: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakePeer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listen_fd_);
  }

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // Delivers a message to every subscription of the client that matches.
  void send(const std::string& subject, const std::string& reply, const std::string& payload,
            const std::string& headers = "") {
    std::lock_guard lock(mu_);
    for (const auto& [sid, pattern] : subs_) {
      if (!matches(pattern, subject)) continue;
      std::string frame;
      std::string reply_part = reply.empty() ? "" : reply + " ";
      if (headers.empty()) {
        frame = "MSG " + subject + " " + std::to_string(sid) + " " + reply_part + std::to_string(payload.size()) +
                "\r\n" + payload + "\r\n";
      } else {
        frame = "HMSG " + subject + " " + std::to_string(sid) + " " + reply_part + std::to_string(headers.size()) +
                " " + std::to_string(headers.size() + payload.size()) + "\r\n" + headers + payload + "\r\n";
      }
      writeAll(frame);
    }
  }

  // A status message ("NATS/1.0 <code> <description>") to `subject`.
  void sendStatus(const std::string& subject, int code, const std::string& description) {
    std::string headers = "NATS/1.0 " + std::to_string(code);
    if (!description.empty()) headers += " " + description;
    headers += "\r\n\r\n";
    send(subject, "", "", headers);
  }

  static bool matches(std::string_view pattern, std::string_view subject) {
    while (true) {
      size_t pd = pattern.find('.');
      size_t sd = subject.find('.');
      std::string_view pt = pattern.substr(0, pd);
      std::string_view st = subject.substr(0, sd);
      if (pt == ">") return !subject.empty();
      if (pt != "*" && pt != st) return false;
      if (pd == std::string_view::npos || sd == std::string_view::npos) {
        return pd == std::string_view::npos && sd == std::string_view::npos;
      }
      pattern.remove_prefix(pd + 1);
      subject.remove_prefix(sd + 1);
    }
  }

 private:
  void writeAll(std::string_view bytes) {
    while (!bytes.empty() && client_fd_ >= 0) {
      ssize_t n = ::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void serve() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        client_fd_ = fd;
        subs_.clear();
        writeAll(
            "INFO {\"server_id\":\"FAKE\",\"server_name\":\"fake\",\"version\":\"2.10.27\",\"proto\":1,"
            "\"host\":\"127.0.0.1\",\"port\":" +
            std::to_string(port_) + ",\"headers\":true,\"max_payload\":1048576,\"jetstream\":true}\r\n");
      }
      readClient(fd);
      std::lock_guard lock(mu_);
      ::close(fd);
      client_fd_ = -1;
    }
  }

  // Reads protocol lines (and payloads) until the client goes away.
  void readClient(int fd) {
    std::string buf;
    char chunk[65536];
    while (true) {
      size_t eol;
      while ((eol = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, eol);
        std::vector<std::string> args = split(line);
        if (args.empty()) {
          buf.erase(0, eol + 2);
          continue;
        }
        const std::string& op = args[0];
        if (op == "PUB" || op == "HPUB") {
          size_t total = std::stoul(args.back());
          size_t header_size = op == "HPUB" ? std::stoul(args[args.size() - 2]) : 0;
          if (buf.size() < eol + 2 + total + 2) break;  // wait for the payload
          std::string block = buf.substr(eol + 2, total);
          buf.erase(0, eol + 2 + total + 2);
          size_t fixed = op == "HPUB" ? 3 : 2;  // op, subject, sizes
          std::string reply = args.size() > fixed + 1 ? args[2] : "";
          handler_(*this, args[1], reply, block.substr(0, header_size), block.substr(header_size));
          continue;
        }
        buf.erase(0, eol + 2);
        std::lock_guard lock(mu_);
        if (op == "PING") {
          writeAll("PONG\r\n");
        } else if (op == "SUB") {
          subs_[std::stoull(args.back())] = args[1];
        } else if (op == "UNSUB") {
          subs_.erase(std::stoull(args[1]));
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  static std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards client_fd_ writes and subs_
  int client_fd_ = -1;
  std::map<uint64_t, std::string> subs_;
  std::thread thread_;
};

}  // namespace qv::testing
