// Files and scratch directories of a test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// A fresh directory (mkdtemp, mode 0700) under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, or an empty string when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file's content with `text`; false when it cannot be written.
bool writeFile(const std::filesystem::path& path, std::string_view text);

}  // namespace support
