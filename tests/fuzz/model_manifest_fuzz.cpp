// A "manifest.toml" through the whole reading and validation.
#include "fuzz_support.h"
#include "zembrel/types/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembrel;
  const auto path = fuzz::write_input("manifest.toml", std::span(data, size));
  (void)load_manifest(path);
  return 0;
}
