// The level and colour are read once per process, so every case runs in a
// fresh child: this binary re-executed with QV_LOG_CHILD naming a scenario,
// which a static initializer runs before main and then exits.
#include "platform/log.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qv::log {
namespace {

// The child logs this text and the parent compares against it. The padding makes each line long,
// so mixed writes from several threads have more chance to show.
std::string longMessage(int thread) { return "thread " + std::to_string(thread) + std::string(150, 'x'); }

// Runs inside the child only. An unknown name logs nothing and still exits with 0, so a mistyped
// scenario shows up as missing text, not as a bad status.
void runScenario(std::string_view name) {
  if (name == "levels") {
    error(Scope::Libqv, "e");
    warning(Scope::Libqv, "w");
    info(Scope::Libqv, "i");
    debug(Scope::Libqv, "d");
  } else if (name == "late") {
    // This first message has to come before setenv: it makes the logger read its level, and the
    // second message then shows that the change is ignored.
    info(Scope::Libqv, "first");
    setenv("QV_LOG_LEVEL", "error", 1);
    info(Scope::Libqv, "second");
  } else if (name == "format") {
    // Arguments fill the {d} and {s} holes from left to right. {x} is not a hole and stays as
    // written, and so does the last {s}, since the four arguments are used up by then. The
    // unsigned maximum would print as -1 if it were treated as signed.
    warning(Scope::Nats, "sid {d} ({s}) {d}: {s} {x} {s}",
            {int64_t{-7}, "subj", uint64_t{18446744073709551615u}, Arg::error("Timeout")});
    infoText("composed {s} text");
    // The default level is info, so this line must be absent from the expected output.
    debug(Scope::Nats, "hidden {s}", {"x"});
  } else if (name == "threads") {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        std::string m = longMessage(t);
        for (int i = 0; i < 200; ++i) warning(Scope::Nats, m);
      });
    }
    for (auto& th : threads) th.join();
  }
}

// In a normal run the variable is unset, the initializer returns false and the tests proceed. In a
// child, _Exit ends the process without running destructors or exit handlers.
[[maybe_unused]] const bool g_child = [] {
  const char* scenario = std::getenv("QV_LOG_CHILD");
  if (scenario == nullptr) return false;
  runScenario(scenario);
  std::_Exit(0);
}();

// Runs a scenario in a child whose standard error is a file or a terminal
// and returns what it wrote there (CR removed: a terminal adds them).
std::string runChild(const std::string& scenario, const std::vector<std::string>& env, bool terminal) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Settings inherited from the shell that runs the tests would change level or colour, so they
    // are dropped before the case adds its own.
    if (kv.starts_with("QV_LOG_LEVEL=") || kv.starts_with("NO_COLOR=") || kv.starts_with("CLICOLOR_FORCE=") ||
        kv.starts_with("QV_LOG_CHILD="))
      continue;
    entries.emplace_back(kv);
  }
  entries.push_back("QV_LOG_CHILD=" + scenario);
  for (const auto& e : env) entries.push_back(e);
  std::vector<char*> envp;
  // The pointers refer into the strings of entries, so they are taken only after the last
  // push_back; a later growth could move short strings and leave them dangling.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  testing::TempDir dir("qvlog");
  std::string out_path = dir.file("stderr");
  int master = -1;
  std::string target = out_path;
  if (terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    // The terminal's other side can be opened only after it has been granted and unlocked.
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    // ptsname returns a shared static buffer, so the name is copied at once.
    target = ptsname(master);
  }
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid = fork();
  // The argument and environment arrays were built before the fork, which leaves the child little
  // to do but make system calls until it is replaced.
  if (pid == 0) {
    // A new session detaches the child from the terminal of the test run.
    setsid();
    int fd = terminal ? open(target.c_str(), O_WRONLY | O_NOCTTY) : open(target.c_str(), O_WRONLY | O_CREAT, 0600);
    // 126 means the output could not be opened and 127 that execve failed, so the status printed
    // below tells them apart.
    if (fd < 0) _exit(126);
    dup2(fd, 2);
    close(fd);
    execve(exe, argv, envp.data());
    _exit(127);
  }
  std::string text;
  // A terminal is drained before waitpid, because a child that filled its buffer would block while
  // the parent waited for it to exit.
  if (terminal) {
    // Read until the child's side closes (EIO), with a deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      // The short timeout brings the loop back to the deadline check even when the child stays
      // silent.
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(master);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The file is read only after the child has exited, when its output is complete.
  if (!terminal) text = testing::readFile(out_path);
  std::erase(text, '\r');
  return text;
}

// Lines run from most to least severe, so what a level lets through is a prefix of this text.
constexpr const char* kAll = "error(libqv): e\nwarning(libqv): w\ninfo(libqv): i\ndebug(libqv): d\n";

// n must not exceed the four lines of kAll; for a threshold of warning, n is 2.
std::string firstLines(int n) {
  std::string all = kAll, out;
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    size_t nl = all.find('\n', pos);
    out += all.substr(pos, nl + 1 - pos);
    pos = nl + 1;
  }
  return out;
}

TEST(Log, LevelFromEnvironment) {
  // Names match exactly: "ERROR", " error" and "Debug" are not recognised and give the same three
  // lines as an unset variable.
  struct Case {
    std::vector<std::string> env;
    int lines;
  } cases[] = {
      {{}, 3},
      {{"QV_LOG_LEVEL="}, 3},
      {{"QV_LOG_LEVEL=info"}, 3},
      {{"QV_LOG_LEVEL=error"}, 1},
      {{"QV_LOG_LEVEL=err"}, 1},
      {{"QV_LOG_LEVEL=ERROR"}, 3},
      {{"QV_LOG_LEVEL= error"}, 3},
      {{"QV_LOG_LEVEL=warn"}, 2},
      {{"QV_LOG_LEVEL=warning"}, 2},
      {{"QV_LOG_LEVEL=debug"}, 4},
      {{"QV_LOG_LEVEL=Debug"}, 3},
  };
  for (const auto& c : cases) {
    std::string label = c.env.empty() ? "unset" : c.env[0];
    EXPECT_EQ(runChild("levels", c.env, false), firstLines(c.lines)) << label;
  }
}

TEST(Log, LevelIsReadOnce) {
  EXPECT_EQ(runChild("late", {}, false), "info(libqv): first\ninfo(libqv): second\n");
}

TEST(Log, FormatHoles) {
  EXPECT_EQ(runChild("format", {}, false),
            "warning(nats): sid -7 (subj) 18446744073709551615: error.Timeout {x} {s}\n"
            "info(libqv): composed {s} text\n");
}

TEST(Log, ColourRules) {
  // Only the colour number after the first escape differs between levels; the scope has the same
  // style throughout and the message follows a reset.
  const std::string coloured =
      "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m(libqv): \x1b[0me\n"
      "\x1b[33m\x1b[1mwarning\x1b[0m\x1b[2m\x1b[1m(libqv): \x1b[0mw\n"
      "\x1b[32m\x1b[1minfo\x1b[0m\x1b[2m\x1b[1m(libqv): \x1b[0mi\n"
      "\x1b[35m\x1b[1mdebug\x1b[0m\x1b[2m\x1b[1m(libqv): \x1b[0md\n";
  const std::string plain = kAll;
  struct Case {
    const char* label;
    std::vector<std::string> env;
    bool terminal;
    bool colour;
  } cases[] = {
      {"file", {}, false, false},
      {"file, CLICOLOR_FORCE", {"CLICOLOR_FORCE=1"}, false, true},
      {"file, CLICOLOR_FORCE empty", {"CLICOLOR_FORCE="}, false, true},
      {"file, NO_COLOR empty and CLICOLOR_FORCE", {"NO_COLOR=", "CLICOLOR_FORCE=1"}, false, false},
      {"terminal", {}, true, true},
      {"terminal, NO_COLOR", {"NO_COLOR=1"}, true, false},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // The debug level makes all four lines appear, so each level's colour is compared.
    env.push_back("QV_LOG_LEVEL=debug");
    EXPECT_EQ(runChild("levels", env, c.terminal), c.colour ? coloured : plain) << c.label;
  }
}

TEST(Log, LinesFromThreadsStayWhole) {
  std::string text = runChild("threads", {}, false);
  int counts[4] = {};
  size_t pos = 0, lines = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lines;
    bool known = false;
    for (int t = 0; t < 4; ++t) {
      // A line must equal one thread's full message, so a fragment or a mix of two matches nothing
      // and is reported as torn.
      if (line == "warning(nats): " + longMessage(t)) {
        ++counts[t];
        known = true;
      }
    }
    ASSERT_TRUE(known) << "torn line: " << line;
  }
  // Four threads write 200 lines each; the separate counts also catch a line lost by one thread
  // and doubled by another.
  EXPECT_EQ(lines, 800u);
  for (int c : counts) EXPECT_EQ(c, 200);
}

}  // namespace
}  // namespace qv::log
