// Files the engine writes for its callers: pictures below an output directory, confined to
// it, and export files replaced whole. A file is always written under a temporary name in
// its directory and renamed over the target, so a reader never sees half a file and a
// link or second hard link at the target is replaced rather than written through.
// Errors are Other carrying the operating system's text alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/types/result.h"

namespace zembrel {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  // Gives up ownership; the caller closes.
  int release() noexcept { return std::exchange(fd_, -1); }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class OutputDir {
 public:
  // Creates the directory with its missing parents (0777 before the umask) and opens it.
  // Links in the given path itself are followed: the caller chose it.
  static Result<OutputDir> create(const std::string& path);

  // Creates the directories one below another where missing, following no symbolic link.
  Result<void> create_dirs(const std::vector<std::string>& dirs) const;
  // Writes `bytes` as dirs/name, replacing an existing file. Every name must be a plain
  // name; no symbolic link below the directory is followed.
  Result<void> write_file(const std::vector<std::string>& dirs, const std::string& name,
                          std::span<const std::uint8_t> bytes) const;

 private:
  explicit OutputDir(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<UniqueFd> open_below(const std::vector<std::string>& dirs, bool create) const;

  UniqueFd fd_;
};

// Replaces the whole content of the file at `path` (as given; a symbolic link at the end
// leads to its target), creating it when missing; parent directories are not created.
// The new content is flushed to disk before it takes the old one's place; on failure the
// old file is left as it was and the temporary file removed.
Result<void> replace_file(const std::string& path, std::string_view bytes);

// The refusal of a path text holding a NUL byte, which the system would cut short.
Result<void> check_no_nul(std::string_view path);

}  // namespace zembrel
