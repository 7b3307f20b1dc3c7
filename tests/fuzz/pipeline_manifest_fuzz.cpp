// A "pipeline.toml" through the whole reading and validation.
#include "fuzz_support.h"
#include "zembrel/types/pipeline_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembrel;
  const auto path = fuzz::write_input("pipeline.toml", std::span(data, size));
  (void)load_pipeline_manifest(path);
  return 0;
}
