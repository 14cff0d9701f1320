// Our MessagePack codec against an independent one: Debian's python3-msgpack.
// Both sides describe a value in the same tagged text, so a mismatch shows
// where the two codecs disagree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "platform/msgpack.h"
#include "support/msgpack_random.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::msgpack {
namespace {

// The distribution's interpreter: python3-msgpack is installed for it.
constexpr const char* kPython = "/usr/bin/python3";

// Mode "read" unpacks the bytes file and writes two lines, the description and the hex of the
// repacked value. Any other mode is taken as a random seed: the script packs 200 values of its own
// and writes only their description. Results go to a file, so printed output is left for error
// messages. timestamp=0 keeps timestamps as Timestamp objects with exact nanoseconds, and
// strict_map_key=False admits integer keys.
constexpr const char* kScript = R"PY(
import random, struct, sys
import msgpack

def describe(v):
    if v is None: return 'n'
    if v is True: return 't'
    if v is False: return 'f'
    if isinstance(v, int): return 'i%d' % v
    if isinstance(v, float): return 'd' + struct.pack('>d', v).hex()
    if isinstance(v, str): return 's' + v.encode('utf-8').hex()
    if isinstance(v, bytes): return 'b' + v.hex()
    if isinstance(v, list): return '[' + ','.join(describe(x) for x in v) + ']'
    if isinstance(v, dict):
        return '{' + ','.join(describe(k) + ':' + describe(x) for k, x in v.items()) + '}'
    if isinstance(v, msgpack.Timestamp): return 'T%d.%d' % (v.seconds, v.nanoseconds)
    if isinstance(v, msgpack.ExtType): return 'x%d:%s' % (v.code, v.data.hex())
    raise TypeError(type(v))

def scalar(r):
    c = r.randrange(9)
    if c == 0: return None
    if c == 1: return r.random() < 0.5
    if c == 2: return r.choice([0, 127, 128, 255, 256, 65536, 2**32, -1, -32, -33, -129, -2**31 - 1,
                                -2**63, 2**63 - 1, r.randrange(-2**63, 2**63)])
    if c == 3: return r.choice([2**63, 2**64 - 1, r.randrange(2**63, 2**64)])
    if c == 4: return r.choice([0.0, -0.0, 1.5, 1e300, -2.5e-300, float('inf'), r.uniform(-1e9, 1e9)])
    n = r.choice([0, 1, 2, 4, 8, 16, 31, 32, 255, 256, 300, 70000 if r.random() < 0.02 else 3])
    if c == 5: return ''.join(r.choice(['a', ' ', '"', '\x01', '\u00e9', '\u20ac', '\U0001F600']) for _ in range(n))
    data = bytes(r.randrange(256) for _ in range(n))
    if c == 6: return data
    if c == 7: return msgpack.ExtType(r.randrange(128), data)
    return msgpack.Timestamp(r.choice([0, 1, 2**32 - 1, 2**32, 2**34 - 1, 2**34, -1, -62135596800]),
                             r.choice([0, 5, 999999999]))

def rnd(r, depth):
    k = r.randrange(4)
    if depth > 0 and k == 0:
        return [rnd(r, depth - 1) for _ in range(r.randrange(10))]
    if depth > 0 and k == 1:
        d = {}
        for i in range(r.randrange(10)):
            d[('k%d' % i) if r.random() < 0.5 else i - 5] = rnd(r, depth - 1)
        return d
    return scalar(r)

mode, bytes_path, out_path = sys.argv[1:4]
if mode == 'read':
    data = open(bytes_path, 'rb').read()
    v = msgpack.unpackb(data, raw=False, strict_map_key=False, timestamp=0)
    text = describe(v) + '\n' + msgpack.packb(v, use_bin_type=True).hex()
else:
    r = random.Random(int(mode))
    v = [rnd(r, 3) for _ in range(200)]
    open(bytes_path, 'wb').write(msgpack.packb(v, use_bin_type=True))
    text = describe(v)
open(out_path, 'w').write(text)
)PY";

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char matters: with a signed char, a byte such as 0xd6 would be negative
  // and c >> 4 would index before the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Must give the same text as the script's describe, character for character; a change to one
// format needs the same change in the other.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      return "n";
    case Kind::Bool:
      return v.asBool() ? "t" : "f";
    case Kind::Int:
      return "i" + std::to_string(v.asInt());
    // Shares the prefix of Int because Python has a single integer type and cannot tell the two
    // kinds apart.
    case Kind::Uint:
      return "i" + std::to_string(v.asUint());
    case Kind::Float: {
      const double d = v.asFloat();
      uint64_t bits;
      // Comparing the bit pattern keeps -0.0 apart from 0.0 and avoids decimal rounding.
      std::memcpy(&bits, &d, 8);
      std::string be;
      // Bytes are taken from the top down to match Python's '>d', so 1.5 becomes 3ff8000000000000
      // on any host.
      for (int i = 7; i >= 0; --i) be += static_cast<char>((bits >> (8 * i)) & 0xff);
      return "d" + hex(be);
    }
    case Kind::Str:
      return "s" + hex(v.asStr());
    case Kind::Bin:
      return "b" + hex(v.asBin());
    case Kind::Array: {
      std::string s = "[";
      // The index is zero, hence false, for the first element only, so commas fall between
      // elements and an empty array gives "[]".
      for (size_t i = 0; i < v.asArray().size(); ++i) s += (i ? "," : "") + describe(v.asArray()[i]);
      return s + "]";
    }
    case Kind::Map: {
      std::string s = "{";
      for (size_t i = 0; i < v.asMap().size(); ++i) {
        s += (i ? "," : "") + describe(v.asMap()[i].key) + ":" + describe(v.asMap()[i].value);
      }
      return s + "}";
    }
    case Kind::Ext:
      return "x" + std::to_string(v.asExt().type) + ":" + hex(v.asExt().bytes);
    case Kind::Timestamp:
      // Nanoseconds are not padded: 1 second and 5 nanoseconds reads "T1.5" on both sides.
      return "T" + std::to_string(v.asTimestamp().seconds) + "." + std::to_string(v.asTimestamp().nanoseconds);
  }
  // Reached only if kind() is none of the listed values; the result then matches nothing the
  // script writes.
  return "?";
}

class MsgpackInterop : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::writeFile(script_, kScript); }

  // Runs the script; fails the test with its output when it does not exit 0.
  void python(const std::string& mode) {
    std::string output;
    const int rc = qv::testing::runCommand({kPython, script_, mode, bytes_, out_}, &output);
    // A fatal assertion returns from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop before they read files the script did not write.
    ASSERT_EQ(rc, 0) << output;
  }

  // Members are initialized in declaration order, so the directory must stay above the paths built
  // from it.
  qv::testing::TempDir dir_{"msgpack"};
  std::string script_ = dir_.file("peer.py");
  std::string bytes_ = dir_.file("value.bin");
  std::string out_ = dir_.file("out.txt");
};

TEST_F(MsgpackInterop, PeerReadsWhatWeWrite) {
  // A fixed seed starts the engine in the same state on each run, which helps to repeat a failure.
  std::mt19937_64 rng(11);
  Array values;
  for (int i = 0; i < 200; ++i) values.push_back(testing::randomValue(rng, 3));
  const Value all(std::move(values));
  const std::string bytes = encode(all);
  // The bytes must be on disk before the script runs, because it opens them by path.
  qv::testing::writeFile(bytes_, bytes);
  ASSERT_NO_FATAL_FAILURE(python("read"));

  const std::string out = qv::testing::readFile(out_);
  // Strings and bytes are described in hex, so the description cannot contain a newline and the
  // first one ends it.
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(out.substr(0, nl), describe(all));
  // The peer picks the same wire forms when it writes the value again.
  EXPECT_EQ(out.substr(nl + 1), hex(bytes));
}

TEST_F(MsgpackInterop, WeReadWhatPeerWrites) {
  // Each seed is passed as the mode, which selects the script's writing branch and overwrites both
  // files.
  for (const char* seed : {"1", "2", "3"}) {
    ASSERT_NO_FATAL_FAILURE(python(seed));
    const std::string bytes = qv::testing::readFile(bytes_);
    auto v = decode(bytes);
    ASSERT_TRUE(v.has_value()) << errorName(v.error());
    // In this mode the script writes no newline, so the whole file is the expected description.
    EXPECT_EQ(describe(*v), qv::testing::readFile(out_)) << "seed " << seed;
    // Encoding the decoded value again must give the peer's bytes, so a wider integer or header
    // form than the peer chose would show here.
    EXPECT_EQ(hex(encode(*v)), hex(bytes)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace qv::msgpack
