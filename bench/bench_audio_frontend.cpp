// The native log-mel front end timed alone: decode, resample to the model rate, one log-mel
// spectrogram of the whole recording. Prints the median wall time and the frame count on
// stdout, and on stderr the median time of every stage the front end logs.
// THREADS (1 when left out) is the calling thread and its workers for decoding, resampling and
// the spectrogram.
//   bench_audio_frontend FILE SAMPLE_RATE N_FFT HOP N_MELS FMIN FMAX TOP_DB REPEATS [THREADS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/core/mel_spectrogram.h"
#include "zembrel/cpu/preprocess.h"
#include "zembrel/types/log.h"

namespace {

// Each stage's duration in every run, from the front end's own log events, in the order the
// stages first ran.
std::vector<std::pair<std::string, std::vector<double>>> g_stage_ms;

void record_stage(const zembrel::LogRecord& record) {
  std::string stage;
  double ms = -1.0;
  for (const zembrel::LogField& field : record.fields) {
    if (field.name == "stage") stage = field.value.substr(1, field.value.size() - 2);
    if (field.name == "duration_ns") ms = std::strtod(field.value.c_str(), nullptr) / 1e6;
  }
  if (stage.empty() || ms < 0.0) return;
  auto known = std::find_if(g_stage_ms.begin(), g_stage_ms.end(), [&](const auto& s) { return s.first == stage; });
  if (known == g_stage_ms.end()) known = g_stage_ms.insert(known, {stage, {}});
  known->second.push_back(ms);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zembrel;
  if (argc != 10 && argc != 11) {
    std::fprintf(stderr, "usage: %s FILE SAMPLE_RATE N_FFT HOP N_MELS FMIN FMAX TOP_DB REPEATS [THREADS]\n", argv[0]);
    return 2;
  }
  install_log_sink({[](std::string_view target, LogLevel) { return target == kPreprocessAudioTarget; }, record_stage});
  const auto u32 = [&](int i) { return static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)); };
  const auto f32 = [&](int i) { return std::strtof(argv[i], nullptr); };
  const AudioPreprocessConfig config{u32(2), u32(3), u32(4), u32(5), f32(6), f32(7), f32(8), false};
  const AudioInput input{AudioInput::Path{argv[1]}};
  const std::uint32_t threads = argc == 11 ? std::max<std::uint32_t>(u32(10), 1) : 1;
  const ParallelFor parallel = parallel_for(threads - 1);
  std::vector<double> times;
  std::size_t frames = 0;
  for (std::uint32_t r = 0; r < u32(9); ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = load_audio(input, config, &parallel);
    if (!loaded) return std::fprintf(stderr, "%s\n", loaded.error().message().c_str()), 1;
    auto bank = MelFilterbank::create(config);
    if (!bank) return std::fprintf(stderr, "%s\n", bank.error().message().c_str()), 1;
    auto mel = mel_spectrogram(loaded->samples, loaded->original_sample_rate, config, *bank, &parallel);
    if (!mel) return std::fprintf(stderr, "%s\n", mel.error().message().c_str()), 1;
    frames = mel->n_frames;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Whatever no stage covers: allocations, page faults, freeing, the filterbank.
  double staged = 0.0;
  for (const auto& [stage, ms] : g_stage_ms) {
    std::fprintf(stderr, "%s %.1f\n", stage.c_str(), median(ms));
    staged += median(ms);
  }
  std::fprintf(stderr, "other %.1f\n", median(times) - staged);
  std::printf("%.3f %zu\n", median(times), frames);
  return 0;
}
