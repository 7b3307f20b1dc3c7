/*
 * Makes scratch directories with mkdtemp and hands out numbered subdirectories of one root shared
 * by the process.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zembrel::testing {

TempDir::TempDir(std::string_view name) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("zembrel_" + std::string(name) + "_XXXXXX")).string();
  // mkdtemp fills in the X's inside pattern itself, so path_ is taken from it only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path test_dir(std::string_view name) {
  static const TempDir root("tests");
  static std::atomic<unsigned> counter{0};
  std::filesystem::path dir = root / (std::string(name) + "_" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace zembrel::testing
