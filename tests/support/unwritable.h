// A file this process cannot write, for as long as the object lives: mode
// 0444 for an ordinary user; for root, whom modes do not stop, the file
// system's immutable attribute. Either way an open for writing really fails.
#pragma once
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qv::testing {

class UnwritableFile {
 public:
  explicit UnwritableFile(std::string path) : path_(std::move(path)) {
    if (::geteuid() == 0) {
      made_ = setImmutable(true);
    } else {
      made_ = ::chmod(path_.c_str(), 0444) == 0;
    }
    // What an open for writing now says, whichever way was taken.
    const int fd = ::open(path_.c_str(), O_RDWR);
    if (fd >= 0) {
      made_ = false;
      ::close(fd);
    }
  }
  ~UnwritableFile() {
    if (::geteuid() == 0) {
      setImmutable(false);
    } else {
      ::chmod(path_.c_str(), 0644);
    }
  }
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;

  // False when the file system offers neither way (the test then skips).
  bool made() const { return made_; }

 private:
  bool setImmutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  std::string path_;
  bool made_ = false;
};

}  // namespace qv::testing
