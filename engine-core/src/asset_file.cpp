#include "zembrel/core/asset_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "regular_file.h"
#include "zembrel/core/hash.h"

namespace zembrel {

Error AssetFile::failure(std::string_view text) const {
  return io_error(what_ + " '" + path_.string() + "': " + std::string(text));
}

Result<AssetFile> AssetFile::open(const std::filesystem::path& path, std::string_view what) {
  auto opened = regular_file::open(path);
  if (const auto* refused = std::get_if<regular_file::Refused>(&opened)) {
    const AssetFile unopened(-1, 0, path, std::string(what));
    return unopened.failure(refused->error_number != 0 ? std::strerror(refused->error_number) : "not a regular file");
  }
  const auto& file = std::get<regular_file::Opened>(opened);
  return AssetFile(file.fd, file.size, path, std::string(what));
}

AssetFile::AssetFile(AssetFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)),
      what_(std::move(other.what_)) {}

AssetFile& AssetFile::operator=(AssetFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
    what_ = std::move(other.what_);
  }
  return *this;
}

AssetFile::~AssetFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::uint8_t>> AssetFile::read_all() {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_));
  std::size_t filled = 0;
  // One byte more than expected tells a file that grew from one that kept its length.
  std::uint8_t probe = 0;
  for (;;) {
    const bool in_bytes = filled < bytes.size();
    void* into = in_bytes ? static_cast<void*>(bytes.data() + filled) : &probe;
    const std::size_t wanted = in_bytes ? bytes.size() - filled : 1;
    const ssize_t n = ::read(fd_, into, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(std::strerror(errno));
    }
    if (n == 0) break;
    if (!in_bytes) return failure("file grew while it was read");
    filled += static_cast<std::size_t>(n);
  }
  if (filled != bytes.size()) return failure("file shrank while it was read");
  return bytes;
}

Result<HashedAsset> read_hashed_asset(const std::filesystem::path& path, std::string_view what) {
  ZEMBREL_ASSIGN(AssetFile file, AssetFile::open(path, what));
  ZEMBREL_ASSIGN(std::vector<std::uint8_t> bytes, file.read_all());
  std::string digest = sha256_hex(bytes);
  return HashedAsset{std::move(bytes), std::move(digest)};
}

}  // namespace zembrel
