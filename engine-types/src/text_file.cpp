#include "zembrel/types/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zembrel {
namespace {

Error read_failure(const std::filesystem::path& path, std::string_view text) {
  return io_error("failed to read '" + path.string() + "': " + std::string(text));
}

// Closes the descriptor on every path out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Appends the file's bytes to `out`; 0, or the failed open's or read's errno (EISDIR for a directory).
template <class Buffer>
int read_whole(const std::filesystem::path& path, Buffer& out) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return errno;
  struct stat info {};
  if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode)) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return 0;
}

template <class Buffer>
Result<void> read_whole_or_error(const std::filesystem::path& path, Buffer& out) {
  if (const int error_number = read_whole(path, out)) return read_failure(path, os_error_text(error_number));
  return Ok{};
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

bool path_has_metadata(const std::filesystem::path& path) noexcept {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::string text;
  ZEMBREL_TRY(read_whole_or_error(path, text));
  if (!is_valid_utf8(text)) return read_failure(path, "stream did not contain valid UTF-8");
  return text;
}

Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes;
  ZEMBREL_TRY(read_whole_or_error(path, bytes));
  return bytes;
}

std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, int& error_number) {
  std::vector<std::uint8_t> bytes;
  error_number = read_whole(path, bytes);
  if (error_number != 0) return std::nullopt;
  return bytes;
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
    if (len > text.size() - i) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      c = (c << 6) | (byte(i + k) & 0x3Fu);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace zembrel
