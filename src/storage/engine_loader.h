// Run-time loading of an engine's client library (libpq, libduckdb) with
// dlopen/dlsym into a table of function pointers. Each EngineLibrary is
// process-wide: the first open that needs the engine tries once, the outcome
// (loaded or failed with a reason) holds for the life of the process, and a
// loaded library is never unloaded.
// Threads: load() may be called from any thread; the first attempt is
// serialised by a spin lock, later calls read the state without it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/spin_lock.h"

namespace qv::storage {

class EngineLibrary {
 public:
  // Resolves every function of the engine's table from an opened library, in
  // order; on the first name that does not resolve, sets *missing and fails.
  using Resolver = bool (*)(void* handle, const char** missing);

  struct Config {
    const char* name;     // "postgres", "duckdb"
    const char* env_var;  // QV_LIBPQ_LIB, QV_DUCKDB_LIB
    const char* const* default_paths;
    size_t default_path_count;
    Resolver resolve;
  };

  explicit EngineLibrary(const Config& config) : config_(config) {}
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;

  // Makes sure loading has been tried once in this process.
  void load();
  bool loaded() const { return state_.load(std::memory_order_acquire) == kLoaded; }
  // The failure text; empty unless the load failed.
  std::string_view reason() const;
  // load(), then on failure copies the reason into this thread's
  // lastEngineFailure(). True when the library is usable.
  bool ensureLoaded();

 private:
  static constexpr uint8_t kNotTried = 0, kLoaded = 1, kFailed = 2;
  void tryLoad();
  bool tryPath(const char* path, const char** missing);
  void fail(const char* format, const char* a, const char* b, const char* c);

  const Config config_;
  std::atomic<uint8_t> state_{kNotTried};
  SpinLock lock_;
  size_t reason_len_ = 0;
  char reason_buf_[384] = {};
};

void setLastEngineFailure(std::string_view text);

// Looks one function up in an opened engine library for a Resolver; on a
// missing name sets *missing and fails.
void* lookupSymbol(void* handle, const char* name);
template <class F>
bool resolveSymbol(void* handle, const char* name, F& slot, const char** missing) {
  void* p = lookupSymbol(handle, name);
  if (p == nullptr) {
    *missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(p);
  return true;
}

}  // namespace qv::storage
