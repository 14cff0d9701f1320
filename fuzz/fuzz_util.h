// Small helpers shared by the fuzz targets: chunk sizes for cutting a stream
// and an in-memory file for readers that take a path.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::fuzz {

// Chunk sizes: the whole input, a fixed size, or sizes drawn from a seed
// (mostly short, so that cuts fall inside keywords, arguments and payloads).
class Chunker {
 public:
  static Chunker whole() { return Chunker(SIZE_MAX, 0); }
  static Chunker fixed(size_t n) { return Chunker(n, 0); }
  static Chunker seeded(uint8_t seed) { return Chunker(0, 0x9e3779b97f4a7c15ull ^ seed); }

  size_t next() {
    if (state_ == 0) return fixed_;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return (state_ & 7) == 0 ? 1 + (state_ >> 8) % 4096 : 1 + (state_ >> 8) % 16;
  }

 private:
  Chunker(size_t fixed, uint64_t state) : fixed_(fixed), state_(state) {}
  size_t fixed_;
  uint64_t state_;
};

// One memory-backed file per process, rewritten for each input; its path
// opens the current contents. Readers under test see an ordinary file.
class MemFile {
 public:
  static MemFile& instance() {
    static MemFile file;
    return file;
  }
  const std::string& write(std::string_view bytes) {
    if (ftruncate(fd_, 0) != 0) __builtin_trap();
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) __builtin_trap();
      done += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  MemFile() : fd_(memfd_create("qv-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) __builtin_trap();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  int fd_;
  std::string path_;
};

}  // namespace qv::fuzz
