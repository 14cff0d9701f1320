// Shared by the seeding tests: raw MessagePack bytes, step objects built with
// the library's own encoder, a byte source standing in for the object reader
// where no server is involved, and a replica table on each engine with a dump
// of its rows that reads the same on all three.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/seeding/seed_input.h"
#include "client/seeding/stream_inflate.h"
#include "platform/msgpack.h"
#include "storage/storage.h"

namespace qv::client {
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.name(); }
}  // namespace qv::client

namespace qv::client::seeding::testing {

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Rows for a step object. (A braced list holding one Array would copy that
// Array instead of nesting it.)
inline msgpack::Array rowsOf(std::initializer_list<msgpack::Array> rows) {
  msgpack::Array out;
  for (const msgpack::Array& r : rows) out.emplace_back(r);
  return out;
}

// {"columns": cols, "rows": rows} with `before` entries ahead of the columns
// and `after` entries behind the rows.
inline std::string stepDoc(const std::vector<std::string>& cols, const msgpack::Array& rows,
                           const msgpack::Map& before = {}, const msgpack::Map& after = {}) {
  msgpack::Array names;
  for (const std::string& c : cols) names.emplace_back(c);
  msgpack::Map m = before;
  m.push_back({"columns", names});
  m.push_back({"rows", rows});
  m.insert(m.end(), after.begin(), after.end());
  return msgpack::encode(msgpack::Value(m));
}

// The object's bytes handed out `piece` bytes at a time, as the chunk reader
// hands out chunks; verify() answers `verdict`.
class BytesSource final : public StepSource {
 public:
  explicit BytesSource(std::string data, size_t piece = 7, std::optional<Error> verdict = std::nullopt)
      : data_(std::move(data)), piece_(piece), verdict_(verdict) {}
  Res<size_t> read(char* out, size_t capacity) override {
    const size_t n = std::min({capacity, piece_, data_.size() - at_});
    std::memcpy(out, data_.data() + at_, n);
    at_ += n;
    return n;
  }
  Res<void> verify() override {
    ++verified;
    if (verdict_) return fail(*verdict_);
    return {};
  }
  int verified = 0;

 private:
  std::string data_;
  size_t piece_;
  size_t at_ = 0;
  std::optional<Error> verdict_;
};

// One cell as a dump shows it: integers and text as they are, blobs as
// "x" and hex, null as "-", reals with up to 17 digits.
inline std::string cellText(const storage::Value& v) {
  switch (v.tag()) {
    case storage::Value::Tag::Null:
      return "-";
    case storage::Value::Tag::Integer:
    case storage::Value::Tag::Boolean:
      return std::to_string(v.asInt());
    case storage::Value::Tag::Real: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.asReal());
      return buf;
    }
    case storage::Value::Tag::Text:
      return v.bytes();
    case storage::Value::Tag::Blob: {
      std::string out = "x";
      for (unsigned char c : v.bytes()) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        out += h;
      }
      return out;
    }
  }
  return "?";
}

// Rows of a query as "a|b|c" lines.
inline std::vector<std::string> dump(storage::Storage& st, const std::string& sql) {
  auto rows = st.query(sql);
  EXPECT_TRUE(rows) << sql << ": " << st.errMsg();
  std::vector<std::string> out;
  if (!rows) return out;
  for (const storage::Row& r : *rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + cellText(r[i]);
    out.push_back(line);
  }
  return out;
}

inline void execOk(storage::Storage& st, const std::string& sql) {
  auto r = st.execSimple(sql);
  ASSERT_TRUE(r) << sql << ": " << st.errMsg();
}

}  // namespace qv::client::seeding::testing

namespace qv::client::seeding::testing {

// The ways a step reaches the table: read whole, streamed straight into
// chunks, or streamed through the SQLite staging table.
enum class Mode { whole, direct, staged };
inline const char* modeName(Mode m) { return m == Mode::whole ? "whole" : m == Mode::direct ? "direct" : "staged"; }

}  // namespace qv::client::seeding::testing
