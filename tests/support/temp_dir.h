// A folder under /tmp that lives as long as the object and is removed with it.
#pragma once
#include <string>
#include <string_view>

namespace qv::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qvtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name, not created.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Whole contents of a file, or "" when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);

}  // namespace qv::testing
