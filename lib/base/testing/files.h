// Small file helpers for tests: a temporary directory removed at the end of its scope, and whole
// reads of files and of C streams.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace base::testing {

// A new directory under the system's temporary directory, removed with all it holds when the
// object goes out of scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tolm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path` ("" when it cannot be read).
std::string readFile(const std::filesystem::path& path);
// Flushes `f` and reads it from its start to its end, leaving its position where it was (so
// threads may go on writing to it meanwhile).
std::string readStream(std::FILE* f);

}  // namespace base::testing
