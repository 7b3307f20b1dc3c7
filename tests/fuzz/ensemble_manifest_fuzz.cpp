// An "ensemble.toml" through the whole reading and validation.
#include "fuzz_support.h"
#include "zembrel/types/audio_ensemble.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zembrel::fuzz::load_written("ensemble.toml", data, size, zembrel::load_audio_ensemble_manifest);
}
