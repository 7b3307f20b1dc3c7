/*
 * Checks that the PNG decoder passes over metadata chunks and refuses data whose chunk lengths
 * claim far more than is there. The helpers build chunks by hand and splice them into an encoded
 * image just after its header. The decoded pixels must then equal the source, and broken input
 * must come back as an ImageDecode error.
 */
#include "zembrel/core/png_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/image_fixtures.h"

namespace zembrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t crc32(const Bytes& bytes, std::size_t from, std::size_t to) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = from; i < to; ++i) {
    crc ^= bytes[i];
    // One step of the reflected CRC-32 for each bit. The subtraction yields all ones when the low
    // bit is set and zero otherwise, so the polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void set_be32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A chunk with its CRC; `declared` replaces the length field when given.
Bytes chunk(const std::string& type, const std::string& data, std::uint32_t declared = 0) {
  Bytes out(12 + data.size());
  // Zero means the real size is used, so a false length of zero cannot be requested.
  set_be32(out, 0, declared != 0 ? declared : static_cast<std::uint32_t>(data.size()));
  std::copy(type.begin(), type.end(), out.begin() + 4);
  std::copy(data.begin(), data.end(), out.begin() + 8);
  // The CRC covers the type and the data but not the length field, so it stays valid even when the
  // declared length is false.
  set_be32(out, 8 + data.size(), crc32(out, 4, 8 + data.size()));
  return out;
}

// The chunks inserted just after IHDR (signature 8 bytes, IHDR 25).
Bytes with_chunks_after_header(const Bytes& png, const std::vector<Bytes>& chunks) {
  Bytes out(png.begin(), png.begin() + 33);
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

TEST(PngMetadata, ChunksThatCannotChangeThePixelsAreSkippedUnread) {
  const RgbImage source = testing::solid_image(7, 5, 30, 60, 90);
  const Bytes png = testing::encode_png(source);
  // Explicit lengths keep the zero bytes inside the data, where a plain literal would end early.
  const Bytes metadata = with_chunks_after_header(
      png, {chunk("gAMA", std::string("\0\0\xB1\x8F", 4)), chunk("tEXt", std::string("Title\0camera", 12)),
            chunk("zTXt", std::string("Note\0\0\x78\x9C\x03\0\0\0\0\x01", 14)), chunk("sRGB", std::string(1, '\0'))});
  auto decoded = decode_png(metadata);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->pixels, source.pixels);

  // Found by fuzzing: a text chunk whose length field claims 1.9 GB made libpng allocate
  // and clear that much before it noticed the data was missing.
  const Bytes claims_gigabytes = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x60, 0x9a, 0xb8, 0xa1, 0x00,
      0x00, 0x00, 0x11, 0x71, 0x71, 0x71, 0x51, 0x71, 0x34, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71,
      0x71, 0x71, 0x71, 0x11, 0x71, 0x73, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x7a, 0x54,
      0x58, 0x74, 0x71, 0x71, 0x8a, 0x71};
  // One byte of data under a declared length of nearly 2 GiB.
  const Bytes itxt_claims_gigabytes = with_chunks_after_header(png, {chunk("iTXt", "x", 0x7FFFFFF0u)});
  for (const Bytes& bytes : {claims_gigabytes, itxt_claims_gigabytes}) {
    auto refused = decode_png(bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ImageDecode);
    // Only the prefix is compared, because the rest of the text depends on which error is met
    // first.
    EXPECT_TRUE(refused.error().message().starts_with("Failed to decode image: PNG: ")) << refused.error().message();
  }
}

}  // namespace
}  // namespace zembrel
