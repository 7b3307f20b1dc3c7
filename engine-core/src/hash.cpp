#include "zembrel/core/hash.h"

#include <openssl/evp.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace zembrel {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
struct AlignedFree {
  void operator()(unsigned char* buffer) const noexcept { std::free(buffer); }
};

// One reusable read buffer: large enough that reading costs few system calls (the kernel's
// copy out of the page cache is what remains), page-aligned for that copy.
constexpr std::size_t kReadChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kReadAlignment = 4096;

std::string to_hex(const unsigned char* digest, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(length * 2, '0');
  for (unsigned i = 0; i < length; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return text;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return to_hex(digest, length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx_;
};

std::string errno_text(int error, const std::filesystem::path& path) {
  return std::string(std::strerror(error)) + ": " + path.string();
}

}  // namespace

Result<std::string> hash_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return io_error(errno_text(EISDIR, path));
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return io_error(errno_text(errno, path));
  // Read straight into our buffer, not through stdio's, and tell the kernel to read ahead.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  (void)posix_fadvise(fileno(file.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<unsigned char, AlignedFree> chunk(
      static_cast<unsigned char*>(std::aligned_alloc(kReadAlignment, kReadChunkBytes)));
  if (!chunk) throw std::bad_alloc();
  Sha256 digest;
  while (true) {
    std::size_t n = std::fread(chunk.get(), 1, kReadChunkBytes, file.get());
    if (n > 0) digest.update(chunk.get(), n);
    if (n < kReadChunkBytes) {
      if (std::ferror(file.get())) return io_error(errno_text(errno, path));
      break;
    }
  }
  return digest.hex();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

}  // namespace zembrel
