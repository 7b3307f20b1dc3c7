// Files named by an ensemble manifest, read once: the bytes that are measured and hashed are the
// bytes that are used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/types/file_read.h"
#include "zembrel/types/result.h"

namespace zembrel {

// A regular file (InputFile: opened without blocking, so that a FIFO or a device is refused
// instead of waited on). `what` names the asset in every refusal ("audio ensemble window asset").
class AssetFile {
 public:
  static Result<AssetFile> open(const std::filesystem::path& path, std::string_view what);

  // The length the file had when it was opened.
  std::uint64_t size() const noexcept { return file_.size_bytes(); }
  // The whole file, refused when it holds more than max_bytes; a length other than size()
  // (the file changed meanwhile) is an Io error.
  Result<std::vector<std::uint8_t>> read_all(std::uint64_t max_bytes);

 private:
  AssetFile(InputFile file, std::string subject) : file_(std::move(file)), subject_(std::move(subject)) {}
  Error failure(std::string_view text) const;

  InputFile file_;
  // "{what} '{path}'"
  std::string subject_;
};

// Labels, window and filterbank files are far smaller; the bound only stops a runaway file.
inline constexpr std::uint64_t kMaxEnsembleAssetBytes = std::uint64_t{256} << 20;

// Opens, reads (at most kMaxEnsembleAssetBytes) and hashes an asset in one go.
struct HashedAsset {
  std::vector<std::uint8_t> bytes;
  std::string sha256;
};
Result<HashedAsset> read_hashed_asset(const std::filesystem::path& path, std::string_view what);

}  // namespace zembrel
