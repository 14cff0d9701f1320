// The demo deployment of examples/deployment, run as a child process against
// a real nats-server, with readers of its model (the source of truth) and of
// what it made on the server, as the JavaScript peer sees it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "jetstream/store/store_peer.h"
#include "platform/json.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv::e2e::testing {

inline std::string sourceDir() {
  const char* dir = std::getenv("QV_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

using qv::testing::waitUntil;

// Rows per table as sorted JSON texts: from the model's {"t": {"columns",
// "rows"}} or from the check's {"t": [rows]}.
inline std::map<std::string, std::vector<std::string>> rowsByTable(const json::Value& tables) {
  std::map<std::string, std::vector<std::string>> out;
  if (!tables.isObject()) return out;
  for (const json::Member& m : tables.asObject()) {
    const json::Value* rows = m.value.isObject() ? m.value.find("rows") : &m.value;
    auto& texts = out[m.key];
    if (rows != nullptr && rows->isArray()) {
      for (const json::Value& r : rows->asArray()) texts.push_back(json::toString(r));
    }
    std::sort(texts.begin(), texts.end());
  }
  return out;
}

class Deployment {
 public:
  // Starts `node deployment.mjs run <url> <dir> <args...>` and waits until it is ready.
  Deployment(std::string url, std::vector<std::string> args = {}) : url_(std::move(url)), args_(std::move(args)) {
    static const int installed = qv::testing::runCommand({"bash", sourceDir() + "/examples/deployment/install.sh"});
    EXPECT_EQ(installed, 0) << "npm ci of examples/deployment failed";
    start();
  }
  ~Deployment() { stop(); }
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  void start() {
    std::filesystem::remove(dir_.file("ready"));
    qv::testing::SpawnOptions spawn;
    spawn.stdout_path = dir_.file("deployment.log");
    spawn.stderr_path = dir_.file("deployment.err");
    std::vector<std::string> argv = {"node", script(), "run", url_, dir_.path()};
    argv.insert(argv.end(), args_.begin(), args_.end());
    process_ = qv::testing::ChildProcess::spawn(argv, spawn);
    EXPECT_TRUE(waitFor("ready")) << log();
  }
  // SIGTERM: the deployment saves its model and exits.
  void stop() {
    if (process_.running()) process_.stop();
  }

  // Waits for a file the deployment touches in its folder ("ready", "workload-done").
  bool waitFor(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return waitUntil([&] { return std::filesystem::exists(dir_.file(name)); }, timeout);
  }
  // The model's tables: each one's columns, as a list for a SELECT in the
  // model's order, and its rows as rowsByTable gives them.
  struct Tables {
    std::map<std::string, std::string> columns;
    std::map<std::string, std::vector<std::string>> rows;
  };
  Tables tables() {
    std::string out;
    EXPECT_EQ(qv::testing::runCommand({"node", script(), "model", dir_.path()}, &out), 0) << out;
    auto v = json::parse(out);
    EXPECT_TRUE(v) << out;
    Tables t;
    if (!v || !v->isObject()) return t;
    for (const json::Member& m : v->asObject()) {
      const json::Value* columns = m.value.isObject() ? m.value.find("columns") : nullptr;
      if (columns == nullptr || !columns->isArray()) continue;
      std::string& list = t.columns[m.key];
      for (const json::Value& c : columns->asArray()) {
        if (!list.empty()) list += ", ";
        list += quoted(c.isString() ? c.asString() : "");
      }
    }
    t.rows = rowsByTable(*v);
    return t;
  }
  // The model's rows, as rowsByTable gives them.
  std::map<std::string, std::vector<std::string>> model() { return tables().rows; }

  // Runs one command of the running deployment (see deployment.mjs) and
  // answers its JSON answer; a failed command answers {"error": ...}.
  json::Value command(const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::filesystem::remove(dir_.file("answer"));
    qv::testing::writeFile(dir_.file("command.tmp"), line);
    std::filesystem::rename(dir_.file("command.tmp"), dir_.file("command"));
    EXPECT_TRUE(waitFor("answer", timeout)) << line << "\n" << log();
    const std::string text = qv::testing::readFile(dir_.file("answer"));
    auto v = json::parse(text);
    EXPECT_TRUE(v && v->isObject() && v->find("error") == nullptr) << line << ": " << text;
    return v ? std::move(*v) : json::Value();
  }
  std::string log() const {
    return qv::testing::readFile(dir_.file("deployment.log")) + qv::testing::readFile(dir_.file("deployment.err"));
  }
  const std::string& url() const { return url_; }
  const qv::testing::TempDir& dir() const { return dir_; }

 private:
  static std::string script() { return sourceDir() + "/examples/deployment/deployment.mjs"; }
  static std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
  }

  std::string url_;
  std::vector<std::string> args_;
  qv::testing::TempDir dir_{"qvdeploy"};
  qv::testing::ChildProcess process_;
};

// Runs tests/peer/deployment_check.mjs and answers the JSON it prints.
inline json::Value check(std::vector<std::string> args) {
  std::string output;
  auto v = jetstream::testing::runPeer("deployment_check.mjs", std::move(args), &output);
  EXPECT_TRUE(v) << output;
  return v ? std::move(*v) : json::Value();
}

}  // namespace qv::e2e::testing
