// A real nats-server (2.10, from the deps cache) with JetStream, on a loopback
// port it picks itself, with its store in a temporary folder. The port is read
// from the server's ports file, never fixed.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::testing {

struct NatsServerOptions {
  bool jetstream = true;
  int port = -1;                        // -1: the server picks a free port
  std::string config;                   // extra configuration file text, if any
  std::vector<std::string> extra_args;  // appended to the command line
};

class NatsServer {
 public:
  // Starts the server and waits until it listens. Throws on failure.
  static std::unique_ptr<NatsServer> start(NatsServerOptions options = {});
  ~NatsServer();

  int port() const { return port_; }
  // A port the server listens on as its ports file names it ("cluster",
  // "monitoring"); -1 when the file names none of that kind.
  int listenPort(const std::string& kind) const;
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  const std::string& storeDir() const { return store_dir_; }
  pid_t pid() const { return process_.pid(); }

  void stop();     // SIGTERM and wait
  void kill();     // SIGKILL and wait
  void pause();    // SIGSTOP: the socket stays open but nothing answers
  void resume();   // SIGCONT
  // Starts again on the same port and store after stop() or kill().
  void restart();
  // The configuration text of the next restart().
  void setConfig(std::string config) { options_.config = std::move(config); }
  // Replaces the configuration of a server started with one and has it
  // reloaded (SIGHUP); returns once the server says it did. Throws on failure.
  // A server started with JetStream must find its store_dir in the new text
  // (a reload may not change it, and a missing one counts as a change).
  void reload(std::string config);

  // Path of the nats-server binary (QV_NATS_SERVER, else the deps cache).
  static std::string binary();

 private:
  NatsServer() = default;
  void launch();

  NatsServerOptions options_;
  TempDir dir_{"qvnats"};
  std::string store_dir_;
  std::string ports_file_;
  ChildProcess process_;
  int port_ = -1;
};

}  // namespace qv::testing
