// PNG bytes decoded from memory and from a stream: the two must agree on success and pixels.
#include "fuzz_support.h"
#include "zembrel/core/png_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembrel;
  const std::span<const std::uint8_t> bytes(data, size);
  fuzz::expect_same_image(decode_png(bytes), fuzz::decode_stream(bytes, decode_png_file), "memory and stream");
  return 0;
}
