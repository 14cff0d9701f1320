// Stand-in for the shared identifier quoting until the shared JSON helpers
// land; removed then.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace qv::core {

inline void appendQuotedIdent(std::string& out, std::string_view name) {
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

inline std::string quotedJoin(std::span<const std::string> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    appendQuotedIdent(out, names[i]);
  }
  return out;
}

}  // namespace qv::core
