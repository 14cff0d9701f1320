// Pieces shared by invite redemption and renewal when they read the hollet's
// answer. Internal to the enroll module.
#pragma once
#include <string_view>

#include "enroll/identity.h"
#include "platform/json.h"

namespace qv::enroll {

// The body with blanks, CR and LF trimmed from both ends (tabs stay), cut to
// its first `limit` bytes.
std::string_view answerDetail(std::string_view body, size_t limit);

// nats_url, grammar_hash and js_domain from the answer's non-empty strings.
void takeDeploymentFields(const json::Value& answer, Identity& id);

}  // namespace qv::enroll
