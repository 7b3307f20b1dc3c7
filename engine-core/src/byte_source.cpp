/*
 * Reads bytes in order from memory or from a file, with reads at an offset that leave the position
 * alone where the source allows them. Reading and skipping move the position, and a count shorter
 * than asked for means that the data ended. The file reader buffers small reads; its file position
 * is where the next read from the file starts, so buffered bytes not yet handed out lie just
 * before it, and the other methods rely on that.
 */
#include "zembrel/core/byte_source.h"

#include <algorithm>
#include <cstring>

namespace zembrel {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

}  // namespace

Result<std::size_t> ByteSource::read_at(std::uint64_t, std::span<std::uint8_t>) const {
  return Error::of(ErrorKind::Other, "this source is read in order only");
}

Result<std::size_t> SpanSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // The offset counts from the current position, not from the start of the span.
  if (offset >= remaining()) return std::size_t{0};
  const auto from = position_ + static_cast<std::size_t>(offset);
  const std::size_t count = std::min<std::size_t>(out.size(), bytes_.size() - from);
  if (count > 0) std::memcpy(out.data(), bytes_.data() + from, count);
  return count;
}

Result<std::size_t> SpanSource::read(std::span<std::uint8_t> out) {
  const std::size_t count = std::min<std::size_t>(out.size(), bytes_.size() - position_);
  if (count > 0) std::memcpy(out.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

Result<std::uint64_t> SpanSource::skip(std::uint64_t count) {
  const std::uint64_t moved = std::min<std::uint64_t>(count, remaining());
  position_ += static_cast<std::size_t>(moved);
  return moved;
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
  // Other: the bare text, which the parsers wrap in their own kind.
  ZEMBREL_ASSIGN(InputFile file, InputFile::open(path, ErrorKind::Other));
  return std::unique_ptr<FileSource>(new FileSource(std::move(file)));
}

std::uint64_t FileSource::remaining() const noexcept {
  const std::uint64_t buffered = buffer_.size() - buffer_offset_;
  // The size is the one taken at opening, so the position may pass it if the file has grown; the
  // comparison keeps the subtraction from wrapping.
  return size_ > file_position_ ? size_ - file_position_ + buffered : buffered;
}

// Straight from the file, buffered bytes included: they are the file's own, and never past
// the size it had when opened.
Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  const std::uint64_t left = remaining();
  if (offset >= left) return std::size_t{0};
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left - offset));
  // Steps back over the unread buffer to the caller's position: with the file at 65536 and 65000
  // bytes unread, offset 0 reads from 536.
  const std::uint64_t at = file_position_ - (buffer_.size() - buffer_offset_) + offset;
  std::size_t done = 0;
  while (done < count) {
    ZEMBREL_ASSIGN(const std::size_t n, file_.read_some_at(at + done, out.subspan(done, count - done)));
    // The file may have become shorter since it was opened; the short count is returned instead of
    // looping forever.
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<std::size_t> FileSource::read_file(std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ZEMBREL_ASSIGN(const std::size_t n, file_.read_some(std::span(out + done, count - done)));
    if (n == 0) break;
    done += n;
  }
  file_position_ += done;
  return done;
}

Result<std::size_t> FileSource::read(std::span<std::uint8_t> out) {
  std::size_t done = std::min(out.size(), buffer_.size() - buffer_offset_);
  if (done > 0) std::memcpy(out.data(), buffer_.data() + buffer_offset_, done);
  buffer_offset_ += done;
  if (done == out.size()) return done;
  // Large reads go straight into the caller's memory; small ones refill the buffer.
  if (out.size() - done >= kBufferBytes) {
    ZEMBREL_ASSIGN(const std::size_t n, read_file(out.data() + done, out.size() - done));
    return done + n;
  }
  // The old buffer is used up at this point, otherwise the request would have been met above, so
  // it can be overwritten.
  buffer_.resize(kBufferBytes);
  ZEMBREL_ASSIGN(const std::size_t filled, read_file(buffer_.data(), kBufferBytes));
  buffer_.resize(filled);
  buffer_offset_ = std::min(filled, out.size() - done);
  if (buffer_offset_ > 0) std::memcpy(out.data() + done, buffer_.data(), buffer_offset_);
  return done + buffer_offset_;
}

Result<std::uint64_t> FileSource::skip(std::uint64_t count) {
  const std::uint64_t buffered = buffer_.size() - buffer_offset_;
  if (count <= buffered) {
    buffer_offset_ += static_cast<std::size_t>(count);
    return count;
  }
  const std::uint64_t in_file = size_ > file_position_ ? size_ - file_position_ : 0;
  const std::uint64_t further = std::min(count - buffered, in_file);
  // The position and the buffer change only after the seek has succeeded, so a failed seek leaves
  // the reader where it was.
  ZEMBREL_TRY(file_.seek(file_position_ + further));
  file_position_ += further;
  buffer_.clear();
  buffer_offset_ = 0;
  return buffered + further;
}

}  // namespace zembrel
