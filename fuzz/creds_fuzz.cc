// Fuzzes the credentials text readers: the sections and JWT claims the
// enrollment code reads (from the text and from a file), and the JWT and seed
// blocks the connection reads for its CONNECT, down to the key pair made from
// the seed. (The connection's file read only copies the file whole; it is
// left out, as it would cost most of the run on its 1 MiB buffer.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "enroll/creds.h"
#include "fuzz_util.h"
#include "nats/connect_json.h"
#include "nats/nkeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace enroll = qv::enroll;

  (void)enroll::section(text, enroll::kJwtBegin, enroll::kJwtEnd);
  (void)enroll::section(text, enroll::kSeedBegin, enroll::kSeedEnd);
  (void)enroll::principalFromCreds(text);
  if (auto t = enroll::jwtTimes(text)) {
    // Claims are outside input: no time may overflow the renewal arithmetic.
    for (int64_t now : {INT64_MIN, t->iat, t->exp, INT64_MAX}) (void)enroll::renewDue(text, now);
    for (int64_t now : {INT64_MIN, int64_t{0}, INT64_MAX}) (void)enroll::offsetFrom(text, now);
  }
  (void)enroll::principalFromCredsFile(qv::fuzz::MemFile::instance().write(text));

  if (auto creds = qv::nats::parseCreds(text)) (void)qv::nats::nkeys::SeedKeyPair::fromSeed(creds->seed);
  return 0;
}
