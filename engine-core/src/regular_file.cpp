/*
 * Opens a path for reading and returns its descriptor and size, or the reason when it is no
 * regular file.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zembrel::regular_file {

std::variant<Opened, Refused> open(const std::filesystem::path& path) noexcept {
  // O_NONBLOCK keeps a FIFO without a writer from blocking here before fstat can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Refused{errno, false};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error_number = errno;
    ::close(fd);
    return Refused{error_number, false};
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Refused{0, S_ISDIR(info.st_mode)};
  }
  return Opened{fd, static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace zembrel::regular_file
