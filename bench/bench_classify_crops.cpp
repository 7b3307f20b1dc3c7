// Crops of one image classified in stacked runs against one run per crop.
// Built only with -DZEMBREL_BUILD_BENCH=ON; bench_classify_crops.py writes the model and runs it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zembrel/cpu/classify.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sizes and pixels follow from the crop index alone, so each run of the benchmark classifies the
// same input. Widths stay within 48 to 111 and heights within 40 to 103: crop 1 is 55 x 53, and
// crop 10 wraps round to 54 x 42.
std::vector<zembrel::ImageInput> make_crops(std::uint32_t count) {
  std::vector<zembrel::ImageInput> crops;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t width = 48 + (i * 7) % 64, height = 40 + (i * 13) % 64;
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3);
    // The remainder keeps every value within 0 to 250, so the cast to a byte loses nothing; the
    // index term shifts the pattern from crop to crop.
    for (std::size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<std::uint8_t>((p * 31 + i * 17) % 251);
    crops.push_back(zembrel::ImageInput{zembrel::ImageInput::Raw{std::move(pixels), width, height, width * 3,
                                                                 zembrel::PixelFormat::Rgb}});
  }
  return crops;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL_DIR MODEL_ID [CROPS] [REPEATS]\n", argv[0]);
    return 2;
  }
  const std::uint32_t crop_count = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 32;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 20;
  auto engine = zembrel::Engine::create(zembrel::EngineConfig::make(zembrel::Device::cpu(), argv[1]));
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().message().c_str());
    return 1;
  }
  auto handle = (*engine)->get_or_load_model(argv[2]);
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().message().c_str());
    return 1;
  }
  const std::vector<zembrel::ImageInput> crops = make_crops(crop_count);
  std::printf("%u crops, %d repeats\n", crop_count, repeats);
  std::printf("%-12s %14s %14s\n", "batch_size", "ms per pass", "ms per crop");
  // Size 1 is the baseline of one run per crop. With the default 32 crops, 64 is more than the
  // crops can fill.
  for (std::uint32_t batch_size : {1u, 4u, 8u, 16u, 32u, 64u}) {
    // One warm-up pass so that the runtime's first-run allocations are not timed.
    if (!zembrel::classify::classify_batch(*handle, crops, 1, batch_size)) return 1;
    const auto start = Clock::now();
    for (int r = 0; r < repeats; ++r) {
      auto outcomes = zembrel::classify::classify_batch(*handle, crops, 1, batch_size);
      if (!outcomes) {
        std::fprintf(stderr, "%s\n", outcomes.error().message().c_str());
        return 1;
      }
      // A call that succeeds can still hold a failed crop, and a pass with failures would not be
      // comparable, so the first one ends the benchmark.
      for (const auto& outcome : *outcomes)
        if (!outcome) {
          std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
          return 1;
        }
    }
    // The mean over the repeats, not a median: 480 ms for 20 repeats of 32 crops prints 24.000 per
    // pass and 0.7500 per crop.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / repeats;
    std::printf("%-12u %14.3f %14.4f\n", batch_size, ms, ms / crop_count);
  }
  return 0;
}
