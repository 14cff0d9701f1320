/*
 * Walks a DuckDB result chunk by chunk and turns each cell into a Value. readResult collects all
 * rows in memory, while visitResult hands them one by one to a visitor; both use readRow, which
 * fetches each column's vector and logical type and calls readCell. readCell chooses the memory
 * layout from the type id, and for lists, arrays and structs it calls itself on child vectors and
 * joins the results through jsonValue. Library calls go through the table that dk() returns, so
 * that table must be filled before anything here runs. Small guards release the types, strings and
 * chunks the library hands out.
 */
#include "storage/duckdb_read.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "storage/duckdb_api.h"

namespace qv::storage::duckdb_read {

namespace {

__extension__ typedef unsigned __int128 UInt128;

// Owns one logical type handle and destroys it at scope end. Copying is deleted because two guards
// on one handle would destroy it twice. get() only lends the handle, which must not be used after
// the guard is gone.
class TypeGuard {
 public:
  explicit TypeGuard(duckdb_logical_type type) : type_(type) {}
  TypeGuard(const TypeGuard&) = delete;
  TypeGuard& operator=(const TypeGuard&) = delete;
  ~TypeGuard() {
    if (type_ != nullptr) dk().duckdb_destroy_logical_type(&type_);
  }
  duckdb_logical_type get() const { return type_; }

 private:
  duckdb_logical_type type_;
};

// Frees a string the library allocated for us.
class DuckString {
 public:
  explicit DuckString(char* s) : s_(s) {}
  DuckString(const DuckString&) = delete;
  DuckString& operator=(const DuckString&) = delete;
  ~DuckString() {
    if (s_ != nullptr) dk().duckdb_free(s_);
  }
  // The view points into the library's memory, so it must be copied or used up before the guard
  // goes. A null string reads as empty.
  std::string_view view() const { return s_ != nullptr ? std::string_view(s_) : std::string_view(); }

 private:
  char* s_;
};

// Fills the buffer from its end, because the remainder by ten yields the last digit first. The
// largest 128-bit value has 39 digits, so 48 bytes suffice, and the do-while makes zero come out
// as "0".
std::string unsignedDigits(UInt128 v) {
  char buffer[48];
  char* p = buffer + sizeof buffer;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buffer + sizeof buffer);
}

std::string signedDigits(Int128 v) {
  // Negated as unsigned, because the lowest Int128 has no positive counterpart and a signed
  // negation would overflow.
  if (v < 0) return "-" + unsignedDigits(UInt128(0) - static_cast<UInt128>(v));
  return unsignedDigits(static_cast<UInt128>(v));
}

// A short string lies inside its duckdb_string_t, so the data pointer may point into the entry
// itself; s is therefore a reference into the vector. The explicit length keeps zero bytes within
// blobs.
std::string stringBytes(void* data, idx_t row) {
  auto* strings = static_cast<duckdb_string_t*>(data);
  duckdb_string_t& s = strings[row];
  const uint32_t length = dk().duckdb_string_t_length(s);
  const char* bytes = dk().duckdb_string_t_data(&s);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, length);
}

// Days count from 1970-01-01, so 0 gives "1970-01-01" and -1 gives "1969-12-31".
std::string dateText(int32_t days) {
  duckdb_date_struct d = dk().duckdb_from_date(duckdb_date{days});
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", static_cast<int>(d.year), static_cast<int>(d.month),
                static_cast<int>(d.day));
  return buffer;
}

// The % operator takes the sign of the dividend: -1 % 60 is -1, which becomes 59 here. m must be
// positive.
int64_t nonNegativeMod(int64_t a, int64_t m) {
  int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// Takes microseconds since midnight. 3661000001 gives 1 hour, 61 minutes reduced to 1, 3661
// seconds reduced to 1 and 1 microsecond: "01:01:01.000001". The hour is not reduced, so a full
// day prints as 24.
std::string timeText(int64_t v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld.%06lld", static_cast<long long>(v / 3600000000LL),
                static_cast<long long>(nonNegativeMod(v / 60000000LL, 60)),
                static_cast<long long>(nonNegativeMod(v / 1000000LL, 60)),
                static_cast<long long>(nonNegativeMod(v, 1000000LL)));
  return buffer;
}

// Months, days and microseconds stay separate, since a month has no fixed number of days. Zero
// parts are written too, as in "1 mons 0 days 0 us".
std::string intervalText(const duckdb_interval& i) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%d mons %d days %lld us", static_cast<int>(i.months), static_cast<int>(i.days),
                static_cast<long long>(i.micros));
  return buffer;
}

std::string uuidText(const duckdb_hugeint& h) {
  // DuckDB stores UUIDs with the top bit flipped so that signed comparison sorts them like their
  // text. Flipping it again restores the real first digit.
  const uint64_t upper = static_cast<uint64_t>(h.upper) ^ (uint64_t(1) << 63);
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(upper),
                static_cast<unsigned long long>(h.lower));
  std::string out;
  out.reserve(36);
  // The groups add up to the 32 hex digits; four dashes bring the text to the reserved 36. The
  // zero padding in the format above keeps these fixed cuts in place.
  const int groups[] = {8, 4, 4, 4, 12};
  int at = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) out += '-';
    out.append(hex + at, static_cast<size_t>(groups[g]));
    at += groups[g];
  }
  return out;
}

// The first byte counts the padding bits that lead the second byte; the bits after them are read
// from the most significant down. Bytes 5 and 11111101 have 8 bits in total, of which bits 5 to 7
// remain: "101".
std::string bitText(const std::string& bytes) {
  if (bytes.empty()) return std::string();
  const size_t padding = static_cast<unsigned char>(bytes[0]);
  const size_t total = (bytes.size() - 1) * 8;
  // Also covers a lone padding byte, where total is 0, and keeps the subtraction in reserve() from
  // wrapping around.
  if (padding >= total) return std::string();
  std::string out;
  out.reserve(total - padding);
  for (size_t bit = padding; bit < total; ++bit) {
    const auto byte = static_cast<unsigned char>(bytes[1 + bit / 8]);
    out += (byte >> (7 - bit % 8)) & 1 ? '1' : '0';
  }
  return out;
}

// The halves are joined as unsigned and the result is then taken as two's complement: an upper
// half of -1 with all lower bits set gives -1.
Int128 hugeValue(const duckdb_hugeint& h) {
  return static_cast<Int128>((static_cast<UInt128>(static_cast<uint64_t>(h.upper)) << 64) | h.lower);
}

// read(i) gets positions from 0 within this one array; the caller's callback maps them to rows of
// the child vector. A count of zero gives "[]".
template <class Read>
std::string jsonArray(idx_t count, Read read) {
  std::string out = "[";
  for (idx_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    jsonValue(out, read(i));
  }
  out += ']';
  return out;
}

}  // namespace

// The "+00" is a fixed suffix: the count is rendered as UTC and no session time zone is consulted.
// 0 gives "1970-01-01 00:00:00.000000+00".
std::string timestampText(int64_t micros) {
  duckdb_timestamp_struct t = dk().duckdb_from_timestamp(duckdb_timestamp{micros});
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%06d+00", static_cast<int>(t.date.year),
                static_cast<int>(t.date.month), static_cast<int>(t.date.day), static_cast<int>(t.time.hour),
                static_cast<int>(t.time.min), static_cast<int>(t.time.sec), static_cast<int>(t.time.micros));
  return buffer;
}

// The sign is set aside so that padding and splitting see digits only: -5 at scale 3 becomes "5",
// gets two zeros and ends as "-0.005".
std::string decimalText(Int128 value, uint8_t scale) {
  const bool negative = value < 0;
  const std::string digits =
      unsignedDigits(negative ? UInt128(0) - static_cast<UInt128>(value) : static_cast<UInt128>(value));
  std::string out = negative ? "-" : "";
  if (scale == 0) return out + digits;
  // Strictly less, so at least one digit stands before the point. 123 at scale 3 falls through to
  // the last line, needs no zeros and gives "0.123".
  if (scale < digits.size()) {
    const size_t split = digits.size() - scale;
    return out + digits.substr(0, split) + "." + digits.substr(split);
  }
  return out + "0." + std::string(scale - digits.size(), '0') + digits;
}

void jsonString(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : bytes) {
    // char may be signed; without this cast, bytes from 0x80 up could compare as below 0x20 and be
    // escaped instead of copied unchanged.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void jsonValue(std::string& out, const Value& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (value.tag()) {
    case Value::Tag::Null:
      out += "null";
      return;
    case Value::Tag::Integer:
      out += std::to_string(value.asInt());
      return;
    case Value::Tag::Real: {
      char buffer[64];
      // Without a format argument, to_chars writes the shortest text that reads back as the same
      // double, whatever the locale. If it failed, the appended range would be empty.
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.asReal());
      out.append(buffer, ec == std::errc() ? end : buffer);
      return;
    }
    case Value::Tag::Text:
      jsonString(out, value.bytes());
      return;
    case Value::Tag::Blob:
      // Writes a quote, two backslashes and an x. A JSON reader turns the pair into one backslash,
      // so bytes 01 ff are read as \x01ff.
      out += "\"\\\\x";
      for (char c : value.bytes()) {
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      out += '"';
      return;
    case Value::Tag::Boolean:
      out += value.asBool() ? "true" : "false";
      return;
  }
}

// type must be the vector's own logical type, and row is an index into this vector, which for list
// and array children differs from the result row. The null check comes first because a null cell's
// data has no defined content.
Value readCell(duckdb_vector vector, duckdb_logical_type type, idx_t row) {
  const DkApi& api = dk();
  // A null validity mask means that the vector holds no nulls at all.
  if (uint64_t* validity = api.duckdb_vector_get_validity(vector);
      validity != nullptr && !api.duckdb_validity_row_is_valid(validity, row)) {
    return Value::null();
  }
  const duckdb_type id = api.duckdb_get_type_id(type);
  // Types without a text form read as empty text, whatever their layout
  // (a UNION keeps no data array of its own).
  if (id == DUCKDB_TYPE_MAP || id == DUCKDB_TYPE_UNION || id == DUCKDB_TYPE_TIME_TZ || id == DUCKDB_TYPE_INVALID ||
      (id > DUCKDB_TYPE_ARRAY)) {
    return Value::text(std::string());
  }
  void* data = api.duckdb_vector_get_data(vector);
  // Structs and arrays keep their values in child vectors, so a missing data pointer is normal for
  // them.
  if (data == nullptr && id != DUCKDB_TYPE_STRUCT && id != DUCKDB_TYPE_ARRAY) return Value::null();
  switch (id) {
    case DUCKDB_TYPE_BOOLEAN:
      return Value::boolean(static_cast<bool*>(data)[row]);
    case DUCKDB_TYPE_TINYINT:
      return Value::integer(static_cast<int8_t*>(data)[row]);
    case DUCKDB_TYPE_SMALLINT:
      return Value::integer(static_cast<int16_t*>(data)[row]);
    case DUCKDB_TYPE_INTEGER:
      return Value::integer(static_cast<int32_t*>(data)[row]);
    case DUCKDB_TYPE_BIGINT:
      return Value::integer(static_cast<int64_t*>(data)[row]);
    case DUCKDB_TYPE_UTINYINT:
      return Value::integer(static_cast<uint8_t*>(data)[row]);
    case DUCKDB_TYPE_USMALLINT:
      return Value::integer(static_cast<uint16_t*>(data)[row]);
    case DUCKDB_TYPE_UINTEGER:
      return Value::integer(static_cast<uint32_t*>(data)[row]);
    case DUCKDB_TYPE_UBIGINT: {
      const uint64_t v = static_cast<uint64_t*>(data)[row];
      // Values above INT64_MAX do not fit the Integer tag and become decimal text, so one column
      // can yield both tags.
      if (v <= static_cast<uint64_t>(INT64_MAX)) return Value::integer(static_cast<int64_t>(v));
      return Value::text(std::to_string(v));
    }
    case DUCKDB_TYPE_FLOAT:
      return Value::real(static_cast<float*>(data)[row]);
    case DUCKDB_TYPE_DOUBLE:
      return Value::real(static_cast<double*>(data)[row]);
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return Value::text(timestampText(static_cast<int64_t*>(data)[row]));
    case DUCKDB_TYPE_TIMESTAMP_S:
      // timestampText takes microseconds, so the other units are converted first. For nanoseconds
      // the division drops the rest: 1999 becomes 1.
      return Value::text(timestampText(static_cast<int64_t*>(data)[row] * 1000000));
    case DUCKDB_TYPE_TIMESTAMP_MS:
      return Value::text(timestampText(static_cast<int64_t*>(data)[row] * 1000));
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return Value::text(timestampText(static_cast<int64_t*>(data)[row] / 1000));
    case DUCKDB_TYPE_DATE:
      return Value::text(dateText(static_cast<int32_t*>(data)[row]));
    case DUCKDB_TYPE_TIME:
      return Value::text(timeText(static_cast<int64_t*>(data)[row]));
    case DUCKDB_TYPE_INTERVAL:
      return Value::text(intervalText(static_cast<duckdb_interval*>(data)[row]));
    case DUCKDB_TYPE_HUGEINT:
      return Value::text(signedDigits(hugeValue(static_cast<duckdb_hugeint*>(data)[row])));
    case DUCKDB_TYPE_UHUGEINT: {
      const duckdb_uhugeint& u = static_cast<duckdb_uhugeint*>(data)[row];
      // Kept unsigned throughout, since values from 2^127 up would turn negative as Int128.
      return Value::text(unsignedDigits((static_cast<UInt128>(u.upper) << 64) | u.lower));
    }
    case DUCKDB_TYPE_VARCHAR:
      return Value::text(stringBytes(data, row));
    case DUCKDB_TYPE_BLOB:
      return Value::blob(stringBytes(data, row));
    case DUCKDB_TYPE_BIT:
      return Value::text(bitText(stringBytes(data, row)));
    case DUCKDB_TYPE_DECIMAL: {
      const uint8_t scale = api.duckdb_decimal_scale(type);
      Int128 v = 0;
      // A decimal is stored as a scaled integer whose width depends on its precision. The width
      // must match, because it also sets the stride from row to row.
      switch (api.duckdb_decimal_internal_type(type)) {
        case DUCKDB_TYPE_SMALLINT:
          v = static_cast<int16_t*>(data)[row];
          break;
        case DUCKDB_TYPE_INTEGER:
          v = static_cast<int32_t*>(data)[row];
          break;
        case DUCKDB_TYPE_BIGINT:
          v = static_cast<int64_t*>(data)[row];
          break;
        default:
          v = hugeValue(static_cast<duckdb_hugeint*>(data)[row]);
          break;
      }
      return Value::text(decimalText(v, scale));
    }
    case DUCKDB_TYPE_ENUM: {
      idx_t index = 0;
      // The cell holds only an index into the type's dictionary, stored in 8, 16 or 32 bits.
      switch (api.duckdb_enum_internal_type(type)) {
        case DUCKDB_TYPE_USMALLINT:
          index = static_cast<uint16_t*>(data)[row];
          break;
        case DUCKDB_TYPE_UTINYINT:
          index = static_cast<uint8_t*>(data)[row];
          break;
        default:
          index = static_cast<uint32_t*>(data)[row];
          break;
      }
      DuckString entry(api.duckdb_enum_dictionary_value(type, index));
      return Value::text(std::string(entry.view()));
    }
    case DUCKDB_TYPE_UUID:
      return Value::text(uuidText(static_cast<duckdb_hugeint*>(data)[row]));
    case DUCKDB_TYPE_LIST: {
      // All lists of a column share one child vector: an entry with offset 3 and length 2 covers
      // child rows 3 and 4.
      const duckdb_list_entry entry = static_cast<duckdb_list_entry*>(data)[row];
      duckdb_vector child = api.duckdb_list_vector_get_child(vector);
      TypeGuard child_type(api.duckdb_vector_get_column_type(child));
      return Value::text(
          jsonArray(entry.length, [&](idx_t i) { return readCell(child, child_type.get(), entry.offset + i); }));
    }
    case DUCKDB_TYPE_ARRAY: {
      const idx_t size = api.duckdb_array_type_array_size(type);
      duckdb_vector child = api.duckdb_array_vector_get_child(vector);
      TypeGuard child_type(api.duckdb_vector_get_column_type(child));
      // Arrays have a fixed size and lie back to back in the child: with size 3, row 2 covers
      // child rows 6 to 8.
      return Value::text(jsonArray(size, [&](idx_t i) { return readCell(child, child_type.get(), row * size + i); }));
    }
    case DUCKDB_TYPE_STRUCT: {
      const idx_t count = api.duckdb_struct_type_child_count(type);
      std::string out = "{";
      for (idx_t j = 0; j < count; ++j) {
        if (j > 0) out += ',';
        DuckString name(api.duckdb_struct_type_child_name(type, j));
        jsonString(out, name.view());
        out += ':';
        // Each field has its own vector with the same row numbering as the struct, so row is
        // passed on unchanged.
        duckdb_vector child = api.duckdb_struct_vector_get_child(vector, j);
        TypeGuard child_type(api.duckdb_vector_get_column_type(child));
        jsonValue(out, readCell(child, child_type.get(), row));
      }
      out += '}';
      return Value::text(std::move(out));
    }
    default:
      return Value::text(std::string());
  }
}

namespace {

// Refers to the caller's handle instead of copying it, so the handle must be declared before the
// guard. Rows have to be read before the guard ends, as vectors belong to their chunk.
struct ChunkGuard {
  duckdb_data_chunk& chunk;
  ~ChunkGuard() { dk().duckdb_destroy_data_chunk(&chunk); }
};

std::vector<std::string> columnNames(duckdb_result& result) {
  const DkApi& api = dk();
  const idx_t columns = api.duckdb_column_count(&result);
  std::vector<std::string> names;
  names.reserve(columns);
  for (idx_t c = 0; c < columns; ++c) {
    const char* name = api.duckdb_column_name(&result, c);
    // A missing name becomes empty text rather than being skipped, so names stay aligned with the
    // columns.
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

// Row r of the chunk into `row`, which is emptied first.
void readRow(duckdb_data_chunk chunk, idx_t columns, idx_t r, Row& row) {
  const DkApi& api = dk();
  row.clear();
  row.reserve(columns);
  for (idx_t c = 0; c < columns; ++c) {
    duckdb_vector vector = api.duckdb_data_chunk_get_vector(chunk, c);
    TypeGuard type(api.duckdb_vector_get_column_type(vector));
    row.push_back(readCell(vector, type.get(), r));
  }
}

}  // namespace

// Leaves the result itself to the caller to destroy. Without want_names, out.names stays empty.
NamedRows readResult(duckdb_result& result, bool want_names) {
  const DkApi& api = dk();
  NamedRows out;
  const idx_t columns = api.duckdb_column_count(&result);
  if (want_names) out.names = columnNames(result);
  const idx_t chunks = api.duckdb_result_chunk_count(result);
  for (idx_t index = 0; index < chunks; ++index) {
    duckdb_data_chunk chunk = api.duckdb_result_get_chunk(result, index);
    if (chunk == nullptr) continue;
    ChunkGuard chunk_guard{chunk};
    const idx_t rows = api.duckdb_data_chunk_get_size(chunk);
    for (idx_t r = 0; r < rows; ++r) {
      // A new Row each time, because it is moved into out.rows.
      Row row;
      readRow(chunk, columns, r, row);
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

bool visitResult(duckdb_result& result, RowVisitor& visitor) {
  const DkApi& api = dk();
  const idx_t columns = api.duckdb_column_count(&result);
  // Sent before the first fetch, so the visitor gets the names even when no rows follow.
  visitor.columns(columnNames(result));
  // One Row serves the whole stream; readRow clears and refills it, so its contents do not last
  // past the next row.
  Row row;
  while (duckdb_data_chunk chunk = api.duckdb_fetch_chunk(result)) {
    ChunkGuard chunk_guard{chunk};
    const idx_t rows = api.duckdb_data_chunk_get_size(chunk);
    for (idx_t r = 0; r < rows; ++r) {
      readRow(chunk, columns, r, row);
      visitor.row(row);
    }
  }
  // No chunk is also the end of the rows; only an error message tells a failure.
  return api.duckdb_result_error(&result) == nullptr;
}

}  // namespace qv::storage::duckdb_read
