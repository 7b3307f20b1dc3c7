// An engine over the audio test models, recordings made of tones and silence, and segments
// and ranges of a given span and score.
#pragma once

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <vector>

#include "support/test_models.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/types/manifest_preprocess.h"
#include "zembrel/types/types.h"

namespace zembrel::testing {

// A valid PCEN front end at 16 kHz, whose clip and crop a test may then change.
inline PcenSpectrogramConfig pcen_config_16k() {
  PcenSpectrogramConfig c;
  c.sample_rate = 16000;
  c.n_fft = 512;
  c.hop_length = 320;
  c.fmin = 500.0f;
  c.fmax = 8000.0f;
  c.spec_height = 32;
  c.resize_factor = 0.5f;
  c.frame_rate_hz = 25.0f;
  c.model_time_frames = 25;
  c.pcen_smoothing_constant = 0.025;
  c.pcen_gain = 0.98;
  c.pcen_bias = 2.0;
  c.pcen_power = 0.5;
  c.pcen_eps = 1e-6;
  c.pcen_input_scale = 1.0;
  c.max_input_duration_s = 60.0f;
  return c;
}

inline std::filesystem::path audio_models() { return test_models("audio_models"); }

inline std::unique_ptr<Engine> make_audio_engine() { return make_test_engine(audio_models()); }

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

// A segment or range from start_s to end_s with `confidence`, nothing else set.
template <class Timed>
Timed timed(float start_s, float end_s, float confidence) {
  Timed t;
  t.start_time_s = start_s;
  t.end_time_s = end_s;
  t.confidence = confidence;
  return t;
}
inline AudioSegment segment(float start_s, float end_s, float confidence) {
  return timed<AudioSegment>(start_s, end_s, confidence);
}
inline AudioRange range(float start_s, float end_s, float confidence) {
  return timed<AudioRange>(start_s, end_s, confidence);
}

inline AudioInput samples_input(std::vector<float> samples, std::uint32_t rate) {
  return AudioInput{AudioInput::Samples{std::move(samples), rate}};
}

}  // namespace zembrel::testing
