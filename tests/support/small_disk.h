// A small file system of the test's own: a tmpfs mounted on a folder, which
// only root may do (mounted() is false elsewhere, and the test skips or
// stands the fault in otherwise). fill() takes its room away, free() gives it
// back, and the destructor unmounts it. Whatever keeps files open on it must
// be closed before the object goes.
#pragma once
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace qv::testing {

class SmallDisk {
 public:
  SmallDisk(std::string folder, size_t bytes) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const std::string size = "size=" + std::to_string(bytes);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallDisk() {
    free();
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& folder() const { return folder_; }
  std::string file(const std::string& name) const { return folder_ + "/" + name; }

  // Fills the disk with a file of its own up to the last byte, then gives
  // `room` bytes of it back. False when it cannot.
  bool fill(size_t room = 0) {
    if (!mounted_) return false;
    const int fd = ::open(file(kFiller).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::string block(64 * 1024, 'f');
    off_t written = 0;
    for (size_t size = block.size(); size > 0;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n <= 0) {
        size /= 2;
      } else {
        written += n;
      }
    }
    const bool ok = ::ftruncate(fd, written > static_cast<off_t>(room) ? written - static_cast<off_t>(room) : 0) == 0;
    ::close(fd);
    return ok;
  }
  void free() {
    if (mounted_) std::filesystem::remove(file(kFiller));
  }

 private:
  static constexpr const char* kFiller = "filler";
  std::string folder_;
  bool mounted_ = false;
};

}  // namespace qv::testing
