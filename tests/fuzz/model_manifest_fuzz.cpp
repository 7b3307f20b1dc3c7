// A "manifest.toml" through the whole reading and validation.
#include "fuzz_support.h"
#include "zembrel/types/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zembrel::fuzz::load_written("manifest.toml", data, size, zembrel::load_manifest);
}
