/*
 * Creates a PostgreSQL data folder with initdb, runs a server on it through pg_ctl, and stops and
 * deletes both with the object. start() first settles the binary folder and whether to switch to
 * the postgres user, and the later server commands rely on both. Clients connect over loopback TCP
 * as the postgres superuser, without a password.
 */
#include "support/postgres.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace qv::testing {

static std::string findBinDir() {
  namespace fs = std::filesystem;
  std::string best;
  if (fs::exists("/usr/lib/postgresql")) {
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql")) {
      std::string candidate = entry.path().string() + "/bin";
      // Directory order is unspecified, so the greatest path as text is kept: of 14/bin and
      // 16/bin, the latter. Folders without initdb are passed over.
      if (fs::exists(candidate + "/initdb") && candidate > best) best = candidate;
    }
  }
  if (best.empty()) throw std::runtime_error("no PostgreSQL server binaries under /usr/lib/postgresql");
  return best;
}

std::string PostgresCluster::bin(const char* tool) const { return bin_dir_ + "/" + tool; }

static std::vector<std::string> asUser(bool as_postgres, std::vector<std::string> argv) {
  if (!as_postgres) return argv;
  // The "--" ends runuser's own options, so that -D and the rest reach the tool.
  argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return argv;
}

std::unique_ptr<PostgresCluster> PostgresCluster::start() {
  std::unique_ptr<PostgresCluster> pg(new PostgresCluster());
  pg->bin_dir_ = findBinDir();
  // initdb and the server refuse to run as root.
  pg->as_postgres_ = geteuid() == 0;
  char templ[] = "/tmp/qvpg-XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  pg->dir_ = templ;
  if (pg->as_postgres_) {
    passwd* pw = getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("no postgres user");
    // mkdtemp gives the folder mode 0700 under root, so the postgres user could not enter it
    // without owning it.
    if (chown(pg->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
  }
  std::string data = pg->dir_ + "/data";
  std::string out;
  if (runCommand(asUser(pg->as_postgres_, {pg->bin("initdb"), "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                                           "--no-sync", "--locale=C"}),
                 &out) != 0) {
    throw std::runtime_error("initdb failed: " + out);
  }
  // The port is released before the server binds it and may be taken in between, so each attempt
  // picks a new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    pg->port_ = freeLoopbackPort();
    // The Unix socket goes into the temporary folder too. With fsync and full_page_writes off, a
    // machine crash can corrupt the data, so only disposable data belongs here.
    std::string opts = "-p " + std::to_string(pg->port_) + " -k " + pg->dir_ +
                       " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    out.clear();
    if (runCommand(asUser(pg->as_postgres_, {pg->bin("pg_ctl"), "-D", data, "-o", opts, "-l", pg->dir_ + "/server.log",
                                             "-w", "-t", "60", "start"}),
                   &out) == 0) {
      return pg;
    }
  }
  throw std::runtime_error("pg_ctl start failed: " + out);
}

PostgresCluster::~PostgresCluster() {
  if (!dir_.empty()) {
    // Immediate mode skips the shutdown checkpoint; -w waits for the stop, so that the folder is
    // not removed under a live server.
    runCommand(asUser(as_postgres_, {bin("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PostgresCluster::conninfo(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + dbname;
}

int PostgresCluster::postmasterPid() const {
  // The pid is the file's first line; if the file cannot be opened or parsed, the result is 0.
  std::ifstream in(dir_ + "/data/postmaster.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

int PostgresCluster::psql(const std::string& sql, std::string* output) const {
  // -X ignores psqlrc, and -q, -A and -t leave bare rows: "select 1" prints just 1. The text is
  // appended to output, error messages included.
  return runCommand({bin("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                     std::to_string(port_), "-U", "postgres", "-d", "postgres", "-c", sql},
                    output);
}

}  // namespace qv::testing
