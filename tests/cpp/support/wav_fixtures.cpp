/*
 * Turns a WavSpec into RIFF or RF64 bytes, and sample vectors into the little-endian bytes that go
 * in its data. The chunks are gathered before the outer header is written, because that header
 * states their total size. Stated lengths travel apart from the bodies, so a header can disagree
 * with what follows it.
 */
#include "support/wav_fixtures.h"

#include <algorithm>
#include <bit>
#include <fstream>

#include "support/temp_dir.h"

namespace zembrel::testing {
namespace {

// Writes the low 16 bits, low byte first: 0x1234 becomes 34 12. Higher bits are dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFFu);
  put16(out, v >> 16);
}
// Writes the length as given, without comparing it to the body, and adds no padding.
void put_chunk(std::vector<std::uint8_t>& out, const std::string& id, std::uint32_t length,
               const std::vector<std::uint8_t>& body) {
  out.insert(out.end(), id.begin(), id.end());
  put32(out, length);
  out.insert(out.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> fmt_body(const WavSpec& s) {
  // Zero asks for the derived value: 2 channels of 24 bits give an alignment of 6, and at 16000 Hz
  // 96000 bytes per second.
  const std::uint16_t align = s.block_align != 0 ? s.block_align : static_cast<std::uint16_t>(s.channels * s.bits / 8);
  const std::uint32_t per_second = s.bytes_per_second != 0 ? s.bytes_per_second : align * s.sample_rate;
  std::vector<std::uint8_t> body;
  put16(body, s.tag);
  put16(body, s.channels);
  put32(body, s.sample_rate);
  put32(body, per_second);
  put16(body, align);
  put16(body, s.bits);
  const std::uint32_t length = s.tag == 0xFFFE ? std::max<std::uint32_t>(s.fmt_length, 40) : s.fmt_length;
  // The 22 is what remains of a 40-byte body after its first 18 bytes. An extensible spec
  // therefore cannot state an extension size of 0.
  if (length >= 18) put16(body, s.tag == 0xFFFE && s.extension_size == 0 ? 22 : s.extension_size);
  if (length >= 40) {
    put16(body, s.valid_bits);
    put32(body, 0);  // channel mask
    put16(body, s.sub_format);
    const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), tail, tail + 14);
  }
  // Pads a longer stated length with zeros and cuts the fields short for one below 16, so the body
  // always has exactly the stated size.
  body.resize(length, 0);
  return body;
}

std::vector<std::uint8_t> ds64_body(const WavSpec& spec) {
  std::vector<std::uint8_t> body;
  const std::uint64_t data = spec.rf64_data_length.value_or(spec.data.size());
  for (const std::uint64_t v : {std::uint64_t{0}, data, data / std::max<std::uint16_t>(1, spec.channels)}) {
    // Low half first, which makes the pair one little-endian 64-bit value.
    put32(body, static_cast<std::uint32_t>(v));
    put32(body, static_cast<std::uint32_t>(v >> 32));
  }
  put32(body, 0);  // no table
  // Three 8-byte values and the table count fill the default 28 bytes; another ds64_length cuts or
  // zero-pads them.
  body.resize(spec.ds64_length, 0);
  return body;
}

}  // namespace

std::vector<std::uint8_t> wav_bytes(const WavSpec& spec) {
  std::vector<std::uint8_t> chunks;
  if (spec.rf64 && spec.ds64_length > 0) put_chunk(chunks, "ds64", spec.ds64_length, ds64_body(spec));
  const std::vector<std::uint8_t> fmt = fmt_body(spec);
  put_chunk(chunks, "fmt ", static_cast<std::uint32_t>(fmt.size()), fmt);
  for (const WavChunk& chunk : spec.before_data) {
    put_chunk(chunks, chunk.id, static_cast<std::uint32_t>(chunk.body.size()), chunk.body);
    // RIFF chunks start at even offsets. The pad byte is not counted in the length: a 3-byte body
    // states 3 and takes 4.
    if (chunk.body.size() % 2 == 1) chunks.push_back(0);
  }
  // In RF64 the 32-bit sizes hold this marker and the real data size stands in ds64.
  const std::uint32_t own = spec.rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(spec.data.size());
  put_chunk(chunks, "data", spec.data_length.value_or(own), spec.data);
  std::vector<std::uint8_t> out = spec.rf64 ? std::vector<std::uint8_t>{'R', 'F', '6', '4'} : std::vector<std::uint8_t>{'R', 'I', 'F', 'F'};
  // The 4 counts the "WAVE" tag. A default spec without data has 24 bytes of fmt and 8 of data
  // header, so 36 is stated in a 44-byte file.
  put32(out, spec.rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(chunks.size() + 4));
  out.insert(out.end(), {'W', 'A', 'V', 'E'});
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

std::vector<std::uint8_t> wav_header_bytes(WavSpec spec) {
  // Sizes are worked out after this, so a plain RIFF header states 0 data bytes unless data_length
  // gives another number.
  spec.data.clear();
  return wav_bytes(spec);
}

std::vector<std::uint8_t> pcm16(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t v : samples) put16(out, static_cast<std::uint16_t>(v));
  return out;
}

std::vector<std::uint8_t> pcm24(const std::vector<std::int32_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int32_t v : samples) {
    const auto u = static_cast<std::uint32_t>(v);
    // Keeps the low 24 bits, so -1 becomes FF FF FF and the top byte of a larger value is lost.
    out.insert(out.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16)});
  }
  return out;
}

std::vector<std::uint8_t> pcm32(const std::vector<std::int32_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int32_t v : samples) put32(out, static_cast<std::uint32_t>(v));
  return out;
}

std::vector<std::uint8_t> float32(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out;
  // Stores the bit pattern, not a converted number: 1.0f is 0x3F800000, written 00 00 80 3F.
  for (float v : samples) put32(out, std::bit_cast<std::uint32_t>(v));
  return out;
}

std::filesystem::path write_test_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path file = test_dir("wav") / name;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file;
}

}  // namespace zembrel::testing
