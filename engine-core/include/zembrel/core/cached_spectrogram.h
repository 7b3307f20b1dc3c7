// The cached spectrogram front end of audio frame ensembles: one filterbank spectrogram of the
// whole recording, computed chunk by chunk, from which every model cuts its normalised windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zembrel/core/large_buffer.h"
#include "zembrel/core/parallel_for.h"
#include "zembrel/types/audio_ensemble.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// A filterbank row without its leading and trailing zeros.
struct SparseFilter {
  std::vector<float> weights;
  std::size_t start = 0;

  bool operator==(const SparseFilter&) const = default;
};

SparseFilter sparsify_filter(std::span<const float> row);

// Leaves new values unwritten: every value of a spectrogram is written by its own frame, and
// zeros written first would fault in all of a long recording's pages before its first frame.
template <class T>
struct UnfilledAllocator : LargeBlockAllocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    std::construct_at(place, std::forward<Args>(args)...);
  }
};

using SpectrogramBuffer = std::vector<float, UnfilledAllocator<float>>;

// rows × columns values, row-major: row r is filterbank row r, column c one transform frame.
struct SpectrogramValues {
  SpectrogramBuffer values;
  std::size_t rows = 0;
  std::size_t columns = 0;
};

struct CachedSpectrogram {
  SpectrogramBuffer values;
  std::size_t rows = 0;
  std::size_t columns = 0;
  // Length of the transformed channel, in samples at sample_rate.
  std::size_t n_samples = 0;
  std::uint32_t sample_rate = 0;
  float duration_s = 0.0f;
};

// The windows cut for one model, back to back, each rows × columns values row-major.
struct SpectrogramWindowBatch {
  LargeBuffer<float> data;
  std::vector<float> start_times;
  std::size_t rows = 0;
  std::size_t columns = 0;

  std::size_t window_count() const noexcept { return start_times.size(); }
};

// Where one window's values come from: columns [first, first + count) of every row, written from
// column `destination` of the window on.
struct WindowPlacement {
  float start = 0.0f;
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t destination = 0;
};

class CachedSpectrogramFrontend {
 public:
  // Reads, checks and decodes the window and filterbank assets named by `config` under `base`.
  static Result<CachedSpectrogramFrontend> load(const std::filesystem::path& base,
                                                const CachedSpectrogramConfig& config);
  // The same checks on asset values already decoded (the window's win_length values, the
  // filterbank's filter_rows × filter_columns values).
  static Result<CachedSpectrogramFrontend> from_assets(const CachedSpectrogramConfig& config,
                                                       std::span<const float> window,
                                                       std::span<const float> filterbank);

  // Decodes the input keeping its channels, each resampled to the front end's rate, then as below.
  Result<CachedSpectrogram> prepare(const AudioInput& input, const ParallelFor* parallel = nullptr) const;
  // The recording's channels at the front end's rate (all of one length) with the loader's
  // duration: too short a recording is refused, the channels reduced to one and transformed.
  Result<CachedSpectrogram> prepare_channels(std::vector<std::vector<float>> channels, float duration_s,
                                             const ParallelFor* parallel = nullptr) const;

  // Told between stages of frames the first sample that any frame still to come reads.
  using SamplesNeededFrom = std::function<void(std::size_t first)>;

  // The whole recording's spectrogram, its frames spread over `parallel` when given (the same
  // bits on one thread and many), in stages that report to `needed` when given.
  Result<SpectrogramValues> compute_cache(std::span<const float> samples, const ParallelFor* parallel = nullptr,
                                          const SamplesNeededFrom* needed = nullptr) const;
  Result<SpectrogramValues> compute_chunk(std::span<const float> samples, const ParallelFor* parallel = nullptr,
                                          const SamplesNeededFrom* needed = nullptr) const;
  Result<double> channel_energy(std::span<const float> samples, std::uint64_t seconds) const;
  Result<SpectrogramWindowBatch> extract_windows(const CachedSpectrogram& cache, std::span<const float> starts) const;
  // extract_windows in two steps: where the windows `starts` give lie, then some of them cut,
  // normalised and appended to `batch`, so that a long recording's windows are cut batch by batch.
  Result<std::vector<WindowPlacement>> place_windows(const CachedSpectrogram& cache,
                                                     std::span<const float> starts) const;
  Result<void> cut_windows(const CachedSpectrogram& cache, std::span<const WindowPlacement> placements,
                           SpectrogramWindowBatch& batch) const;

  const CachedSpectrogramConfig& config() const noexcept { return config_; }
  // n_fft values: the window asset centred, zeros elsewhere.
  const std::vector<float>& window() const noexcept { return window_; }
  const std::vector<SparseFilter>& filters() const noexcept { return filters_; }

 private:
  CachedSpectrogramFrontend(CachedSpectrogramConfig config, std::vector<float> window,
                            std::vector<SparseFilter> filters)
      : config_(std::move(config)), window_(std::move(window)), filters_(std::move(filters)) {}

  // Frames [0, columns) of samples [begin, end), padded at those edges, into columns from `column` on.
  struct FrameRun {
    std::size_t begin;
    std::size_t end;
    std::size_t columns;
    std::size_t column;
  };
  Result<SpectrogramValues> transform(std::span<const float> samples, std::span<const FrameRun> runs,
                                      std::size_t total_columns, const ParallelFor* parallel,
                                      const SamplesNeededFrom* needed) const;
  Result<std::vector<float>> select_channel(std::vector<std::vector<float>> channels) const;

  CachedSpectrogramConfig config_;
  std::vector<float> window_;
  std::vector<SparseFilter> filters_;
};

// Start times of a model's windows: back to back from offset_s while they start at least one
// second before the end, and a lead window before the recording when asked and offset_s < window_s.
Result<std::vector<float>> member_start_times(bool lead_window, float duration_s, float offset_s, float window_s);

// Raw little-endian f32 values; `path` names the asset in the error for a length not divisible by 4.
Result<std::vector<float>> f32_values_le(std::span<const std::uint8_t> bytes, const std::filesystem::path& path);

}  // namespace zembrel
