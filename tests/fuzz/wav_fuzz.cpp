// WAV bytes read from memory and from a file, sample by sample and through the mono decoder:
// both readers must agree on every outcome, texts and samples alike.
#include <cstring>

#include "fuzz_support.h"
#include "zembrel/core/preprocess_audio.h"
#include "zembrel/core/wav_reader.h"

namespace {

using namespace zembrel;

Result<std::vector<float>> samples_of(Result<WavReader> reader) {
  if (!reader) return std::move(reader).error();
  return decode_wav_channels(*reader);
}

Result<std::vector<float>> mono_of(Result<WavReader> reader) {
  if (!reader) return std::move(reader).error();
  ZEMBREL_ASSIGN(DecodedAudio decoded, decode_wav_mono(*reader));
  return std::move(decoded.samples);
}

// Bit for bit: float files pass NaNs through unchanged.
void expect_same(const Result<std::vector<float>>& a, const Result<std::vector<float>>& b, std::string_view what) {
  if (a.ok() != b.ok()) fuzz::disagree(std::string(what) + ": success");
  if (!a.ok()) {
    if (a.error().message() != b.error().message()) fuzz::disagree(std::string(what) + ": error text");
    return;
  }
  if (a->size() != b->size() || (!a->empty() && std::memcmp(a->data(), b->data(), a->size() * sizeof(float)) != 0))
    fuzz::disagree(std::string(what) + ": samples");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto path = fuzz::write_input("input.wav", bytes);
  expect_same(samples_of(WavReader::from_bytes(bytes)), samples_of(WavReader::open(path)), "channels");
  expect_same(mono_of(WavReader::from_bytes(bytes)), mono_of(WavReader::open(path)), "mono");
  return 0;
}
