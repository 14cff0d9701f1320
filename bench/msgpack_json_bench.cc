// Decoding a batch of 10,000 MessagePack change events and converting each to
// a JSON value, in events per second, beside Debian's python3-msgpack doing
// the same (unpack plus the walk that turns bin into blob markers) on the
// same bytes in the same run.
//
//   msgpack_json_bench [python3]     (default /usr/bin/python3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/msgpack_json.h"
#include "platform/msgpack.h"

namespace {

using qv::msgpack::Value;

constexpr int kEvents = 10000;
constexpr int kRounds = 7;

// A change event as the server sends it: envelope fields and a row of mixed
// column kinds, some with a blob and a previous key.
std::string encodeEvent(int i) {
  // Fields vary with i so that the batch mixes types and sizes. Event 20 has a null note, a
  // 48-byte avatar and an old.id of 19; event 21 has a short note and neither extra field.
  qv::msgpack::Map data{
      {Value("id"), Value(i)},
      {Value("name"), Value("customer " + std::to_string(i))},
      {Value("email"), Value("user" + std::to_string(i) + "@example.com")},
      {Value("balance"), Value(i * 0.25)},
      {Value("active"), Value(i % 3 != 0)},
      {Value("tags"), Value(qv::msgpack::Array{Value("a"), Value("bb"), Value(i % 7)})},
      {Value("updated_at"), Value("2024-05-01T10:00:00.123456Z")},
      {Value("note"), i % 5 == 0 ? Value() : Value("short note")},
  };
  if (i % 4 == 0) data.push_back({Value("avatar"), Value(qv::msgpack::Bin{std::string(48, static_cast<char>(i))})});
  if (i % 10 == 0) data.push_back({Value("old.id"), Value(i - 1)});
  qv::msgpack::Map event{
      {Value("table"), Value("customers")},
      {Value("operation"), Value(i % 10 == 9 ? "DELETE"
                                 : i % 2     ? "UPDATE"
                                             : "INSERT")},
      {Value("lsn"), Value(int64_t{0x16B3748} + i)},
      {Value("ts"), Value(int64_t{1714557600123} + i)},
      {Value("data"), Value(std::move(data))},
  };
  return qv::msgpack::encode(Value(std::move(event)));
}

// Reads the records back by their length prefix, then in each round times unpacking alone and
// unpacking with the walk, keeping the best of each. It prints two rates, the full one first, and
// main reads them in that order. Map keys that are not strings are dropped by the walk, and
// extension values become None.
constexpr const char* kPythonScript = R"PY(
import base64, struct, sys, time
import msgpack

def to_json(v):
    if isinstance(v, bytes):
        return {'$bin': base64.b64encode(v).decode('ascii')}
    if isinstance(v, list):
        return [to_json(x) for x in v]
    if isinstance(v, dict):
        return {k: to_json(x) for k, x in v.items() if isinstance(k, str)}
    if isinstance(v, (msgpack.ExtType, msgpack.Timestamp)):
        return None
    return v

raw = open(sys.argv[1], 'rb').read()
events, at = [], 0
while at < len(raw):
    (n,) = struct.unpack_from('<I', raw, at)
    events.append(raw[at + 4:at + 4 + n])
    at += 4 + n
rounds = int(sys.argv[2])
best_full = best_unpack = None
for _ in range(rounds):
    t = time.perf_counter()
    for e in events:
        msgpack.unpackb(e, raw=False)
    d = time.perf_counter() - t
    best_unpack = d if best_unpack is None else min(best_unpack, d)
    t = time.perf_counter()
    for e in events:
        to_json(msgpack.unpackb(e, raw=False))
    d = time.perf_counter() - t
    best_full = d if best_full is None else min(best_full, d)
print('%f %f' % (len(events) / best_full, len(events) / best_unpack))
)PY";

}  // namespace

int main(int argc, char** argv) {
  const std::string python = argc > 1 ? argv[1] : "/usr/bin/python3";
  std::vector<std::string> events;
  std::string file_bytes;
  for (int i = 0; i < kEvents; ++i) {
    events.push_back(encodeEvent(i));
    const auto n = static_cast<uint32_t>(events.back().size());
    // Writes the length as four bytes, lowest first, which is what the script's '<I' reads: 300 is
    // stored as 2c 01 00 00.
    for (int b = 0; b < 4; ++b) file_bytes += static_cast<char>((n >> (8 * b)) & 0xff);
    file_bytes += events.back();
  }

  // Larger than any real round, so the first one replaces it.
  double best = 1e30;
  // Summing the converted sizes and using the total in the exit status keeps the conversion's
  // result in use, so the work cannot be dropped as dead code.
  size_t members = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& bytes : events) {
      // The encoded bytes stay untouched, so each round decodes the same input; only the decoded
      // value is moved into the conversion.
      auto decoded = qv::msgpack::decode(bytes);
      if (!decoded) return std::fprintf(stderr, "decode failed\n"), 1;
      auto json = qv::core::mpToJson(std::move(*decoded));
      if (!json) return std::fprintf(stderr, "conversion failed\n"), 1;
      members += json->asObject().size();
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double ours = kEvents / best;

  // A writable array, since mkdtemp replaces the X characters in place; the path is copied out
  // only after that.
  char dir_template[] = "/tmp/qvbenchXXXXXX";
  if (mkdtemp(dir_template) == nullptr) return std::perror("mkdtemp"), 1;
  const std::string dir = dir_template;
  auto write = [](const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write, and
    // its result counts because buffered bytes may fail only when flushed.
    return std::fclose(f) == 0 && ok;
  };
  double theirs = 0, theirs_unpack = 0;
  if (write(dir + "/events.bin", file_bytes) && write(dir + "/peer.py", kPythonScript)) {
    // The script gets the same number of rounds, so both sides report the best of equally many
    // tries.
    const std::string command =
        "'" + python + "' " + dir + "/peer.py " + dir + "/events.bin " + std::to_string(kRounds);
    if (FILE* p = popen(command.c_str(), "r")) {
      // Anything but two numbers, such as when the interpreter or its msgpack module is missing,
      // zeroes both rates, and the report below says not available.
      if (std::fscanf(p, "%lf %lf", &theirs, &theirs_unpack) != 2) theirs = theirs_unpack = 0;
      pclose(p);
    }
  }
  std::remove((dir + "/events.bin").c_str());
  std::remove((dir + "/peer.py").c_str());
  // The directory goes last because it can only be removed once empty.
  std::remove(dir.c_str());

  // The byte count leaves out the four-byte length in front of each event, 40000 bytes for 10000
  // events.
  std::printf("msgpack decode + JSON conversion, %d change events (%zu bytes), best of %d rounds\n", kEvents,
              file_bytes.size() - 4 * events.size(), kRounds);
  std::printf("  ours:                        %12.0f events/s\n", ours);
  if (theirs > 0) {
    std::printf("  python3-msgpack + walk:      %12.0f events/s   (ours %.2fx)\n", theirs, ours / theirs);
    std::printf("  python3-msgpack unpack only: %12.0f events/s   (ours %.2fx)\n", theirs_unpack, ours / theirs_unpack);
  } else {
    std::printf("  python3-msgpack: not available (%s)\n", python.c_str());
  }
  return members > 0 ? 0 : 1;
}
