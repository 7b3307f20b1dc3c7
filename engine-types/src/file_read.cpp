/*
 * Reads regular files through an owned descriptor, either whole under a byte limit, in chunks, or
 * at an offset. InputFile::try_open does the opening and the type check, and InputFile::open turns
 * a refusal into an Error. The bounded readers share one growing-buffer loop that works for both
 * byte vectors and strings. Once a file is open, failures are built from the path and error kind
 * the InputFile carries, so callers see one message form.
 */
#include "zembrel/types/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zembrel {
namespace {

Error read_failure(const std::filesystem::path& path, DetailErrorKind kind, std::string_view reason) {
  std::string text = "failed to read '" + path.string() + "': ";
  text += reason;
  return Error::of(kind, text);
}

constexpr std::size_t kPageBytes = 4096;

// Memory from std::aligned_alloc has to go back through std::free, not delete.
struct AlignedFree {
  void operator()(std::uint8_t* buffer) const noexcept { std::free(buffer); }
};

// Rounds up to a multiple of unit: 5000 bytes in units of 4096 give 2 * 4096 = 8192, while 0 stays
// 0.
std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

std::string limit_text(std::uint64_t max_bytes) {
  return "file is larger than the limit of " + std::to_string(max_bytes) + " bytes";
}

template <class Buffer>
Result<Buffer> read_all_into(InputFile& file, std::uint64_t max_bytes) {
  // Refuses by the size seen at opening, before any memory is taken. The later checks on filled
  // catch a file that has grown since.
  if (file.size_bytes() > max_bytes) return file.failure(limit_text(max_bytes));
  Buffer out;
  try {
    // One byte more than the size, so a file that grew since it was opened is seen at once.
    out.resize(static_cast<std::size_t>(file.size_bytes()) + 1);
    std::size_t filled = 0;
    for (;;) {
      // A full buffer means more data may follow. With a limit of 15 and 11 bytes filled, the
      // buffer grows to min(22, 16) = 16, one past the limit, so excess shows up without reading
      // the rest.
      if (filled == out.size()) {
        if (filled > max_bytes) return file.failure(limit_text(max_bytes));
        out.resize(std::min<std::uint64_t>(std::uint64_t{filled} * 2, max_bytes + 1));
      }
      auto* start = reinterpret_cast<std::uint8_t*>(out.data()) + filled;
      // The span is never empty here, because a full buffer was grown just above. A count of 0
      // therefore means end of file.
      ZEMBREL_ASSIGN(std::size_t n, file.read_some(std::span(start, out.size() - filled)));
      if (n == 0) break;
      filled += n;
    }
    if (filled > max_bytes) return file.failure(limit_text(max_bytes));
    // Cuts off the spare tail, including the extra byte.
    out.resize(filled);
  } catch (const std::bad_alloc&) {
    return file.failure("out of memory");
  } catch (const std::length_error&) {
    return file.failure("out of memory");
  }
  return out;
}

template <class Buffer>
Result<Buffer> read_whole(const std::filesystem::path& path, std::uint64_t max_bytes, DetailErrorKind kind) {
  ZEMBREL_ASSIGN(InputFile file, InputFile::open(path, kind));
  return read_all_into<Buffer>(file, max_bytes);
}

}  // namespace

// Gives texts such as "No such file or directory (os error 2)" on Linux.
std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string OpenRefusal::reason() const {
  // A nonzero error number means a system call failed; zero means the file opened but has the
  // wrong type, which file_type then names.
  if (error_number != 0) return os_error_text(error_number);
  // A directory keeps the text reading one has always given.
  switch (file_type) {
    case S_IFDIR:
      return os_error_text(EISDIR);
    case S_IFIFO:
      return "not a regular file (named pipe)";
    case S_IFCHR:
      return "not a regular file (character device)";
    case S_IFBLK:
      return "not a regular file (block device)";
    case S_IFSOCK:
      return "not a regular file (socket)";
    default:
      return "not a regular file";
  }
}

std::variant<InputFile, OpenRefusal> InputFile::try_open(const std::filesystem::path& path,
                                                         DetailErrorKind failure_kind) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer; O_NOCTTY: a terminal given
  // as a file must not become ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return OpenRefusal{errno, 0};
  // The descriptor gets its owner at once, so each refusal below closes it on return. The refusal
  // copies errno before that close can change it.
  InputFile file(path, fd, 0, failure_kind);
  struct stat info {};
  // Asks the open descriptor rather than the path, so the type belongs to the very file that will
  // be read.
  if (::fstat(fd, &info) != 0) return OpenRefusal{errno, 0};
  if (!S_ISREG(info.st_mode)) return OpenRefusal{0, static_cast<std::uint32_t>(info.st_mode & S_IFMT)};
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was only needed for the opening; reads go on in blocking mode.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return OpenRefusal{errno, 0};
  file.size_bytes_ = static_cast<std::uint64_t>(info.st_size);
  return file;
}

Result<InputFile> InputFile::open(const std::filesystem::path& path, DetailErrorKind failure_kind) {
  std::variant<InputFile, OpenRefusal> opened = try_open(path, failure_kind);
  if (const auto* refusal = std::get_if<OpenRefusal>(&opened))
    return read_failure(path, failure_kind, refusal->reason());
  return std::get<InputFile>(std::move(opened));
}

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_bytes_(other.size_bytes_),
      failure_kind_(other.failure_kind_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  // Without this test, self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_bytes_ = other.size_bytes_;
    failure_kind_ = other.failure_kind_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than the buffer holds, so callers loop until 0. A read interrupted by a
// signal is retried instead of reported.
Result<std::size_t> InputFile::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failure(os_error_text(errno));
  }
}

// Uses pread, which leaves the file position alone, so it can be const and does not disturb
// read_some.
Result<std::size_t> InputFile::read_some_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  // An offset that off_t cannot hold is answered like one past the end, with 0 bytes.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failure(os_error_text(errno));
  }
}

Result<std::vector<std::uint8_t>> InputFile::read_all(std::uint64_t max_bytes) {
  return read_all_into<std::vector<std::uint8_t>>(*this, max_bytes);
}

// Moves the position from which read_some and read_all continue.
Result<void> InputFile::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return failure(os_error_text(errno));
  return Ok{};
}

Result<StdioFile> InputFile::into_stdio() && {
  std::FILE* stream = ::fdopen(fd_, "rb");
  if (stream == nullptr) return failure(os_error_text(errno));
  // The stream now owns the descriptor, so it is given up here to avoid a second close. When
  // fdopen fails, this object still owns it.
  fd_ = -1;
  return StdioFile(stream);
}

void InputFile::advise_sequential() const noexcept {
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Error InputFile::failure(std::string_view reason) const { return read_failure(path_, failure_kind_, reason); }

Result<std::vector<std::uint8_t>> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                    DetailErrorKind failure_kind) {
  return read_whole<std::vector<std::uint8_t>>(path, max_bytes, failure_kind);
}

Result<std::string> read_text_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      DetailErrorKind failure_kind) {
  return read_whole<std::string>(path, max_bytes, failure_kind);
}

Result<void> read_file_chunks(const std::filesystem::path& path, std::size_t chunk_bytes,
                              const std::function<void(std::span<const std::uint8_t>)>& consume,
                              DetailErrorKind failure_kind) {
  ZEMBREL_ASSIGN(InputFile file, InputFile::open(path, failure_kind));
  file.advise_sequential();
  // Page-aligned, so the kernel's copy out of the page cache runs on whole pages.
  const std::size_t buffer_bytes = std::max<std::size_t>(round_up(chunk_bytes, kPageBytes), kPageBytes);
  std::unique_ptr<std::uint8_t, AlignedFree> chunk(
      static_cast<std::uint8_t*>(std::aligned_alloc(kPageBytes, buffer_bytes)));
  if (!chunk) return file.failure("out of memory");
  // Reads are held to chunk_bytes even when the allocation was rounded up.
  const std::span<std::uint8_t> buffer(chunk.get(), chunk_bytes);
  for (;;) {
    ZEMBREL_ASSIGN(std::size_t n, file.read_some(buffer));
    if (n == 0) return Ok{};
    // The span is valid only during the call, because the next read overwrites the same buffer. It
    // can be shorter than chunk_bytes before the end of the file.
    consume(std::span<const std::uint8_t>(chunk.get(), n));
  }
}

}  // namespace zembrel
