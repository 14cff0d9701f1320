// A throwaway PostgreSQL cluster: initdb and pg_ctl (as the postgres user when
// run as root) in a temporary folder, listening on a free loopback port.
// Start one per test binary: it takes about two seconds.
#pragma once
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace qv::testing {

class PostgresCluster {
 public:
  // Throws std::runtime_error with the tool's output when the cluster cannot start.
  static std::unique_ptr<PostgresCluster> start();
  ~PostgresCluster();

  int port() const { return port_; }
  // A libpq connection string for the superuser and the default database.
  std::string conninfo(const std::string& dbname = "postgres") const;
  // Runs SQL through psql; returns psql's exit code and fills output.
  int psql(const std::string& sql, std::string* output = nullptr) const;
  // The server's main process (its postmaster.pid), 0 when it cannot be read.
  int postmasterPid() const;

 private:
  PostgresCluster() = default;
  std::string bin(const char* tool) const;
  std::string dir_;
  std::string bin_dir_;
  int port_ = -1;
  bool as_postgres_ = false;
};

}  // namespace qv::testing
