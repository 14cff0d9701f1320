/*
 * Trims and cuts a reply body as a view into the caller's bytes, and copies optional deployment
 * strings out of parsed JSON into an Identity.
 */
#include "enroll/hollet_answer.h"

#include <optional>
#include <string>

namespace qv::enroll {

namespace {
bool trimmed(char c) { return c == ' ' || c == '\r' || c == '\n'; }

std::optional<std::string> copyOf(const json::Value& answer, std::string_view key) {
  auto s = str(answer, key);
  if (!s) return std::nullopt;
  return std::string(*s);
}
}  // namespace

std::string_view answerDetail(std::string_view body, size_t limit) {
  while (!body.empty() && trimmed(body.front())) body.remove_prefix(1);
  while (!body.empty() && trimmed(body.back())) body.remove_suffix(1);
  return body.substr(0, limit);
}

// Assigns each field, so a key that is missing, empty or not a string clears the old value.
void takeDeploymentFields(const json::Value& answer, Identity& id) {
  id.nats_url = copyOf(answer, "nats_url");
  id.grammar_hash = copyOf(answer, "grammar_hash");
  id.js_domain = copyOf(answer, "js_domain");
}

}  // namespace qv::enroll
