/*
 * File access for the manifest loaders: an existence test, and size-bounded reads as text or
 * bytes. The text read also requires valid UTF-8, checked by a strict decoder.
 */
#include "zembrel/types/text_file.h"

#include <sys/stat.h>

#include "zembrel/types/file_read.h"

namespace zembrel {

// stat follows symbolic links, so a dangling link gives false; a directory gives true.
bool path_has_metadata(const std::filesystem::path& path) noexcept {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  ZEMBREL_ASSIGN(std::string text, read_text_bounded(path, max_bytes));
  if (!is_valid_utf8(text)) return io_error("failed to read '" + path.string() + "': stream did not contain valid UTF-8");
  return text;
}

Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_file_bounded(path, max_bytes);
}

bool is_valid_utf8(std::string_view text) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t min = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, min = 0x80, c = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, min = 0x800, c = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, c = b0 & 0x07u;
    } else {
      return false;
    }
    // Written as a subtraction because `i` is below the size here, so it can't wrap.
    if (len > text.size() - i) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      c = (c << 6) | (byte(i + k) & 0x3Fu);
    }
    // Refuses encodings longer than needed (C0 80 decodes to 0, below the minimum 0x80),
    // surrogates, and values past the last code point.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace zembrel
