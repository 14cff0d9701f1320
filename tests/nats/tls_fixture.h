// TLS test set-up: certificates made with the openssl command into a temporary
// folder (a CA, a second CA nobody trusts, a server certificate for localhost,
// 127.0.0.1 and ::1, client certificates with an EC and an RSA key), and an
// `openssl s_server` child whose standard input and output the test drives.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::nats::testing {

class TlsFiles {
 public:
  // Made once per test binary (key generation takes a moment).
  static const TlsFiles& get() {
    static TlsFiles files;
    return files;
  }
  std::string path(std::string_view name) const { return dir_.file(name); }
  std::string ca() const { return path("ca.pem"); }
  std::string otherCa() const { return path("other_ca.pem"); }
  std::string serverCert() const { return path("server.pem"); }
  std::string serverKey() const { return path("server.key"); }
  std::string clientEcCert() const { return path("client_ec.pem"); }
  std::string clientEcKey() const { return path("client_ec.key"); }  // SEC 1 "EC PRIVATE KEY"
  std::string clientRsaCert() const { return path("client_rsa.pem"); }
  std::string clientRsaKey() const { return path("client_rsa.key"); }  // PKCS #8

 private:
  TlsFiles() : dir_("qvtls") {
    auto run = [&](std::vector<std::string> argv) {
      std::string out;
      if (qv::testing::runCommand(argv, &out) != 0) throw std::runtime_error("openssl failed: " + out);
    };
    auto p = [&](std::string_view n) { return dir_.file(n); };
    const std::string ec = "ec_paramgen_curve:P-256";
    for (const char* ca : {"ca", "other_ca"}) {
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-days", "2", "-subj",
           std::string("/CN=Test ") + ca, "-keyout", p(std::string(ca) + ".key"), "-out", p(std::string(ca) + ".pem")});
    }
    qv::testing::writeFile(p("server.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
    qv::testing::writeFile(p("client.ext"), "extendedKeyUsage=clientAuth\n");
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-subj", "/CN=localhost", "-keyout",
         p("server.key"), "-out", p("server.csr")});
    sign("server", "server.ext");
    run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("client_ec.key")});
    run({"openssl", "req", "-new", "-key", p("client_ec.key"), "-subj", "/CN=client-ec", "-out", p("client_ec.csr")});
    sign("client_ec", "client.ext");
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=client-rsa", "-keyout", p("client_rsa.key"),
         "-out", p("client_rsa.csr")});
    sign("client_rsa", "client.ext");
  }
  void sign(const std::string& name, const std::string& ext) {
    std::string out;
    if (qv::testing::runCommand({"openssl", "x509", "-req", "-in", dir_.file(name + ".csr"), "-CA", dir_.file("ca.pem"),
                                 "-CAkey", dir_.file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                                 dir_.file(ext), "-out", dir_.file(name + ".pem")},
                                &out) != 0)
      throw std::runtime_error("openssl x509 failed: " + out);
  }
  qv::testing::TempDir dir_;
};

// `openssl s_server` for one client, with -msg and -tlsextdebug so the test
// can see what arrived. Lines written to its input are sent to the client
// ("K" and "k" request key updates; see s_server's documentation).
class SServer {
 public:
  explicit SServer(std::vector<std::string> extra_args, const std::string& accept = "127.0.0.1:0") {
    const auto& f = TlsFiles::get();
    std::vector<std::string> argv = {"openssl", "s_server",    "-accept",  accept, "-cert", f.serverCert(),
                                     "-key",    f.serverKey(), "-naccept", "1",    "-msg",  "-tlsextdebug"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buf, static_cast<size_t>(n));
        cond_.notify_all();
      }
    });
    if (!waitFor("ACCEPT")) throw std::runtime_error("s_server did not start: " + output());
    std::string text = output();
    size_t line_end = text.find('\n', text.find("ACCEPT"));
    size_t colon = text.rfind(':', line_end);
    port_ = std::stoi(text.substr(colon + 1, line_end - colon - 1));
  }
  ~SServer() {
    ::close(stdin_fd_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(stdout_fd_);
  }
  int port() const { return port_; }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  bool waitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos; });
  }
  size_t count(std::string_view text) {
    std::string all = output();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  void send(std::string_view line) {
    std::string text(line);
    text += "\n";
    ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    (void)n;
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::string output_;
};

// A nats-server with a tls block: our CA's server certificate, client
// certificates required when `verify_clients`, and the TLS handshake before
// INFO when `handshake_first`.
inline qv::testing::NatsServerOptions tlsServerOptions(bool verify_clients = false, bool handshake_first = false) {
  const auto& f = TlsFiles::get();
  qv::testing::NatsServerOptions o;
  o.jetstream = false;
  o.config = "tls {\n  cert_file: \"" + f.serverCert() + "\"\n  key_file: \"" + f.serverKey() + "\"\n  ca_file: \"" +
             f.ca() + "\"\n" + (verify_clients ? "  verify: true\n" : "") +
             (handshake_first ? "  handshake_first: true\n" : "") + "}\n";
  return o;
}

}  // namespace qv::nats::testing
