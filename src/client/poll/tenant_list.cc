/*
 * Turns the stored value of a tenant entry into a sorted list of names in two steps:
 * tenantEntryText unwraps the bytes to text, and parseTenantList reads that text as a JSON array
 * or as one bare name. Neither step keeps state.
 */
#include "client/poll/tenant_list.h"

#include <algorithm>

#include "client/sync_client.h"
#include "core/msgpack_json.h"
#include "platform/json.h"
#include "platform/msgpack.h"

namespace qv::client {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string tenantEntryText(std::string_view value) {
  auto decoded = msgpack::decode(value);
  if (decoded) {
    auto as_json = core::mpToJson(std::move(*decoded));
    // Plain text can also decode as MessagePack: the single byte "7" is the integer 55. Only a
    // string result counts, so such an entry still comes back as "7".
    if (as_json && as_json->isString()) return as_json->asString();
  }
  return std::string(value);
}

Res<std::vector<std::string>> parseTenantList(std::string_view text) {
  return guardAlloc([&]() -> Res<std::vector<std::string>> {
    const std::string_view body = trimmed(text);
    std::vector<std::string> names;
    if (body.empty()) return names;
    // Without a bracket nothing is parsed as JSON, so a,b is one name and quotes stay part of it.
    if (body.front() != '[') {
      names.emplace_back(body);
      return names;
    }
    auto doc = json::parse(body);
    if (!doc || !doc->isArray()) return fail(Code::TenantListMalformed);
    for (const json::Value& e : doc->asArray()) {
      // Skipped elements do not fail the list: ["b",7,"","a","b"] gives a, b.
      if (!e.isString() || e.asString().empty()) continue;
      if (auto r = SyncClient::appendUnique(names, e.asString()); !r) return unexpected(r.error());
    }
    // resolveTenant takes the first name as the client's tenant, so sorting makes that choice
    // independent of the order in the entry.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return SyncClient::lessStr(a, b); });
    return names;
  });
}

}  // namespace qv::client
