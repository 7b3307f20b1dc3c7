// Opening outside files for reading: without blocking, so that a FIFO or a device cannot hang the
// open, and refused unless fstat shows a regular file, before anything is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>

namespace zembrel::regular_file {

// The caller owns `fd` and closes it.
struct Opened {
  int fd;
  std::uint64_t size;  // the length when it was opened
};

// Nothing stays open. `error_number` is the errno of the failed open or fstat, 0 for a file that
// is not regular (then `is_directory` tells a directory apart).
struct Refused {
  int error_number;
  bool is_directory;
};

std::variant<Opened, Refused> open(const std::filesystem::path& path) noexcept;

}  // namespace zembrel::regular_file
