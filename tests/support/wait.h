// Polling for a condition that another thread or process makes true.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace qv::testing {

// Polls `pred` every 5 ms until it holds or `limit` has passed; answers
// whether it held. The limit only bounds a failing test.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace qv::testing
