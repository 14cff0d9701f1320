// Small helpers shared by the planner tests: JSON from text and back.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace qv::testing {

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << "bad test JSON: " << text;
  return v ? *v : json::Value();
}

inline std::string T(const json::Value& v) { return json::toString(v); }

using Names = std::vector<std::string_view>;

// Views of owned names, for planners that take name lists.
inline Names views(const std::vector<std::string>& names) { return Names(names.begin(), names.end()); }

}  // namespace qv::testing
