/*
 * Runs one nats-server as a child process and drives it through signals, its log and its ports
 * file. Both the first start and a restart go through launch(), which builds the command line,
 * spawns the child and polls until a TCP connection to the client port succeeds. The port found is
 * kept, so a later launch asks for the same number and the URL stays valid. Store, configuration,
 * log and ports file share the object's temporary folder, so the stored data outlasts a restart
 * but not the object.
 */
#include "support/nats_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

namespace qv::testing {

std::string NatsServer::binary() {
  if (const char* env = std::getenv("QV_NATS_SERVER"); env != nullptr && *env != '\0') return env;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/root") + "/.cache/qvcore/nats-server-2.10.27/usr/sbin/nats-server";
}

std::unique_ptr<NatsServer> NatsServer::start(NatsServerOptions options) {
  std::unique_ptr<NatsServer> server(new NatsServer());
  server->options_ = std::move(options);
  server->store_dir_ = server->dir_.file("store");
  std::filesystem::create_directories(server->store_dir_);
  server->launch();
  return server;
}

NatsServer::~NatsServer() { process_.stop(); }

static bool acceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The port of the first URL listed under `kind` in a ports file's text.
static int portOf(const std::string& text, const std::string& kind) {
  std::regex url("\"" + kind + R"re("\s*:\s*\[\s*"[a-z]+://[^"]*:(\d+)")re");
  std::smatch m;
  return std::regex_search(text, m, url) ? std::stoi(m[1]) : -1;
}

int NatsServer::listenPort(const std::string& kind) const { return portOf(readFile(ports_file_), kind); }

void NatsServer::launch() {
  std::string ports_dir = dir_.file("ports");
  // Emptied before every launch, so a ports file left by an earlier process is not there to be
  // found. The store folder is not touched.
  std::filesystem::remove_all(ports_dir);
  std::filesystem::create_directories(ports_dir);
  // port_ stays -1 until a launch has read a port, so the first launch passes options_.port and
  // later ones the port already in use.
  std::vector<std::string> argv = {binary(), "-a", "127.0.0.1", "-p", std::to_string(port_ > 0 ? port_ : options_.port),
                                   "--ports_file_dir", ports_dir};
  if (options_.jetstream) {
    argv.insert(argv.end(), {"-js", "-sd", store_dir_});
  }
  // The file is written anew at each launch, which is how a text given to setConfig() takes effect
  // at the next restart().
  if (!options_.config.empty()) {
    std::string conf = dir_.file("server.conf");
    writeFile(conf, options_.config);
    argv.insert(argv.end(), {"-c", conf});
  }
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  SpawnOptions spawn;
  spawn.stdout_path = spawn.stderr_path = dir_.file("server.log");
  process_ = ChildProcess::spawn(argv, spawn);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The server names the file after its executable and pid, for instance nats-server_4711.ports,
  // so the path can be built only once the child exists.
  ports_file_ = ports_dir + "/" + std::filesystem::path(binary()).filename().string() + "_" +
                std::to_string(process_.pid()) + ".ports";
  while (std::chrono::steady_clock::now() < deadline) {
    // running() only says that a pid is held; the zero-length wait() is what notices and reaps a
    // server that has exited. A refused configuration or a taken port thus fails at once with the
    // log, not after 20 seconds.
    if (!process_.running() || process_.wait(std::chrono::milliseconds(0))) {
      throw std::runtime_error("nats-server exited at start: " + readFile(dir_.file("server.log")));
    }
    // Until the file appears it reads as "", which gives -1, and the loop polls again.
    if (const int port = portOf(readFile(ports_file_), "nats"); port > 0) {
      port_ = port;
      if (acceptsConnections(port_)) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("nats-server did not start: " + readFile(dir_.file("server.log")));
}

void NatsServer::stop() { process_.stop(); }

void NatsServer::kill() {
  process_.signal(SIGKILL);
  // Reaping clears the pid, so the stop() in a later restart() has nothing left to do.
  process_.wait();
}

// The stop is delivered asynchronously: wait until the kernel reports the
// process stopped, so nothing the test sends next can still be answered.
void NatsServer::pause() {
  process_.signal(SIGSTOP);
  std::string stat_path = "/proc/" + std::to_string(process_.pid()) + "/stat";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string stat = readFile(stat_path);
    // The command name stands in parentheses and may itself contain one, so the last is the
    // anchor: in "4711 (nats-server) T 1" the state letter is two characters after it.
    size_t close_paren = stat.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
void NatsServer::resume() { process_.signal(SIGCONT); }

static size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void NatsServer::reload(std::string config) {
  if (options_.config.empty()) throw std::runtime_error("reload: the server was started without a configuration");
  options_.config = std::move(config);
  writeFile(dir_.file("server.conf"), options_.config);
  const std::string done = "Reloaded server configuration";
  const std::string refused = "Failed to reload server configuration";
  // The log keeps the messages of earlier reloads, so success means a count above the one taken
  // here: with one such line present, the second ends the wait. The counts must be taken before
  // the signal, or a quick answer would be counted as old.
  const std::string log_before = readFile(dir_.file("server.log"));
  const size_t done_before = countOf(log_before, done);
  const size_t refused_before = countOf(log_before, refused);
  process_.signal(SIGHUP);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = readFile(dir_.file("server.log"));
    if (countOf(log, done) > done_before) return;
    // A refusal ends the wait early, and the exception carries the log with the server's reason.
    if (countOf(log, refused) > refused_before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("nats-server did not reload: " + readFile(dir_.file("server.log")));
}

void NatsServer::restart() {
  process_.stop();
  // The old socket may linger for a moment; retry the bind briefly.
  for (int attempt = 0;; ++attempt) {
    try {
      launch();
      return;
    } catch (const std::exception&) {
      // Attempts count from 0, so the 21st failure is the one that reaches the caller.
      if (attempt >= 20) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace qv::testing
