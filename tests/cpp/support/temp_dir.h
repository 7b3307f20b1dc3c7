// Scratch directories of the tests: unique per run, removed with their contents.
#pragma once

#include <filesystem>
#include <string_view>

namespace zembrel::testing {

// A new directory "zembrel_{name}_XXXXXX" under the system's temporary directory, named so
// that no other run can share it; removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view name);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// A fresh, empty directory for one test, inside one TempDir of the process (removed at exit).
std::filesystem::path test_dir(std::string_view name);

}  // namespace zembrel::testing
