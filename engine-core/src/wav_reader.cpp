/*
 * Parses the header of a RIFF or RF64 WAVE source, then hands its samples out as floats, with
 * integer samples scaled to about -1 to 1. Header parsing consumes the source up to the first data
 * byte, so a reader takes over a source that already stands on its samples. From there
 * samples_left_ counts what is still unread, over all channels together, and the source position
 * has to move in step with it. Reads first run check_data, which settles that the format can be
 * converted and that enough bytes are there, and then go through read_bytes or read_at to convert.
 * A header with an unconvertible sample layout can still parse; the refusal comes when samples are
 * read.
 */
#include "zembrel/core/wav_reader.h"
#include "zembrel/types/interrupt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/types/log.h"

namespace zembrel {
namespace {

constexpr std::string_view kTarget = "zembrel_engine_core::wav_reader";
// A 32-bit size that recorders leave when they do not know the length.
constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;
constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
// riff size, data size, sample count (64 bits each) and the table length.
constexpr std::uint32_t kDs64MinLength = 28;

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
// With this tag the real format stands in the first two bytes of the sub-format GUID, at offset 24
// of the fmt chunk.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The KSDATAFORMAT_SUBTYPE GUID tail shared by the PCM and IEEE float sub-formats.
constexpr std::array<std::uint8_t, 14> kSubFormatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Large enough that file reads bypass the source's own buffer.
constexpr std::size_t kConvertChunkBytes = 256 * 1024;
// Pieces read at a time by one piece of work of read_all_spread: long enough that the lock
// and the hand-over cost little beside converting them.
constexpr std::size_t kSpreadPieces = 64;

Error decode_error(std::string_view text) { return Error::of(ErrorKind::AudioDecode, text); }
Error ill_formed(std::string_view reason) { return decode_error("Ill-formed WAVE file: " + std::string(reason)); }
Error unsupported() { return decode_error("The wave format of the file is not supported."); }

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened to unsigned before the shift: as an int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (std::uint64_t{le32(p + 4)} << 32); }

// Exactly out.size() bytes, or the reader's short-read text.
Result<void> read_exact(ByteSource& source, std::span<std::uint8_t> out) {
  // A source can report success with fewer bytes than asked, so the count is compared as well as
  // the error.
  auto n = source.read(out);
  if (!n) return decode_error(n.error().message());
  if (*n != out.size()) return decode_error(kWavShortReadText);
  return Ok{};
}

Result<void> skip_exact(ByteSource& source, std::uint64_t count) {
  auto moved = source.skip(count);
  if (!moved) return decode_error(moved.error().message());
  if (*moved != count) return decode_error(kWavShortReadText);
  return Ok{};
}

// RIFF chunks are padded to an even length.
std::uint64_t padded(std::uint32_t length) { return std::uint64_t{length} + (length & 1u); }

// The 16 bytes that fmt chunks of different lengths have in common. parse_fmt fills this by
// position, so the members must stay in file order.
struct FmtFields {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bytes_per_second = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
};

// Once this passes, channels and block_align / channels are both at least 1: a sample size of 0
// fails the bits test for nonzero bits and the last test for zero bits. Later divisions by
// bytes_per_sample and by channels rely on that.
Result<void> check_fmt_fields(const FmtFields& f) {
  if (f.channels == 0) return ill_formed("file contains zero channels");
  // Zero channels must be ruled out before this division. A block_align of 8 with 2 channels gives
  // 4 bytes, so 24-bit samples in 32-bit containers pass the next test.
  const std::uint32_t sample_bytes = f.block_align / f.channels;
  if (f.bits > 8u * sample_bytes) return ill_formed("sample bits exceeds size of sample");
  // Widened to 64 bits because the product of a 16-bit and a 32-bit value can exceed 32 bits. For
  // example, 4 bytes per frame at 44100 Hz must declare 176400 bytes per second.
  if (std::uint64_t{f.block_align} * f.sample_rate != f.bytes_per_second) return ill_formed("inconsistent fmt chunk");
  if (f.bits % 8 != 0) return ill_formed("bits per sample is not a multiple of 8");
  if (f.bits == 0) return ill_formed("bits per sample is 0");
  return Ok{};
}

// `chunk` holds the first min(length, 40) bytes of a fmt chunk of `length` bytes.
Result<WavFormat> parse_fmt(std::span<const std::uint8_t> chunk, std::uint32_t length) {
  if (length < 16) return ill_formed("invalid fmt chunk size");
  const std::uint8_t* p = chunk.data();
  const FmtFields f{le16(p), le16(p + 2), le32(p + 4), le32(p + 8), le16(p + 12), le16(p + 14)};
  ZEMBREL_TRY(check_fmt_fields(f));
  WavFormat format;
  format.channels = f.channels;
  format.sample_rate = f.sample_rate;
  format.bits_per_sample = f.bits;
  format.bytes_per_sample = static_cast<std::uint16_t>(f.block_align / f.channels);
  switch (f.tag) {
    case kFormatPcm:
      // The longer PCM layouts take only 8, 16 and 24 bits, while the plain 16-byte one lets
      // through any width that check_fmt_fields accepts, such as 32.
      if (length == 18 || length == 40) {
        if (f.bits != 8 && f.bits != 16 && f.bits != 24) return ill_formed("bits per sample is not 8 or 16");
      } else if (length != 16) {
        return ill_formed("unexpected fmt chunk size");
      }
      format.kind = WavSampleKind::Int;
      return format;
    case kFormatFloat:
      if (length == 18) {
        if (le16(p + 16) != 0) return ill_formed("unexpected WAVEFORMATEX size");
      } else if (length != 16) {
        return ill_formed("unexpected fmt chunk size");
      }
      if (f.bits != 32) return ill_formed("bits per sample is not 32");
      format.kind = WavSampleKind::Float;
      return format;
    case kFormatExtensible: {
      // The fields read below reach up to byte 40: the sub-format at 24 and its 14-byte tail from
      // 26.
      if (length < 40) return ill_formed("unexpected fmt chunk size");
      if (le16(p + 16) != 22) return ill_formed("unexpected WAVEFORMATEXTENSIBLE size");
      const std::uint16_t valid_bits = le16(p + 18);
      // The valid bits replace the container's width while bytes_per_sample stays. A 32-bit
      // container with 24 valid bits becomes 4 bytes and 24 bits, which codec_of maps to S24In32.
      // Zero keeps the width from the common fields.
      if (valid_bits != 0) format.bits_per_sample = valid_bits;
      const std::uint16_t sub_format = le16(p + 24);
      if (!std::equal(kSubFormatTail.begin(), kSubFormatTail.end(), p + 26)) return unsupported();
      if (sub_format == kFormatPcm) format.kind = WavSampleKind::Int;
      else if (sub_format == kFormatFloat) format.kind = WavSampleKind::Float;
      else return unsupported();
      return format;
    }
    default: return unsupported();
  }
}

Result<WavFormat> read_fmt_chunk(ByteSource& source, std::uint32_t length) {
  std::array<std::uint8_t, 40> head{};
  // At most 40 bytes are kept and the rest is skipped, pad byte included, so the source stands on
  // the next chunk before the fields are judged. A length of 41 keeps 40 and skips 2; a length of
  // 18 leaves the tail of head zero, and parse_fmt uses the true length to decide which fields
  // count.
  const std::size_t kept = std::min<std::size_t>(length, head.size());
  ZEMBREL_TRY(read_exact(source, std::span(head).first(kept)));
  ZEMBREL_TRY(skip_exact(source, padded(length) - kept));
  return parse_fmt(head, length);
}

// Counts samples over all channels and demands whole frames: 1000 bytes of 2-byte samples are 500
// samples, fine for 2 channels but refused for 3. Whether the source really holds that many bytes
// is left to check_data.
Result<void> check_data_length(WavFormat& format, std::uint64_t length) {
  if (length % format.bytes_per_sample != 0) return ill_formed("data chunk length is not a multiple of sample size");
  format.sample_count = length / format.bytes_per_sample;
  format.declared_sample_count = format.sample_count;
  if (format.sample_count % format.channels != 0) return ill_formed("invalid data chunk length");
  return Ok{};
}

// The 64-bit data size of an RF64 file, from the "ds64" chunk that must come first.
Result<std::uint64_t> read_ds64(ByteSource& source) {
  std::array<std::uint8_t, 8 + 24> head{};
  ZEMBREL_TRY(read_exact(source, std::span(head).first(8)));
  if (std::memcmp(head.data(), "ds64", 4) != 0) return ill_formed("no ds64 chunk found");
  const std::uint32_t length = le32(head.data() + 4);
  // The minimum also keeps the skip below from going negative, since 24 bytes of the body are read
  // before the rest is skipped.
  if (length < kDs64MinLength) return ill_formed("invalid ds64 chunk size");
  ZEMBREL_TRY(read_exact(source, std::span(head).subspan(8)));
  ZEMBREL_TRY(skip_exact(source, padded(length) - 24));
  // Offset 16 is the 8-byte chunk header plus the 64-bit riff size that precedes the data size.
  return le64(head.data() + 16);
}

// Recorders that write past 4 GiB wrap the data size modulo 2^32 or leave it at 0 or
// 0xFFFFFFFF: when the file holds more than that, the samples run to its end. A smaller
// excess after a real size is the chunks that follow the data.
bool runs_to_end(std::uint32_t length, std::uint64_t remaining) {
  // Leaving here when nothing lies beyond the declared data also keeps the unsigned subtraction
  // below from wrapping. With 1000 declared and 1200 remaining, the 200 extra bytes count as later
  // chunks; an excess of 2^32 or more means the size has wrapped.
  if (remaining <= padded(length)) return false;
  return length == 0 || length == kUnknownLength || remaining - padded(length) >= kWrap;
}

// Whether `bytes` open a chunk (printable identifier, length within `remaining`).
bool is_chunk_header(std::span<const std::uint8_t, 8> bytes, std::uint64_t remaining) {
  for (std::size_t i = 0; i < 4; ++i)
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
  // `remaining` includes these 8 header bytes. A body of 5 bytes is padded to 6 and so needs 14.
  return 8 + padded(le32(bytes.data() + 4)) <= remaining;
}

// Bytes read ahead, handed out again before the rest of the source.
class ReadAheadSource final : public ByteSource {
 public:
  // The bytes are copied, so the caller's buffer may go away once the object is built.
  ReadAheadSource(std::unique_ptr<ByteSource> inner, std::span<const std::uint8_t> ahead)
      : inner_(std::move(inner)), ahead_(ahead.begin(), ahead.end()) {}
  std::uint64_t remaining() const noexcept override { return ahead_.size() - offset_ + inner_->remaining(); }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t first = std::min(out.size(), ahead_.size() - offset_);
    std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(offset_), first, out.begin());
    offset_ += first;
    // A request met from the kept bytes alone never touches the inner source; a longer one is
    // completed from it, so the seam doesn't show up as a short read.
    if (first == out.size()) return first;
    ZEMBREL_ASSIGN(const std::size_t rest, inner_->read(out.subspan(first)));
    return first + rest;
  }
  Result<std::uint64_t> skip(std::uint64_t count) override {
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(count, ahead_.size() - offset_));
    offset_ += first;
    if (first == count) return count;
    ZEMBREL_ASSIGN(const std::uint64_t rest, inner_->skip(count - first));
    return first + rest;
  }

 private:
  std::unique_ptr<ByteSource> inner_;
  std::vector<std::uint8_t> ahead_;
  std::size_t offset_ = 0;
};

// The header of `source`; a data size of 0 followed by what looks like a chunk stays an
// empty recording, and the bytes looked at are put back.
Result<WavFormat> read_header(std::unique_ptr<ByteSource>& source) {
  ZEMBREL_ASSIGN(WavFormat format, read_wav_header(*source));
  // Only a declared count of 0 is ambiguous between an empty recording and an unknown length. With
  // fewer than 8 bytes left no chunk header fits, so the samples still run to the end.
  if (!format.read_to_end || format.declared_sample_count != 0 || source->remaining() < 8) return format;
  std::array<std::uint8_t, 8> ahead{};
  ZEMBREL_TRY(read_exact(*source, ahead));
  // The 8 bytes just read are gone from the source's count, so they are added back for the test.
  if (is_chunk_header(ahead, source->remaining() + 8)) {
    format.sample_count = 0;
    format.read_to_end = false;
  }
  // The source is wrapped whichever way the test went: if the bytes are samples, they are the
  // first ones, and sample_count already includes them.
  source = std::make_unique<ReadAheadSource>(std::move(source), ahead);
  return format;
}

enum class Codec : std::uint8_t { U8, S16, S24, S24In32, S32, F32, Unsupported, TooWide };

// Container bytes and valid bits are joined into one number to switch on, so 424 is 24 bits in 4
// bytes. A pair such as 3 bytes with 20 valid bits gives 320 and is Unsupported.
Codec codec_of(const WavFormat& f) {
  if (f.bytes_per_sample > 4) return Codec::TooWide;
  if (f.kind == WavSampleKind::Float) return f.bytes_per_sample == 4 && f.bits_per_sample == 32 ? Codec::F32 : Codec::Unsupported;
  switch (f.bytes_per_sample * 100 + f.bits_per_sample) {
    case 108: return Codec::U8;
    case 216: return Codec::S16;
    case 324: return Codec::S24;
    case 424: return Codec::S24In32;
    case 432: return Codec::S32;
    default: return Codec::Unsupported;
  }
}

// The left shift puts bit 23 in the sign position and the arithmetic right shift spreads it back:
// 0x800000 becomes -8388608. The top byte of `v` is dropped on the way.
std::int32_t sign_extend_24(std::uint32_t v) { return static_cast<std::int32_t>(v << 8) >> 8; }

// Converts whole samples of `bytes` into `out` (bytes.size() / bytes_per_sample of them).
void convert(Codec codec, const std::uint8_t* p, std::size_t count, float* out) {
  // Unsupported and TooWide write nothing and leave `out` as it was, so check_data has to refuse
  // them before this is called.
  switch (codec) {
    case Codec::U8:
      // 8-bit samples are unsigned with silence at 128: 0 gives -1.0, 128 gives 0.0 and 255 gives
      // 0.9921875.
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(static_cast<int>(p[i]) - 128) / 128.0f;
      break;
    case Codec::S16:
      // The cast to a signed 16-bit value brings back the sign: 0x8000 is -32768 and gives -1.0,
      // while the largest value stays just below 1.0.
      for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(le16(p + 2 * i))) / 32768.0f;
      break;
    case Codec::S24:
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = p + 3 * i;
        const std::uint32_t v = s[0] | (s[1] << 8) | (static_cast<std::uint32_t>(s[2]) << 16);
        out[i] = static_cast<float>(sign_extend_24(v)) / 8388608.0f;
      }
      break;
    case Codec::S24In32:
      // The lowest three bytes of each container hold the sample.
      for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(sign_extend_24(le32(p + 4 * i) & 0xFFFFFFu)) / 8388608.0f;
      break;
    case Codec::S32:
      // A float can't hold all 32 bits, so values near the top round up: 2147483647 gives exactly
      // 1.0.
      for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(static_cast<std::int32_t>(le32(p + 4 * i))) / 2147483648.0f;
      break;
    case Codec::F32:
      // The bits are taken over unchanged, so values beyond 1.0 and NaN pass through without
      // scaling or clamping.
      for (std::size_t i = 0; i < count; ++i) out[i] = std::bit_cast<float>(le32(p + 4 * i));
      break;
    case Codec::Unsupported:
    case Codec::TooWide: break;
  }
}

}  // namespace

// On success the source stands on the first byte of sample data. The tag is read and tested before
// the next 8 bytes, so a short file without a RIFF tag is reported as such; the riff size itself
// is not used.
Result<WavFormat> read_wav_header(ByteSource& source) {
  std::array<std::uint8_t, 12> riff{};
  ZEMBREL_TRY(read_exact(source, std::span(riff).first(4)));
  const bool rf64 = std::memcmp(riff.data(), "RF64", 4) == 0;
  if (!rf64 && std::memcmp(riff.data(), "RIFF", 4) != 0) return ill_formed("no RIFF tag found");
  ZEMBREL_TRY(read_exact(source, std::span(riff).subspan(4, 8)));
  if (std::memcmp(riff.data() + 8, "WAVE", 4) != 0) return ill_formed("no WAVE tag found");
  std::optional<std::uint64_t> ds64_data_length;
  if (rf64) {
    ZEMBREL_ASSIGN(ds64_data_length, read_ds64(source));
  }

  std::optional<WavFormat> format;
  // The loop ends at the first data chunk or on an error. A file that runs out before its data
  // chunk fails with the short-read text, from the header read or the skip.
  for (;;) {
    std::array<std::uint8_t, 8> header{};
    ZEMBREL_TRY(read_exact(source, header));
    const std::uint32_t length = le32(header.data() + 4);
    if (std::memcmp(header.data(), "fmt ", 4) == 0) {
      ZEMBREL_ASSIGN(format, read_fmt_chunk(source, length));
    } else if (std::memcmp(header.data(), "data", 4) == 0) {
      if (!format) return ill_formed("missing fmt chunk");
      if (rf64) {
        // An RF64 file uses the 64-bit size only where the 32-bit field holds the unknown-length
        // mark; any other value there is taken as it is.
        ZEMBREL_TRY(check_data_length(*format, length == kUnknownLength ? *ds64_data_length : length));
      } else if (runs_to_end(length, source.remaining())) {
        const std::uint64_t frame_bytes = std::uint64_t{format->bytes_per_sample} * format->channels;
        format->declared_sample_count = length / format->bytes_per_sample;
        // Divides by the frame size first so that only whole frames count: 10 remaining bytes of
        // 2-channel 16-bit audio are 2 frames, or 4 samples, and the last 2 bytes are left out.
        format->sample_count = source.remaining() / frame_bytes * format->channels;
        format->read_to_end = true;
      } else {
        ZEMBREL_TRY(check_data_length(*format, length));
      }
      return *format;
    } else {
      // "fact", "LIST" and every other chunk: skipped whole, pad byte included.
      ZEMBREL_TRY(skip_exact(source, padded(length)));
    }
  }
}

Result<WavFormat> WavReader::probe(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) return decode_error(source.error().message());
  // Held as the base type because read_header may replace the source with a ReadAheadSource.
  std::unique_ptr<ByteSource> opened = std::move(*source);
  return read_header(opened);
}

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) return decode_error(source.error().message());
  ZEMBREL_ASSIGN(WavReader reader, from_source(std::move(*source)));
  const WavFormat& format = reader.format();
  // The declared count was kept apart from the count to be read so that this warning can show
  // both. probe, from_bytes and from_source don't give it.
  if (format.read_to_end) {
    ZEMBREL_WARN(kTarget,
                 log_message("WAV file '" + path.string() + "' declares " +
                             std::to_string(format.declared_sample_count) + " samples in its data chunk; read " +
                             std::to_string(format.sample_count) + " samples to the end of the file"),
                 log_field("path", path.string()), log_field("declared_samples", format.declared_sample_count),
                 log_field("read_samples", format.sample_count));
  }
  return reader;
}

Result<WavReader> WavReader::from_bytes(std::span<const std::uint8_t> bytes) {
  return from_source(std::make_unique<SpanSource>(bytes));
}

Result<WavReader> WavReader::from_source(std::unique_ptr<ByteSource> source) {
  // The source is moved into the reader only after this call, which may have swapped it for one
  // that gives back the bytes looked at.
  ZEMBREL_ASSIGN(const WavFormat format, read_header(source));
  return WavReader(std::move(source), format);
}

Result<void> WavReader::check_data(Texts texts) const {
  // An empty recording passes before its format is looked at, so it reads as empty even if its
  // samples could not be converted.
  if (samples_left_ == 0) return Ok{};
  const Codec codec = codec_of(format_);
  if (codec == Codec::TooWide) return decode_error("The sample has more bits than the destination type.");
  if (codec == Codec::Unsupported) return unsupported();
  // Compares whole samples: 7 remaining bytes hold 3 samples of 2 bytes, so 4 are refused before
  // any is read.
  if (samples_left_ > source_->remaining() / format_.bytes_per_sample)
    return decode_error(texts == Texts::BlockRead ? "WAV data read: failed to fill whole buffer" : kWavShortReadText);
  return Ok{};
}

// `count` is in samples over all channels, not frames; a count that is not a multiple of the
// channels leaves the reader in the middle of a frame.
Result<void> WavReader::skip_samples(std::uint64_t count) {
  if (count > samples_left_) return decode_error(kWavShortReadText);
  ZEMBREL_TRY(skip_exact(*source_, count * format_.bytes_per_sample));
  samples_left_ -= count;
  return Ok{};
}

namespace {

// A read of `wanted` bytes that came back with `n`, worded by `texts`.
Result<void> filled(const Result<std::size_t>& n, std::size_t wanted, WavReader::Texts texts) {
  const bool block = texts == WavReader::Texts::BlockRead;
  if (!n) return decode_error(block ? "WAV data read: " + n.error().message() : n.error().message());
  if (*n != wanted) return decode_error(block ? "WAV data read: failed to fill whole buffer" : kWavShortReadText);
  return Ok{};
}

}  // namespace

// Moves the source but leaves samples_left_ alone; callers lower it themselves once their bytes
// are in.
Result<void> WavReader::read_bytes(std::span<std::uint8_t> bytes, Texts texts) {
  return filled(source_->read(bytes), bytes.size(), texts);
}

Result<void> WavReader::read_samples(std::span<float> out, Texts texts) {
  if (out.empty()) return Ok{};
  if (out.size() > samples_left_) return decode_error(kWavShortReadText);
  ZEMBREL_TRY(check_data(texts));
  const Codec codec = codec_of(format_);
  const std::size_t width = format_.bytes_per_sample;
  // check_data has limited the width to 1 to 4 bytes, so 2-byte samples are read at most 131072 at
  // a time. A smaller request gets a smaller buffer.
  const std::size_t chunk = std::min(out.size(), kConvertChunkBytes / width);
  const auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(chunk * width);
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t count = std::min(out.size() - done, chunk);
    ZEMBREL_TRY(read_bytes(std::span(bytes.get(), count * width), texts));
    convert(codec, bytes.get(), count, out.data() + done);
    done += count;
  }
  // Lowered once, after the whole request. If a read fails midway the source has moved but this
  // count has not, so reading can't be resumed from there.
  samples_left_ -= out.size();
  return Ok{};
}

Result<void> WavReader::read_all(Texts texts, const std::function<void(std::span<const float>)>& sink) {
  if (samples_left_ == 0) return Ok{};
  ZEMBREL_TRY(check_data(texts));
  const Codec codec = codec_of(format_);
  const std::size_t width = format_.bytes_per_sample;
  // Rounds the piece down to whole frames but never below one frame, so channels are not split
  // between two calls of the sink. `chunk` is then as many whole pieces as fit in the read buffer,
  // at least one.
  const std::size_t piece = std::max<std::size_t>(1, kWavPieceSamples / format_.channels) * format_.channels;
  const std::size_t chunk = std::max<std::size_t>(1, kConvertChunkBytes / (piece * width)) * piece;
  const auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::min<std::uint64_t>(chunk, samples_left_) * width);
  const auto floats = std::make_unique_for_overwrite<float[]>(std::min<std::uint64_t>(piece, samples_left_));
  while (samples_left_ > 0) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(samples_left_, chunk));
    ZEMBREL_TRY(interrupt::check());
    ZEMBREL_TRY(read_bytes(std::span(bytes.get(), count * width), texts));
    // Whole frames per piece: the declared count is a multiple of the channels.
    for (std::size_t done = 0; done < count; done += piece) {
      const std::size_t n = std::min(piece, count - done);
      // The same float buffer is refilled for each piece, so the sink must use or copy the span
      // before it returns.
      convert(codec, bytes.get() + done * width, n, floats.get());
      sink(std::span<const float>(floats.get(), n));
    }
    samples_left_ -= count;
  }
  return Ok{};
}

// The sink may run on several threads at once and in any order; its first argument is the piece's
// sample index, counted from the first unread sample. Pieces start at multiples of channels times
// `align`.
Result<void> WavReader::read_all_spread(Texts texts, std::size_t align, const ParallelFor& parallel,
                                       const std::function<void(std::uint64_t, std::span<const float>)>& sink) {
  if (samples_left_ == 0) return Ok{};
  ZEMBREL_TRY(check_data(texts));
  const Codec codec = codec_of(format_);
  const std::size_t width = format_.bytes_per_sample;
  const std::size_t frame = std::size_t{format_.channels} * std::max<std::size_t>(align, 1);
  const std::size_t piece = std::max<std::size_t>(1, kWavPieceSamples / frame) * frame;
  const std::size_t stretch = piece * kSpreadPieces;
  const std::uint64_t total = samples_left_;
  // Rounded up so that a shorter last stretch gets its own item: 10 samples in stretches of 4 make
  // 3 items.
  const auto count = static_cast<std::size_t>((total + stretch - 1) / stretch);
  // A file or memory is read at each stretch's place side by side; any other source in file
  // order under the lock, each piece of work converting the stretch it read.
  const bool at_place = source_->reads_at();
  std::mutex lock;
  std::uint64_t next = 0;
  std::optional<std::pair<std::size_t, Error>> failure;
  // Call this with the lock held. Keeping the failure of the lowest item makes the reported error
  // independent of which thread failed first when reading at place.
  const auto fail = [&](std::size_t item, Error error) {
    if (!failure || item < failure->first) failure.emplace(item, std::move(error));
  };
  const auto read_and_convert = [&](std::size_t item) {
    const auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(stretch * width);
    std::uint64_t first = item * std::uint64_t{stretch};
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stretch, total - std::min(first, total)));
    if (at_place) {
      // `first` starts at 0 for the first unread sample, so offsets count from the source's
      // present position, which must stay put until all items are done.
      Result<void> read = filled(source_->read_at(first * width, std::span(bytes.get(), n * width)), n * width, texts);
      if (!read) {
        std::lock_guard held(lock);
        return fail(item, std::move(read).error());
      }
    } else {
      std::lock_guard held(lock);
      // Here the item number doesn't decide the stretch: whoever gets the lock takes the next one
      // in file order. After a failure the others stop, since the position is no longer known to
      // be right.
      if (failure || next >= total) return;
      first = next;
      n = static_cast<std::size_t>(std::min<std::uint64_t>(stretch, total - next));
      if (Result<void> read = read_bytes(std::span(bytes.get(), n * width), texts); !read)
        return fail(item, std::move(read).error());
      next += n;
    }
    // The lock has been released by now, so conversion and the sink run side by side in both
    // modes.
    const auto floats = std::make_unique_for_overwrite<float[]>(piece);
    for (std::size_t done = 0; done < n; done += piece) {
      const std::size_t m = std::min(piece, n - done);
      convert(codec, bytes.get() + done * width, m, floats.get());
      sink(first + done, std::span<const float>(floats.get(), m));
    }
  };
  // An exception (an allocation that failed) reaches the caller as on one thread.
  std::vector<std::exception_ptr> thrown(count);
  // Exceptions are caught within the item, so none crosses `parallel`. Each item writes only its
  // own slot of `thrown`, which therefore needs no lock.
  parallel(count, [&](std::size_t item) {
    // An interrupted item just returns without reading; the check after the loop turns the
    // interrupt into an error for the caller.
    if (!interrupt::check()) return;
    try {
      read_and_convert(item);
    } catch (...) {
      thrown[item] = std::current_exception();
    }
  });
  // Exceptions go before read failures, the lowest item first.
  for (const std::exception_ptr& exception : thrown)
    if (exception) std::rethrow_exception(exception);
  if (failure) return std::move(failure->second);
  ZEMBREL_TRY(interrupt::check());
  // Reading at place is followed by one skip over all the samples, so the source ends where
  // reading in order would have left it.
  if (at_place) ZEMBREL_TRY(skip_exact(*source_, total * width));
  samples_left_ = 0;
  return Ok{};
}

}  // namespace zembrel
