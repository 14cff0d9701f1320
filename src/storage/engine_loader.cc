/*
 * Opens an engine's shared library at most once per EngineLibrary and records the outcome in an
 * atomic state. ensureLoaded() calls load(), which runs tryLoad() under the lock; that sends
 * candidate paths through tryPath() and ends in kLoaded or, by way of fail(), in kFailed. The
 * state is stored last, with release order, so a thread that reads it with acquire also sees the
 * resolved functions or the reason text.
 */
#include "storage/engine_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/log.h"
#include "storage/storage.h"

namespace qv::storage {

namespace {

thread_local std::string last_failure;

constexpr const char* kLacks = "engine '%s': %s lacks %s: not this engine's library, or too old for this libqv";
constexpr const char* kDoesNotOpen = "engine '%s': %s=%s does not open";
constexpr const char* kNotInstalled =
    "engine '%s' asked for, but its library is not installed (looked for %s); install it, or set %s to its path";

}  // namespace

// The view is valid only until this thread sets or clears its text again.
std::string_view lastEngineFailure() { return last_failure; }
void clearLastEngineFailure() { last_failure.clear(); }
void setLastEngineFailure(std::string_view text) { last_failure.assign(text); }

void* lookupSymbol(void* handle, const char* name) { return ::dlsym(handle, name); }

void EngineLibrary::load() {
  if (state_.load(std::memory_order_acquire) != kNotTried) return;
  std::lock_guard<SpinLock> guard(lock_);
  // Checked again because another thread may have finished the attempt while this one waited for
  // the lock.
  if (state_.load(std::memory_order_relaxed) == kNotTried) tryLoad();
}

std::string_view EngineLibrary::reason() const {
  if (state_.load(std::memory_order_acquire) != kFailed) return {};
  return {reason_buf_, reason_len_};
}

bool EngineLibrary::ensureLoaded() {
  load();
  if (loaded()) return true;
  setLastEngineFailure(reason());
  return false;
}

void EngineLibrary::tryLoad() {
  const char* missing = nullptr;
  // A set variable is decisive: if its path fails, the default paths are not tried.
  if (const char* path = std::getenv(config_.env_var)) {
    if (tryPath(path, &missing)) {
      state_.store(kLoaded, std::memory_order_release);
    } else if (missing != nullptr) {
      fail(kLacks, config_.name, path, missing);
    } else {
      fail(kDoesNotOpen, config_.name, config_.env_var, path);
    }
    return;
  }
  const char* remembered_path = nullptr;
  const char* remembered_missing = nullptr;
  for (size_t i = 0; i < config_.default_path_count; ++i) {
    missing = nullptr;
    if (tryPath(config_.default_paths[i], &missing)) {
      state_.store(kLoaded, std::memory_order_release);
      return;
    }
    // Remembers the first library that opened but lacked a function, since that explains more than
    // "not installed". Later paths may still succeed.
    if (missing != nullptr && remembered_path == nullptr) {
      remembered_path = config_.default_paths[i];
      remembered_missing = missing;
    }
  }
  if (remembered_path != nullptr) {
    fail(kLacks, config_.name, remembered_path, remembered_missing);
  } else {
    fail(kNotInstalled, config_.name, config_.default_paths[0], config_.env_var);
  }
}

bool EngineLibrary::tryPath(const char* path, const char** missing) {
  char buffer[4096];
  size_t length = std::strlen(path);
  if (length > sizeof buffer - 1) return false;
  std::memcpy(buffer, path, length + 1);
  void* handle = ::dlopen(buffer, RTLD_LAZY);
  if (handle == nullptr) return false;
  if (!config_.resolve(handle, missing)) {
    ::dlclose(handle);
    return false;
  }
  // The handle is deliberately not closed, as the resolved function pointers need the library to
  // stay mapped.
  return true;
}

void EngineLibrary::fail(const char* format, const char* a, const char* b, const char* c) {
  // Texts that do not fit are cut at the buffer's size.
  int n = std::snprintf(nullptr, 0, format, a, b, c);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(text.data(), text.size() + 1, format, a, b, c);
  // The stored text has no terminator; reason_len_ alone marks its end.
  reason_len_ = std::min(text.size(), sizeof reason_buf_);
  std::memcpy(reason_buf_, text.data(), reason_len_);
  log::infoText({reason_buf_, reason_len_});
  state_.store(kFailed, std::memory_order_release);
}

}  // namespace qv::storage
