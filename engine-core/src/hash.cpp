/*
 * Computes SHA-256 digests as lowercase hex text, either of a file read in chunks or of bytes
 * already in memory. Both routes feed one digest object, which accepts input in pieces and is then
 * read out once. The hash depends on the byte sequence and not on how it is split, so a file and a
 * buffer with the same content give the same text.
 */
#include "zembrel/core/hash.h"

#include <openssl/evp.h>

#include <memory>

#include "zembrel/types/file_read.h"

namespace zembrel {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Two characters per byte, high nibble first: 0x3f becomes "3f", so a 32-byte digest gives 64
// characters.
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
  // Finalises the context, so call it once, after the last update.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return to_hex(digest, length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx_;
};

// Large enough that reading costs few system calls: the kernel's copy out of the page cache
// is what remains.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

}  // namespace

Result<std::string> hash_file(const std::filesystem::path& path) {
  Sha256 digest;
  ZEMBREL_TRY(read_file_chunks(path, kChunkBytes,
                               [&](std::span<const std::uint8_t> chunk) { digest.update(chunk.data(), chunk.size()); }));
  return digest.hex();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

}  // namespace zembrel
