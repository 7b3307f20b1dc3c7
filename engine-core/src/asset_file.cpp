/*
 * Loads a whole file into memory together with its SHA-256, so that a caller compares the digest
 * of the very bytes it goes on to use. read_hashed_asset opens the file, reads it up to the size
 * limit and hashes the buffer; the first failing step ends the load. Failures worded here start
 * with the asset's role and path.
 */
#include "zembrel/core/asset_file.h"

#include <cstring>
#include <utility>

#include "zembrel/core/hash.h"

namespace zembrel {

Error AssetFile::failure(std::string_view text) const { return io_error(subject_ + ": " + std::string(text)); }

Result<AssetFile> AssetFile::open(const std::filesystem::path& path, std::string_view what) {
  std::string subject = std::string(what) + " '" + path.string() + "'";
  std::variant<InputFile, OpenRefusal> opened = InputFile::try_open(path);
  // An error number of 0 means that there is no system error to quote, so the refusal is worded
  // here.
  if (const auto* refusal = std::get_if<OpenRefusal>(&opened))
    return io_error(subject + ": " +
                    (refusal->error_number != 0 ? std::strerror(refusal->error_number) : "not a regular file"));
  return AssetFile(std::get<InputFile>(std::move(opened)), std::move(subject));
}

Result<std::vector<std::uint8_t>> AssetFile::read_all(std::uint64_t max_bytes) {
  ZEMBREL_ASSIGN(std::vector<std::uint8_t> bytes, file_.read_all(max_bytes));
  if (bytes.size() > size()) return failure("file grew while it was read");
  if (bytes.size() < size()) return failure("file shrank while it was read");
  return bytes;
}

Result<HashedAsset> read_hashed_asset(const std::filesystem::path& path, std::string_view what) {
  ZEMBREL_ASSIGN(AssetFile file, AssetFile::open(path, what));
  ZEMBREL_ASSIGN(std::vector<std::uint8_t> bytes, file.read_all(kMaxEnsembleAssetBytes));
  std::string digest = sha256_hex(bytes);
  return HashedAsset{std::move(bytes), std::move(digest)};
}

}  // namespace zembrel
