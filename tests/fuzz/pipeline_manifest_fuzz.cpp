// A "pipeline.toml" through the whole reading and validation.
#include "fuzz_support.h"
#include "zembrel/types/pipeline_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zembrel::fuzz::load_written("pipeline.toml", data, size, zembrel::load_pipeline_manifest);
}
