// Long steps of one recording's work stop with Interrupted once their call was asked to stop
// (Ctrl-C), and give their result as before without an interruption scope.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixtures.h"
#include "zembrel/core/image_encode.h"
#include "zembrel/core/preprocess_pcen.h"
#include "zembrel/core/viz_audio.h"
#include "zembrel/types/interrupt.h"

namespace zembrel {
namespace {

bool always_pending() noexcept { return true; }

// A scope on this thread whose probe has already said stop.
struct StoppedScope {
  StoppedScope() {
    interrupt::install(&always_pending);
    // The probe is asked at most every 20 ms.
    while (interrupt::check()) std::this_thread::yield();
  }
  ~StoppedScope() { interrupt::install(nullptr); }
  interrupt::Scope scope;
};

RgbaImage grey_picture(std::uint32_t width, std::uint32_t height) {
  return RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 128)};
}

// The step's outcome without its value.
template <class T>
Result<void> outcome(Result<T> result) {
  if (!result) return std::move(result).error();
  return Ok{};
}

struct Collect final : viz::AudioLayerSink {
  std::size_t layers = 0;
  Result<void> layer(std::string_view, const RgbaImage&) override {
    ++layers;
    return Ok{};
  }
};

struct Step {
  std::string name;
  std::function<Result<void>()> run;
};

TEST(InterruptedSteps, EachLongStepStopsOnceAskedAndRunsWithoutAScope) {
  const std::vector<float> high_rate(std::size_t{1} << 21, 0.25f);  // 11 s at 192 kHz
  const std::vector<float> spectrogram(64 * 100, 1.0f);
  const std::vector<Step> steps = {
      {"PNG rows", [] { return outcome(encode_png(grey_picture(64, 64))); }},
      {"polyphase taps",
       [&] {
         auto resampler = PolyphaseResampler::create(192000, 16000);
         if (!resampler) return Result<void>(resampler.error());
         return outcome(resampler->apply(high_rate));
       }},
      {"PCEN rows", [&] { return outcome(apply_pcen(spectrogram, 64, 100, testing::pcen_config_16k())); }},
      {"audio layers",
       [] {
         Collect sink;
         return viz::render_audio_layers(grey_picture(40, 8), {}, std::nullopt, viz::AudioLayerOpts{1.0f, 0.5f}, 4.0f,
                                         sink);
       }},
  };
  for (const Step& step : steps) {
    EXPECT_TRUE(step.run()) << step.name << ": no scope, never stopped";
    const StoppedScope stopped;
    const Result<void> stopped_outcome = step.run();
    ASSERT_FALSE(stopped_outcome) << step.name;
    EXPECT_EQ(stopped_outcome.error().kind(), ErrorKind::Interrupted) << step.name;
  }
}

}  // namespace
}  // namespace zembrel
