// Random MessagePack values for round-trip and interop tests: every kind, with
// lengths and magnitudes spread over the wire forms' boundaries. Strings are
// valid UTF-8 (peers decode str as text); floats are never NaN (NaN equals
// nothing); map keys are scalars and unique within a map (peers build
// dictionaries from them).
#pragma once
#include <cstdint>
#include <random>
#include <string>

#include "platform/msgpack.h"

namespace qv::msgpack::testing {

inline size_t randomLength(std::mt19937_64& rng) {
  static const size_t lengths[] = {0, 1, 2, 4, 8, 15, 16, 31, 32, 255, 256, 300, 70000};
  size_t n = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
  return n == 70000 && rng() % 32 != 0 ? 3 : n;  // keep the long ones rare
}

inline std::string randomUtf8(std::mt19937_64& rng) {
  static const char* fragments[] = {
      "a", "Z", " ", ".", "\"", "\\", "\x01", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  std::string s;
  const size_t n = randomLength(rng);
  while (s.size() < n) s += fragments[rng() % (sizeof fragments / sizeof fragments[0])];
  return s;
}

inline std::string randomBytes(std::mt19937_64& rng) {
  std::string s(randomLength(rng), '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

inline int64_t randomInt(std::mt19937_64& rng) {
  static const int64_t edges[] = {
      0,   1,   127,  128,  255,    256,    65535,     65536,           4294967295LL, 4294967296LL, -1,
      -32, -33, -128, -129, -32768, -32769, INT32_MIN, INT32_MIN - 1LL, INT64_MIN,    INT64_MAX};
  if (rng() % 2) return edges[rng() % (sizeof edges / sizeof edges[0])];
  return static_cast<int64_t>(rng()) >> (rng() % 64);
}

inline Value randomScalar(std::mt19937_64& rng) {
  switch (rng() % 9) {
    case 0:
      return Value();
    case 1:
      return Value(rng() % 2 == 0);
    case 2:
      return Value(randomInt(rng));
    case 3:
      return Value((uint64_t{1} << 63) + (rng() >> 1));
    case 4: {
      double d = static_cast<double>(static_cast<int64_t>(rng())) / static_cast<double>(rng() | 1);
      if (rng() % 4 == 0) d = static_cast<double>(static_cast<float>(d));
      return Value(d);
    }
    case 5:
      return Value(randomUtf8(rng));
    case 6:
      return Value(Bin{randomBytes(rng)});
    case 7:
      return Value(Ext{static_cast<int8_t>(rng() % 128), randomBytes(rng)});
    default: {
      static const int64_t seconds[] = {
          0, 1, 4294967295LL, 4294967296LL, (int64_t{1} << 34) - 1, int64_t{1} << 34, -1, -62135596800LL};
      Timestamp t{seconds[rng() % 8], static_cast<uint32_t>(rng() % 2 ? 0 : rng() % 1000000000)};
      return Value(t);
    }
  }
}

inline Value randomValue(std::mt19937_64& rng, int depth) {
  const uint64_t pick = rng() % 4;
  if (depth <= 0 || pick >= 2) return randomScalar(rng);
  const size_t n = rng() % 10;
  if (pick == 0) {
    Array a;
    for (size_t i = 0; i < n; ++i) a.push_back(randomValue(rng, depth - 1));
    return Value(std::move(a));
  }
  Map m;
  for (size_t i = 0; i < n; ++i) {
    // Unique scalar keys: a str or int carrying the entry's position.
    Value key = rng() % 2 ? Value("k" + std::to_string(i)) : Value(static_cast<int64_t>(i) - 5);
    m.push_back(MapEntry{std::move(key), randomValue(rng, depth - 1)});
  }
  return Value(std::move(m));
}

}  // namespace qv::msgpack::testing
