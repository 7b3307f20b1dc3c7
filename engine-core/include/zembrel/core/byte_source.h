// Bounded byte input for the parsers of outside files: reads never go past what
// the source holds, and files are opened so that a FIFO or a device cannot block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "zembrel/types/file_read.h"
#include "zembrel/types/result.h"

namespace zembrel {

// Errors carry the plain text of the failure (kind Other); callers wrap it in their own kind.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes between the current position and the end of the source.
  virtual std::uint64_t remaining() const noexcept = 0;
  // Fills the front of `out` and returns how many bytes it wrote; fewer than
  // out.size() only at the end of the source.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // Moves forward by `count` bytes, at most to the end; returns how far it moved.
  virtual Result<std::uint64_t> skip(std::uint64_t count) = 0;
  // Whether read_at works: bytes ahead read from several threads at once.
  virtual bool reads_at() const noexcept { return false; }
  // Fills the front of `out` with the bytes `offset` past the current position, which stays
  // where it is; fewer than out.size() only at the end. Only when reads_at().
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
};

// A cursor over bytes the caller keeps alive.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  std::uint64_t remaining() const noexcept override { return bytes_.size() - position_; }
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  Result<std::uint64_t> skip(std::uint64_t count) override;
  bool reads_at() const noexcept override { return true; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// A regular file (InputFile), read through a small buffer; the size is taken when it is
// opened. Every error is "failed to read '{path}': {reason}".
class FileSource final : public ByteSource {
 public:
  static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);

  std::uint64_t remaining() const noexcept override;
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  Result<std::uint64_t> skip(std::uint64_t count) override;
  bool reads_at() const noexcept override { return true; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  explicit FileSource(InputFile file) : file_(std::move(file)), size_(file_.size_bytes()) {}
  Result<std::size_t> read_file(std::uint8_t* out, std::size_t count);

  InputFile file_;
  std::uint64_t size_;
  // Bytes taken from the file so far; the unread part of the buffer comes before them.
  std::uint64_t file_position_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t buffer_offset_ = 0;
};

}  // namespace zembrel
