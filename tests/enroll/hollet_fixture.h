// The fake hollet (tests/peer/fake_hollet.mjs) for the enrollment tests: a
// test CA and a server certificate for 127.0.0.1 made with the openssl
// command, a second CA that signed nothing here, and the hollet process with
// its plain HTTP and HTTPS ports and its request log.
#pragma once
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::testing {

// Runs a Node process as the enrollment peer and keeps its certificates, ports, trust data and
// request log in one temporary folder. start() makes the files, spawns the process and polls for
// its ports, so an object that reaches a test already has usable URLs. The trust getters and
// requests() read that folder again on each call, while the ports and CA paths are stored once by
// start(). The destructor stops the process.
class FakeHollet {
 public:
  // Makes the certificates, starts the hollet and waits until it listens.
  // Throws on failure.
  static std::unique_ptr<FakeHollet> start();
  ~FakeHollet();

  // Base URLs; a scenario puts "/s/<scenario>" in front of the endpoint.
  std::string httpsBase(const std::string& scenario = "") const;
  std::string httpBase(const std::string& scenario = "") const;
  int httpsPort() const { return https_port_; }

  const std::string& caFile() const { return ca_file_; }
  const std::string& otherCaFile() const { return other_ca_file_; }
  // The trust chain of the users it mints: operator JWT, account key and JWT;
  // and the system account's key and JWT.
  std::string operatorJwt() const;
  std::string accountPub() const;
  std::string accountJwt() const;
  std::string systemPub() const;
  std::string systemJwt() const;

  // One entry of requests.log, which holds one JSON object per line.
  struct Request {
    std::string scheme;
    std::string url;  // path and query as received
  };
  std::vector<Request> requests() const;

 private:
  FakeHollet() = default;
  std::string trustField(const char* key) const;

  // Declared before process_ and therefore destroyed after it, so the folder outlives the process
  // that writes into it.
  TempDir dir_{"qvhollet"};
  std::string ca_file_;
  std::string other_ca_file_;
  ChildProcess process_;
  // Both ports stay 0 until start() has read ports.json.
  int http_port_ = 0;
  int https_port_ = 0;
};

// Runs `node tests/peer/<script> args...`; its exit code, output in *output.
int runPeerScript(const std::string& script, const std::vector<std::string>& args, std::string* output = nullptr);

namespace hollet_detail {

inline std::string peerDir() {
  const char* dir = std::getenv("QV_PEER_DIR");
  // Building a std::string from a null pointer is undefined, so an unset variable has to throw
  // here.
  if (!dir) throw std::runtime_error("QV_PEER_DIR is not set");
  return dir;
}

// argv needs at least two entries, because the error text names argv[0] and argv[1].
inline void mustRun(const std::vector<std::string>& argv) {
  std::string output;
  if (runCommand(argv, &output) != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + output);
}

// A CA certificate and key: <stem>.pem and <stem>.key.
inline void makeCa(const std::string& stem, const std::string& name) {
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase. CA:TRUE and keyCertSign
  // are what let a verifier accept this certificate as the issuer of another one.
  hollet_detail::mustRun({"openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:prime256v1",
                          "-nodes",
                          "-keyout",
                          stem + ".key",
                          "-out",
                          stem + ".pem",
                          "-days",
                          "2",
                          "-subj",
                          "/CN=" + name,
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"});
}

}  // namespace hollet_detail

// The exit code goes back to the caller, unlike in mustRun, so a test can expect a script to fail.
inline int runPeerScript(const std::string& script, const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{"node", hollet_detail::peerDir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, output);
}

inline std::unique_ptr<FakeHollet> FakeHollet::start() {
  // The constructor is private, so std::make_unique could not call it. From here on an exception
  // destroys h, which also stops a hollet that was already spawned.
  std::unique_ptr<FakeHollet> h(new FakeHollet());
  const std::string dir = h->dir_.path();
  hollet_detail::makeCa(dir + "/ca", "qv test ca");
  hollet_detail::makeCa(dir + "/other-ca", "qv other ca");
  // Clients connect to an IP address, which is matched against the IP entry in subjectAltName; the
  // common name "qv test hollet" would not match it.
  writeFile(dir + "/server.ext",
            "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  hollet_detail::mustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=qv test hollet"});
  // Only the first CA signs the server certificate, so a client that trusts just other-ca.pem has
  // no chain to it. The extensions come from server.ext because the signing request carries none
  // of them.
  hollet_detail::mustRun({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                          dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
                          dir + "/server.ext"});
  h->ca_file_ = dir + "/ca.pem";
  h->other_ca_file_ = dir + "/other-ca.pem";

  SpawnOptions spawn;
  // Kept in a file so that the timeout error below can quote what the process printed.
  spawn.stderr_path = dir + "/hollet.err";
  spawn.stdout_path = dir + "/hollet.out";
  h->process_ = ChildProcess::spawn(
      {"node", hollet_detail::peerDir() + "/fake_hollet.mjs", dir, dir + "/server.pem", dir + "/server.key"}, spawn);

  // A steady clock keeps the 20 second limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::string ports = readFile(dir + "/ports.json");
    // Empty text means the ports are not there yet and the loop goes on. Text that is not empty is
    // taken as final: it must parse and hold both ports, or start() throws without another try.
    if (!ports.empty()) {
      auto doc = json::parse(ports);
      if (!doc || !doc->find("http") || !doc->find("https")) throw std::runtime_error("bad ports.json: " + ports);
      h->http_port_ = static_cast<int>(doc->find("http")->asInt());
      h->https_port_ = static_cast<int>(doc->find("https")->asInt());
      return h;
    }
    // Tested after the read, so the file is looked at once more before giving up.
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("fake hollet did not start: " + readFile(dir + "/hollet.err"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The body runs before the members are destroyed, so the process is stopped while its folder still
// exists.
inline FakeHollet::~FakeHollet() { process_.stop(); }

inline std::string FakeHollet::httpsBase(const std::string& scenario) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + (scenario.empty() ? "" : "/s/" + scenario);
}

inline std::string FakeHollet::httpBase(const std::string& scenario) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + (scenario.empty() ? "" : "/s/" + scenario);
}

inline std::string FakeHollet::trustField(const char* key) const {
  auto doc = json::parse(readFile(dir_.path() + "/trust.json"));
  // A missing key throws here, so a test does not go on with an empty JWT or key.
  if (!doc || !doc->find(key)) throw std::runtime_error("bad trust.json");
  return doc->find(key)->asString();
}

inline std::string FakeHollet::operatorJwt() const { return trustField("operator_jwt"); }
inline std::string FakeHollet::accountPub() const { return trustField("account_pub"); }
inline std::string FakeHollet::accountJwt() const { return trustField("account_jwt"); }
inline std::string FakeHollet::systemPub() const { return trustField("system_pub"); }
inline std::string FakeHollet::systemJwt() const { return trustField("system_jwt"); }

inline std::vector<FakeHollet::Request> FakeHollet::requests() const {
  std::vector<Request> out;
  // The whole log is read from its beginning, so each call returns every complete request so far,
  // not just those since the last call.
  std::string log = readFile(dir_.path() + "/requests.log");
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    // The view points into log, which stays unchanged until the loop ends. The newline at end is
    // left out, and the next line starts one past it.
    auto doc = json::parse(std::string_view(log).substr(start, end - start));
    if (doc) out.push_back({doc->find("scheme")->asString(), doc->find("url")->asString()});
    start = end + 1;
  }
  return out;
}

}  // namespace qv::testing
