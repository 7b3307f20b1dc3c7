// An engine over the audio test models, and recordings made of tones and silence.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "zembrel/cpu/engine.h"
#include "zembrel/types/types.h"

namespace zembrel::testing {

inline std::filesystem::path audio_models() {
  const char* dir = std::getenv("ZEMBREL_TEST_MODELS");
  return std::filesystem::path(dir ? dir : "models") / "audio_models";
}

inline std::unique_ptr<Engine> make_audio_engine() {
  auto engine = Engine::create(EngineConfig::make(Device::cpu(), audio_models(), 1, 1));
  EXPECT_TRUE(engine) << engine.error().message();
  return engine ? std::move(*engine) : nullptr;
}

// `seconds` of silence at `rate` with a sine of `hz` and `amplitude` from `from_s` to `to_s`.
inline std::vector<float> tone_burst(double seconds, std::uint32_t rate, double from_s, double to_s, double hz = 1000.0,
                                     double amplitude = 0.5) {
  std::vector<float> x(static_cast<std::size_t>(std::llround(seconds * rate)), 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    if (t >= from_s && t < to_s) x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * t));
  }
  return x;
}

inline AudioInput samples_input(std::vector<float> samples, std::uint32_t rate) {
  return AudioInput{AudioInput::Samples{std::move(samples), rate}};
}

}  // namespace zembrel::testing
