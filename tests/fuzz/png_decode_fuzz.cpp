// PNG bytes decoded from memory and from a stream: the two must agree on success and pixels.
#include "fuzz_support.h"
#include "zembrel/core/png_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembrel;
  const std::span<const std::uint8_t> bytes(data, size);
  Result<RgbImage> from_memory = decode_png(bytes);
  std::FILE* stream = fuzz::open_memory_stream(bytes);
  if (stream == nullptr) return 0;
  Result<RgbImage> from_stream = decode_png_file(stream);
  std::fclose(stream);
  if (from_memory.ok() != from_stream.ok()) fuzz::disagree("memory and stream: success");
  if (from_memory.ok() && (from_memory->width != from_stream->width || from_memory->height != from_stream->height ||
                           from_memory->pixels != from_stream->pixels))
    fuzz::disagree("memory and stream: pixels");
  return 0;
}
