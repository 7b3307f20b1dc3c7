// Reading files that come from outside: images, manifests, labels, model files.
//
// Every such file is opened without blocking and must be a regular file (symbolic links are
// followed): a named pipe, device, socket or directory is refused at once instead of hanging
// or being read forever. Reads are bounded by the caller's maximum, and running out of memory
// is an error of that file, never an abort. Every failure is an error of the caller's kind
// whose text is "failed to read '{path}': {reason}".
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zembrel/types/result.h"

namespace zembrel {

// The operating system's description of an error number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

struct StdioClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using StdioFile = std::unique_ptr<std::FILE, StdioClose>;

// Why a path was not opened as a regular file.
struct OpenRefusal {
  // The errno of the failed open or fstat; 0 when the path opened but is no regular file.
  int error_number = 0;
  // The S_IFMT bits of a path that is no regular file.
  std::uint32_t file_type = 0;

  // "No such file or directory (os error 2)", "Is a directory (os error 21)",
  // "not a regular file (named pipe)".
  std::string reason() const;
};

// An open regular file, closed on destruction.
class InputFile {
 public:
  // Refuses anything but a regular file. `failure_kind` is the kind of every error this file gives.
  static Result<InputFile> open(const std::filesystem::path& path, DetailErrorKind failure_kind = ErrorKind::Io);
  // The same open, leaving the wording of a refusal to the caller.
  static std::variant<InputFile, OpenRefusal> try_open(const std::filesystem::path& path,
                                                       DetailErrorKind failure_kind = ErrorKind::Io);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The size the file had when it was opened.
  std::uint64_t size_bytes() const noexcept { return size_bytes_; }
  // Up to buffer.size() bytes; 0 at the end of the file.
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer);
  // Up to buffer.size() bytes from `offset` on, the file position left alone: safe from
  // several threads at once. 0 at the end of the file.
  Result<std::size_t> read_some_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  // The whole file, read from its start before anything else; refused when it holds more than
  // max_bytes, reading nothing far beyond them.
  Result<std::vector<std::uint8_t>> read_all(std::uint64_t max_bytes);
  // Moves to `offset` bytes from the start.
  Result<void> seek(std::uint64_t offset);
  // The descriptor handed to a stdio stream, for C libraries that read through FILE*.
  Result<StdioFile> into_stdio() &&;
  // Tells the kernel the file is read front to back, so it reads ahead.
  void advise_sequential() const noexcept;
  // The error of this file with the given reason.
  Error failure(std::string_view reason) const;

 private:
  InputFile(std::filesystem::path path, int fd, std::uint64_t size_bytes, DetailErrorKind failure_kind) noexcept
      : path_(std::move(path)), fd_(fd), size_bytes_(size_bytes), failure_kind_(failure_kind) {}

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_bytes_ = 0;
  DetailErrorKind failure_kind_;
};

// The whole file, refused when it holds more than max_bytes.
Result<std::vector<std::uint8_t>> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                    DetailErrorKind failure_kind = ErrorKind::Io);
Result<std::string> read_text_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      DetailErrorKind failure_kind = ErrorKind::Io);

// The file streamed front to back through one reusable page-aligned buffer of chunk_bytes:
// each chunk goes to `consume`.
Result<void> read_file_chunks(const std::filesystem::path& path, std::size_t chunk_bytes,
                              const std::function<void(std::span<const std::uint8_t>)>& consume,
                              DetailErrorKind failure_kind = ErrorKind::Io);

}  // namespace zembrel
