// JPEG bytes through the three decoding paths: whole image from memory, whole image from a
// stream, and rows handed to a sink. They must agree on success and on every pixel.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zembrel/core/jpeg_decode.h"

namespace {

using namespace zembrel;

// Arithmetic coding turns a few hundred bytes into a valid image of any size up to the
// pixel limit; such inputs are sound but slow three times over, so those beyond 2 Mpixel are
// skipped (the size limits have unit tests of their own).
constexpr std::uint64_t kMaxFuzzPixels = std::uint64_t{2} << 20;

class CollectRows final : public RgbRowSink {
 public:
  Result<void> begin(std::uint32_t width, std::uint32_t height) override {
    if (std::uint64_t{width} * height > kMaxFuzzPixels) {
      too_large = true;
      return Error::of(ErrorKind::ImageDecode, "skipped");
    }
    image.width = width;
    image.height = height;
    return Ok{};
  }
  Result<void> row(const std::uint8_t* pixels) override {
    image.pixels.insert(image.pixels.end(), pixels, pixels + image.row_bytes());
    return Ok{};
  }
  RgbImage image;
  bool too_large = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  CollectRows sink;
  Result<void> rows = decode_jpeg_rows(bytes, sink);
  if (sink.too_large) return 0;
  Result<RgbImage> from_rows = rows ? Result<RgbImage>(std::move(sink.image)) : Result<RgbImage>(rows.error());
  Result<RgbImage> from_memory = decode_jpeg(bytes);
  fuzz::expect_same_image(from_memory, from_rows, "memory and rows");
  fuzz::expect_same_image(from_memory, fuzz::decode_stream(bytes, decode_jpeg_file), "memory and stream");
  return 0;
}
