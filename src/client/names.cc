/*
 * Checks names byte by byte, giving a fixed text for the first rule broken or nullptr, and cuts
 * and masks names for log lines.
 */
#include "client/names.h"

namespace qv::client {

namespace {
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

const char* tableNameProblem(std::string_view name, storage::Engine engine) {
  if (name.empty()) return "empty";
  if (name.size() > kMaxTableName) return "longer than 52 bytes";
  if (isDigit(name[0])) return "begins with a digit";
  for (char c : name) {
    if (!isAsciiLetter(c) && !isDigit(c) && c != '_') return "holds a byte other than a letter, digit or underscore";
    if (engine == storage::Engine::postgres && c >= 'A' && c <= 'Z') return "holds an upper-case letter";
  }
  return nullptr;
}

const char* subjectTokenProblem(std::string_view name) {
  if (name.empty()) return "empty";
  for (char c : name) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and be refused as a
    // control byte; unsigned, it passes.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "holds a control byte";
    if (c == ' ') return "holds white space";
    if (c == '.' || c == '*' || c == '>' || c == '/') return "holds \".\", \"*\", \">\" or \"/\"";
  }
  return nullptr;
}

std::string printableName(std::string_view name) {
  size_t keep = name.size();
  if (keep > kLogNameMax) {
    // The name is longer than the limit, so name[keep] exists. With a three-byte character at
    // offsets 255 to 257, name[256] is a continuation byte and keep drops to 255.
    keep = kLogNameMax;
    // Not inside a UTF-8 sequence: back to the byte that starts one.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
  }
  std::string out(name.substr(0, keep));
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  // Comes on top of kLogNameMax, and gives the size before the cut.
  if (keep < name.size()) out += "\xe2\x80\xa6(" + std::to_string(name.size()) + " bytes)";
  return out;
}

}  // namespace qv::client
