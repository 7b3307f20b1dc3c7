// JPEG bytes through the three decoding paths: whole image from memory, whole image from a
// stream, and rows handed to a sink. They must agree on success and on every pixel.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zembrel/core/jpeg_decode.h"

namespace {

using namespace zembrel;

class CollectRows final : public RgbRowSink {
 public:
  Result<void> begin(std::uint32_t width, std::uint32_t height) override {
    image.width = width;
    image.height = height;
    return Ok{};
  }
  Result<void> row(const std::uint8_t* pixels) override {
    image.pixels.insert(image.pixels.end(), pixels, pixels + image.row_bytes());
    return Ok{};
  }
  RgbImage image;
};

void expect_same(const Result<RgbImage>& a, const Result<RgbImage>& b, const char* what) {
  if (a.ok() != b.ok()) fuzz::disagree(std::string(what) + ": success");
  if (!a.ok()) return;
  if (a->width != b->width || a->height != b->height || a->pixels != b->pixels) fuzz::disagree(std::string(what) + ": pixels");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Result<RgbImage> from_memory = decode_jpeg(bytes);

  std::FILE* stream = fuzz::open_memory_stream(bytes);
  if (stream == nullptr) return 0;
  Result<RgbImage> from_stream = decode_jpeg_file(stream);
  std::fclose(stream);
  expect_same(from_memory, from_stream, "memory and stream");

  CollectRows sink;
  Result<void> rows = decode_jpeg_rows(bytes, sink);
  Result<RgbImage> from_rows = rows ? Result<RgbImage>(std::move(sink.image)) : Result<RgbImage>(rows.error());
  expect_same(from_memory, from_rows, "memory and rows");
  return 0;
}
