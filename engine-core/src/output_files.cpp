/*
 * Writes files so that readers see either the old content or the complete new one. Both entry
 * points, OutputDir::write_file() and replace_file(), end in write_replacing(), which fills a
 * temporary file in the target's own directory and renames it into place. OutputDir works relative
 * to an open directory descriptor and refuses links in the subdirectories it walks, while
 * replace_file() follows a link at the end of its path and also syncs to disk. UniqueFd owns the
 * descriptors, with -1 for none.
 */
#include "zembrel/core/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zembrel {
namespace {

// Takes the number as an argument because some callers hold it in an error_code or choose it
// themselves, not in errno.
Error system_error(int error) { return Error::of(ErrorKind::Other, std::strerror(error)); }
Error last_system_error() { return system_error(errno); }

// Accepts a single path component only, so a name cannot climb out of its directory. A NUL would
// cut the name short once passed as a C string.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Short and unique per process and call; the leading dot keeps it out of plain listings.
std::string temporary_name() {
  static std::atomic<std::uint64_t> counter{0};
  return ".zembrel-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
}

// write() may accept only part of the data: if 4 of 10 bytes go through, the loop continues with
// the other 6. A call interrupted by a signal is repeated.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return Ok{};
}

Result<UniqueFd> create_temporary(int dir_fd, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temporary_name();
    // O_EXCL makes creation fail if the name exists, so no other file is opened by mistake. The
    // mode is still reduced by the umask.
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return UniqueFd(fd);
    // Only a name collision is worth another attempt, for example with a leftover from an earlier
    // process that had the same id.
    if (errno != EEXIST) return last_system_error();
  }
  return system_error(EEXIST);
}

// A file replaced keeps its permission bits.
void keep_mode_of(int dir_fd, const std::string& name, int fd) {
  struct stat old {};
  // A missing target or one that is not a regular file leaves the mode from creation. A failed
  // fchmod is ignored, so the write still goes ahead.
  if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    (void)::fchmod(fd, old.st_mode & 07777);
  }
}

Result<void> fill_temporary(int dir_fd, const std::string& name, int fd, std::span<const std::uint8_t> bytes,
                            bool durable) {
  keep_mode_of(dir_fd, name, fd);
  ZEMBREL_TRY(write_all(fd, bytes.data(), bytes.size()));
  // Must happen before the rename, or a crash could leave the final name pointing at data that
  // never reached the disk.
  if (durable && ::fsync(fd) != 0) return last_system_error();
  return Ok{};
}

// Writes under a temporary name in the directory, then renames over `name`.
Result<void> write_replacing(int dir_fd, const std::string& name, std::span<const std::uint8_t> bytes, bool durable) {
  std::string temporary;
  ZEMBREL_ASSIGN(UniqueFd fd, create_temporary(dir_fd, temporary));
  Result<void> filled = fill_temporary(dir_fd, name, fd.get(), bytes, durable);
  // release() gives up ownership so the destructor does not close the descriptor again. close()
  // can report a late write error, which counts only if nothing failed earlier.
  if (::close(fd.release()) != 0 && filled) filled = last_system_error();
  if (filled && ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) filled = last_system_error();
  // The old file is still in place here, so only the temporary has to go.
  if (!filled) {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return filled;
  }
  // The rename itself reaches the disk with the directory.
  if (durable) (void)::fsync(dir_fd);
  return Ok{};
}

int open_directory(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// The path with a symbolic link at its end replaced by the link's target, repeatedly.
Result<std::filesystem::path> final_target(std::filesystem::path path) {
  // The limit ends a cycle of links, which is reported as ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat metadata {};
    // A path that does not exist is returned as it is, so a new file can be created there.
    if (::lstat(path.c_str(), &metadata) != 0 || !S_ISLNK(metadata.st_mode)) return path;
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return system_error(error.value());
    // A relative target counts from the link's own directory: /a/link pointing to b/c becomes
    // /a/b/c.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return system_error(ELOOP);
}

}  // namespace

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed first, or it would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error::of(ErrorKind::Other, "path contains a NUL byte");
  return Ok{};
}

Result<OutputDir> OutputDir::create(const std::string& path) {
  ZEMBREL_TRY(check_no_nul(path));
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return system_error(error.value());
  const int fd = open_directory(path.c_str());
  if (fd < 0) return last_system_error();
  return OutputDir(UniqueFd(fd));
}

// Opens one component at a time, each relative to the descriptor of the one before, and returns
// the last for the caller to own.
Result<UniqueFd> OutputDir::open_below(const std::vector<std::string>& dirs, bool create) const {
  UniqueFd current;
  int parent = fd_.get();
  for (const std::string& dir : dirs) {
    if (!is_plain_name(dir)) return system_error(EINVAL);
    // A directory that already exists is fine; if the name is something else, the openat() below
    // fails.
    if (create && ::mkdirat(parent, dir.c_str(), 0777) != 0 && errno != EEXIST) return last_system_error();
    // O_NOFOLLOW: a link planted below the output directory is refused, not followed.
    const int fd = ::openat(parent, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_system_error();
    // Closes the previous level, which is no longer needed now that its child is open.
    current = UniqueFd(fd);
    parent = fd;
  }
  // With no components, a duplicate is returned so the caller can close it without closing this
  // object's own descriptor.
  if (!current) {
    const int fd = ::dup(fd_.get());
    if (fd < 0) return last_system_error();
    current = UniqueFd(fd);
  }
  return current;
}

Result<void> OutputDir::create_dirs(const std::vector<std::string>& dirs) const {
  ZEMBREL_TRY(open_below(dirs, true));
  return Ok{};
}

// The directories must exist already, through create_dirs() for instance, since nothing is created
// on the way. The data is not synced to disk.
Result<void> OutputDir::write_file(const std::vector<std::string>& dirs, const std::string& name,
                                   std::span<const std::uint8_t> bytes) const {
  if (!is_plain_name(name)) return system_error(EINVAL);
  ZEMBREL_ASSIGN(UniqueFd dir, open_below(dirs, false));
  return write_replacing(dir.get(), name, bytes, false);
}

Result<void> replace_file(const std::string& path, std::string_view bytes) {
  ZEMBREL_TRY(check_no_nul(path));
  ZEMBREL_ASSIGN(std::filesystem::path target, final_target(path));
  const std::string name = target.filename().string();
  // A path ending in a slash has an empty file name and is refused here.
  if (!is_plain_name(name)) return system_error(EISDIR);
  // A bare file name has no parent, so the current directory is used.
  const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
  UniqueFd dir(open_directory(directory.c_str()));
  if (!dir) return last_system_error();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return write_replacing(dir.get(), name, std::span<const std::uint8_t>(data, bytes.size()), true);
}

}  // namespace zembrel
