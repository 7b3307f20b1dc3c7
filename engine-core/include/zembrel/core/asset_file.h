// Files named by an ensemble manifest, read once: the bytes that are measured and hashed are the
// bytes that are used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/types/result.h"

namespace zembrel {

// A regular file, opened without blocking so that a FIFO or a device is refused instead of
// waited on. `what` names the asset in every error ("audio ensemble window asset").
class AssetFile {
 public:
  static Result<AssetFile> open(const std::filesystem::path& path, std::string_view what);
  AssetFile(AssetFile&& other) noexcept;
  AssetFile& operator=(AssetFile&& other) noexcept;
  AssetFile(const AssetFile&) = delete;
  AssetFile& operator=(const AssetFile&) = delete;
  ~AssetFile();

  // The length the file had when it was opened.
  std::uint64_t size() const noexcept { return size_; }
  // The whole file; a length other than size() (the file changed meanwhile) is an Io error.
  Result<std::vector<std::uint8_t>> read_all();

 private:
  AssetFile(int fd, std::uint64_t size, std::filesystem::path path, std::string what)
      : fd_(fd), size_(size), path_(std::move(path)), what_(std::move(what)) {}
  Error failure(std::string_view text) const;

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
  std::string what_;
};

// Opens, reads and hashes an asset in one go.
struct HashedAsset {
  std::vector<std::uint8_t> bytes;
  std::string sha256;
};
Result<HashedAsset> read_hashed_asset(const std::filesystem::path& path, std::string_view what);

}  // namespace zembrel
