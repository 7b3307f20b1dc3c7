// The native log-mel front end timed alone: decode, resample to the model rate, one log-mel
// spectrogram of the whole recording. Prints the median wall time and the frame count.
//   bench_audio_frontend FILE SAMPLE_RATE N_FFT HOP N_MELS FMIN FMAX TOP_DB REPEATS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zembrel/core/mel_spectrogram.h"

int main(int argc, char** argv) {
  using namespace zembrel;
  if (argc != 10) {
    std::fprintf(stderr, "usage: %s FILE SAMPLE_RATE N_FFT HOP N_MELS FMIN FMAX TOP_DB REPEATS\n", argv[0]);
    return 2;
  }
  const auto u32 = [&](int i) { return static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)); };
  const auto f32 = [&](int i) { return std::strtof(argv[i], nullptr); };
  const AudioPreprocessConfig config{u32(2), u32(3), u32(4), u32(5), f32(6), f32(7), f32(8), false};
  const AudioInput input{AudioInput::Path{argv[1]}};
  std::vector<double> times;
  std::size_t frames = 0;
  for (std::uint32_t r = 0; r < u32(9); ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = load_audio(input, config);
    if (!loaded) return std::fprintf(stderr, "%s\n", loaded.error().message().c_str()), 1;
    auto bank = MelFilterbank::create(config);
    if (!bank) return std::fprintf(stderr, "%s\n", bank.error().message().c_str()), 1;
    auto mel = mel_spectrogram(loaded->samples, loaded->original_sample_rate, config, *bank);
    if (!mel) return std::fprintf(stderr, "%s\n", mel.error().message().c_str()), 1;
    frames = mel->n_frames;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.3f %zu\n", times[times.size() / 2], frames);
  return 0;
}
