/*
 * Computes one filterbank spectrogram for a whole recording and cuts normalised, fixed-size
 * windows out of it, so that overlapping windows need no second transform. Loading checks the
 * window and filterbank assets and keeps the filters in sparse form. Preparing picks or mixes a
 * channel, splits long audio into chunks and spreads their frames over threads into one row-major
 * matrix. Windows are first placed as column ranges for a list of start times, then copied, padded
 * with zeros and scaled. The finished frontend is only read by these steps; what changes lives in
 * the spectrogram and the batch handed between them.
 */
#include "zembrel/core/cached_spectrogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "pixel_math.h"
#include "huge_pages.h"
#include "reflect_index.h"
#include "spectrum_magnitude.h"
#include "zembrel/core/asset_file.h"
#include "zembrel/core/audio_buffers.h"
#include "zembrel/core/fft.h"
#include "zembrel/core/preprocess_audio.h"
#include "zembrel/types/log.h"
#include "zembrel/types/text.h"
#include "zembrel/types/interrupt.h"

namespace zembrel {
namespace {

constexpr std::string_view kTarget = "zembrel_engine_core::cached_spectrogram";
constexpr float kMinimumDuration_s = 0.5f;

Error preprocess_error(std::string_view text) { return Error::of(ErrorKind::AudioPreprocess, text); }
Error ensemble_error(std::string_view text) { return Error::of(ErrorKind::InvalidAudioEnsembleManifest, text); }

bool multiply_overflows(std::size_t a, std::size_t b, std::size_t& product) {
  return __builtin_mul_overflow(a, b, &product);
}

// A window normalised as a whole to [0, 1]: minus its minimum, over its new maximum (NaN ignored).
void normalise(std::span<float> values) {
  // NaN fails every comparison, so it affects neither the minimum nor the maximum. As an example,
  // 2, 4, 6 become 0, 2, 4 and then 0, 0.5, 1.
  float lo = std::numeric_limits<float>::infinity();
  for (float v : values)
    if (v < lo) lo = v;
  float hi = -std::numeric_limits<float>::infinity();
  for (float& v : values) {
    v -= lo;
    if (v > hi) hi = v;
  }
  // Catches a constant window, whose maximum is now 0, as well as an empty or all-NaN one, whose
  // maximum is still minus infinity. Dividing would give NaN or nonsense, so the window becomes
  // silence.
  if (!(hi > 0.0f)) {
    std::fill(values.begin(), values.end(), 0.0f);
    return;
  }
  for (float& v : values) {
    const float scaled = v / hi;
    // Only NaN differs from itself; it is replaced here because clamp would let it through to the
    // model.
    v = scaled != scaled ? 0.0f : std::clamp(scaled, 0.0f, 1.0f);
  }
}

// The digests are compared as text, so the expected one must be spelled exactly as the reader
// writes it.
Result<void> check_asset_digest(const HashedAsset& asset, const std::string& expected, std::string_view kind) {
  if (asset.sha256 != expected)
    return Error::of(ErrorKind::HashMismatch, "audio ensemble " + std::string(kind) + " asset", expected, asset.sha256);
  return Ok{};
}

// A chunk spans more or fewer samples than the columns it keeps: later chunks then land at the
// wrong times. Loaded as written, with a warning naming both sides.
void warn_on_chunk_geometry(const CachedSpectrogramConfig& config) {
  std::uint64_t spanned = 0;
  const bool overflow = __builtin_mul_overflow(config.chunk_columns, config.hop_length, &spanned);
  if (!overflow && spanned == config.chunk_samples) return;
  const std::string product = overflow ? std::string("beyond 2^64") : std::to_string(spanned);
  ZEMBREL_WARN(kTarget,
               log_message("cached spectrogram chunk_columns \xc3\x97 hop_length (" + product +
                           ") does not equal chunk_samples (" + std::to_string(config.chunk_samples) +
                           "); columns of later chunks will not line up with the recording's time"),
               log_field("chunk_columns", config.chunk_columns), log_field("hop_length", config.hop_length),
               log_field("chunk_samples", config.chunk_samples));
}

// A half-open range of samples and the number of its leading frames that go into the cache.
struct ChunkPlan {
  std::size_t begin;
  std::size_t end;
  std::size_t columns;
};

// Splits the samples into back-to-back chunks and counts the columns each one adds. With 1000
// samples, chunks of 400, n_fft 256, hop 100 and chunk_columns 4, the first two chunks have 5
// frames each and keep 4, the last 200 samples are dropped, and the total is 8.
Result<std::vector<ChunkPlan>> plan_chunks(std::size_t length, const CachedSpectrogramConfig& config,
                                           std::size_t& total_columns) {
  const auto chunk = static_cast<std::size_t>(config.chunk_samples);
  std::vector<ChunkPlan> plans;
  total_columns = 0;
  for (std::size_t begin = 0; begin < length; begin += chunk) {
    const std::size_t end = std::min(length, begin + chunk);
    // A tail shorter than one transform adds no columns, so the cache can end a little before the
    // recording does.
    if (end - begin < config.n_fft) continue;
    const std::size_t columns = std::min<std::size_t>((end - begin) / config.hop_length + 1, config.chunk_columns);
    if (__builtin_add_overflow(total_columns, columns, &total_columns))
      return preprocess_error("cached spectrogram column count overflowed usize");
    plans.push_back({begin, end, columns});
    if (end == length) break;
  }
  if (plans.empty()) return preprocess_error("cached spectrogram produced no usable chunks");
  return plans;
}

std::string seconds_text(float seconds) { return fixed_text(seconds, 3) + "s"; }

// Energies as 64-bit floats, or the plain sample sums as 32-bit floats.
template <class Energy>
void log_channel_choice(bool right, Energy left_energy, Energy right_energy) {
  ZEMBREL_INFO(kTarget, log_field("stage", "audio.channel_select"), log_field("selected", right ? "right" : "left"),
               log_field("left_energy", left_energy), log_field("right_energy", right_energy));
}

Result<RealFft> plan_fft(std::size_t n_fft) {
  auto plan = RealFft::create(n_fft);
  if (!plan) return preprocess_error("cached-spectrogram FFT failed: " + plan.error().message());
  return plan;
}

}  // namespace

// Keeps the stretch from the first to the last nonzero weight, with zeros in between left in: 0,
// 0, 0.5, 1, 0.5, 0 becomes three weights starting at 2. A row of zeros gives an empty filter,
// which later sums to 0.
SparseFilter sparsify_filter(std::span<const float> row) {
  const auto nonzero = [](float v) { return v != 0.0f; };
  auto first = std::find_if(row.begin(), row.end(), nonzero);
  if (first == row.end()) return {};
  // The base of a reverse iterator points one past the element it refers to, which is just the end
  // that the half-open range needs.
  auto last = std::find_if(row.rbegin(), row.rend(), nonzero).base();
  return {std::vector<float>(first, last), static_cast<std::size_t>(first - row.begin())};
}

Result<std::vector<float>> f32_values_le(std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  if (bytes.size() % 4 != 0)
    return ensemble_error("f32 asset '" + path.string() + "' byte length " + std::to_string(bytes.size()) +
                          " is not divisible by 4");
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Assembled byte by byte, so the result does not depend on the machine's byte order: 00 00 80
    // 3F gives 0x3F800000, which is 1.0.
    const std::uint32_t bits = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                               std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
    values[i] = std::bit_cast<float>(bits);
  }
  return values;
}

// Both digests are checked before either asset is parsed, so a replaced file is reported as a hash
// mismatch and not as a wrong size. The element counts are then held against the configuration,
// because from_assets slices the filterbank by those dimensions without checking them again.
Result<CachedSpectrogramFrontend> CachedSpectrogramFrontend::load(const std::filesystem::path& base,
                                                                  const CachedSpectrogramConfig& config) {
  const std::filesystem::path window_path = base / config.window_file;
  const std::filesystem::path filterbank_path = base / config.filterbank_file;
  ZEMBREL_ASSIGN(HashedAsset window_asset, read_hashed_asset(window_path, "audio ensemble window asset"));
  ZEMBREL_TRY(check_asset_digest(window_asset, config.window_sha256, "window"));
  ZEMBREL_ASSIGN(HashedAsset filterbank_asset, read_hashed_asset(filterbank_path, "audio ensemble filterbank asset"));
  ZEMBREL_TRY(check_asset_digest(filterbank_asset, config.filterbank_sha256, "filterbank"));
  ZEMBREL_ASSIGN(std::vector<float> window, f32_values_le(window_asset.bytes, window_path));
  if (window.size() != config.win_length)
    return ensemble_error("window asset '" + config.window_file + "' has " + std::to_string(window.size()) +
                          " values, expected win_length " + std::to_string(config.win_length));
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(config.filter_rows, config.filter_columns, &expected))
    return ensemble_error("filterbank dimensions overflowed usize");
  ZEMBREL_ASSIGN(std::vector<float> filterbank, f32_values_le(filterbank_asset.bytes, filterbank_path));
  if (filterbank.size() != expected)
    return ensemble_error("filterbank asset '" + config.filterbank_file + "' has " +
                          std::to_string(filterbank.size()) + " values, expected " +
                          std::to_string(config.filter_rows) + " \xc3\x97 " + std::to_string(config.filter_columns) +
                          " = " + std::to_string(expected));
  return from_assets(config, window, filterbank);
}

// Expects a window no longer than n_fft and a filterbank of filter_rows × filter_columns values;
// the padding and the row slices below depend on both.
Result<CachedSpectrogramFrontend> CachedSpectrogramFrontend::from_assets(const CachedSpectrogramConfig& config,
                                                                         std::span<const float> window,
                                                                         std::span<const float> filterbank) {
  // One NaN or infinite weight would spoil each frame or filter row it touches, so such assets are
  // refused at load time.
  const auto finite = [](float v) { return std::isfinite(v); };
  if (!std::all_of(window.begin(), window.end(), finite) || !std::all_of(filterbank.begin(), filterbank.end(), finite))
    return ensemble_error("cached-spectrogram assets must contain only finite f32 values");
  std::vector<float> centred(config.n_fft, 0.0f);
  // The window sits in the middle of the transform with zeros around it: 1200 values in an n_fft
  // of 2048 get 424 zeros on each side.
  const auto pad = static_cast<std::ptrdiff_t>((config.n_fft - window.size()) / 2);
  std::copy(window.begin(), window.end(), centred.begin() + pad);
  std::vector<SparseFilter> filters;
  filters.reserve(config.filter_rows);
  for (std::size_t r = 0; r < config.filter_rows; ++r)
    filters.push_back(sparsify_filter(filterbank.subspan(r * config.filter_columns, config.filter_columns)));
  warn_on_chunk_geometry(config);
  return CachedSpectrogramFrontend(config, std::move(centred), std::move(filters));
}

// Treats all samples as a single run and keeps each of its frames, without the chunk_columns limit
// that plan_chunks applies. With a hop of 320, 1000 samples give 4 frames, centred on samples 0,
// 320, 640 and 960.
Result<SpectrogramValues> CachedSpectrogramFrontend::compute_chunk(std::span<const float> samples,
                                                                   const ParallelFor* parallel,
                                                                   const SamplesNeededFrom* needed) const {
  if (samples.size() < 2) return preprocess_error("reflection padding requires at least two samples");
  const std::size_t frames = samples.size() / config_.hop_length + 1;
  const std::vector<FrameRun> runs{{0, samples.size(), frames, 0}};
  return transform(samples, runs, frames, parallel, needed);
}

namespace {

// Frames per piece of work: few enough pieces to keep every CPU busy, each long enough that
// planning its transform costs little beside it.
constexpr std::size_t kFramesPerTask = 512;
// Pieces of work per stage when the samples' owner follows the stages: tens of MiB of samples
// a stage at common rates, enough pieces to keep every CPU busy.
constexpr std::size_t kTasksPerStage = 64;

}  // namespace

// Centred short-time transforms with reflection padding at each run's own edges, their magnitudes
// through the filterbank. Every frame's values come from its samples alone, so however the
// frames are spread over threads the bits are the same.
Result<SpectrogramValues> CachedSpectrogramFrontend::transform(std::span<const float> x, std::span<const FrameRun> runs,
                                                               std::size_t total_columns,
                                                               const ParallelFor* parallel,
                                                               const SamplesNeededFrom* needed) const {
  std::size_t value_count = 0;
  if (multiply_overflows(config_.filter_rows, total_columns, value_count))
    return preprocess_error("cached spectrogram value count overflowed usize");
  // Planned once up front so that an unsupported size is returned as an error with its message,
  // before the output is allocated and any thread starts.
  ZEMBREL_TRY(plan_fft(config_.n_fft));
  SpectrogramValues out{{}, config_.filter_rows, total_columns};
  // Every value is written by its frame, so the pages are first touched there, on its thread.
  reserve_huge(out.values, value_count);
  out.values.resize(value_count);
  // Up to kFramesPerTask consecutive frames of one run, never crossing into the next: 1300 columns
  // make tasks of 512, 512 and 276. The pointer refers to the caller's runs, which outlive the
  // tasks.
  struct Task {
    const FrameRun* run;
    std::size_t first;
    std::size_t count;
  };
  std::vector<Task> tasks;
  for (const FrameRun& run : runs)
    for (std::size_t first = 0; first < run.columns; first += kFramesPerTask)
      tasks.push_back({&run, first, std::min(kFramesPerTask, run.columns - first)});
  const std::size_t n_fft = config_.n_fft;
  const std::size_t hop = config_.hop_length;
  // The first sample each task and those after it read: frame i starts n_fft / 2 before i × hop,
  // and the reflections at a run's edges stay within a frame of that.
  std::vector<std::size_t> needed_from(tasks.size() + 1, x.size());
  // Filled from the back so that each entry is the minimum over its own task and all later ones;
  // the extra last entry, the sample count, stands for nothing more to read. With hop 320 and
  // n_fft 2048, a task that starts at frame 512 needs samples from 163840 - 2048 = 161792 of its
  // run.
  for (std::size_t t = tasks.size(); t-- > 0;) {
    const std::size_t offset = tasks[t].first * hop;
    const std::size_t first = tasks[t].run->begin + (offset > n_fft ? offset - n_fft : 0);
    needed_from[t] = std::min(first, needed_from[t + 1]);
  }
  float* values = out.values.data();
  // An exception (an allocation that failed) reaches the caller as on one thread.
  std::vector<std::exception_ptr> thrown(tasks.size());
  // Each task has its own transform and scratch buffers and writes columns that no other task
  // writes, so the threads share nothing they would have to lock.
  const auto frames = [&](std::size_t t) {
    // An interrupted task just leaves its columns unwritten; the check after the stage is what
    // turns the interrupt into an error, so the partial matrix is not returned.
    if (!interrupt::check()) return;
    const Task& task = tasks[t];
    const FrameRun& run = *task.run;
    auto fft = RealFft::create(n_fft);
    // Planned once above already: only memory can run short here.
    if (!fft) throw std::bad_alloc();
    const std::size_t bins = fft->bins();
    std::vector<float> frame(n_fft), re(bins), im(bins), magnitude(bins);
    // Positions count from the start of the run, so reflection happens at the chunk's own edges
    // and does not reach into its neighbours.
    const float* samples = x.data() + run.begin;
    const auto length = static_cast<std::int64_t>(run.end - run.begin);
    const auto half = static_cast<std::int64_t>(n_fft / 2);
    for (std::size_t i = task.first; i < task.first + task.count; ++i) {
      // Signed arithmetic is needed because the first frames start before the run: with n_fft
      // 2048, frame 0 begins at -1024.
      const std::int64_t origin = static_cast<std::int64_t>(i * hop) - half;
      centred_frame(samples, length, origin, window_, frame);
      fft->forward_split(frame, re, im);
      hypot_magnitudes(re.data(), im.data(), magnitude.data(), bins);
      // The frame number counts within the run, and run.column shifts it to the run's place in the
      // joint matrix.
      const std::size_t column = run.column + i;
      for (std::size_t r = 0; r < filters_.size(); ++r) {
        const SparseFilter& filter = filters_[r];
        float sum = 0.0f;
        // Only the trimmed weights are visited, and start maps them back to their bins; start + k
        // must therefore stay below the transform's bin count.
        for (std::size_t k = 0; k < filter.weights.size(); ++k) sum += filter.weights[k] * magnitude[filter.start + k];
        values[r * total_columns + column] = sum;
      }
    }
  };
  const auto work = [&](std::size_t t) {
    try {
      frames(t);
    } catch (...) {
      // Each task stores into its own slot, so no lock is needed, and the exception does not
      // escape into the thread that runs the task.
      thrown[t] = std::current_exception();
    }
  };
  // Every stage's pieces end before the next stage starts; the pieces follow the samples.
  const std::size_t per_stage = needed != nullptr ? kTasksPerStage : std::max<std::size_t>(tasks.size(), 1);
  // Without a callback there is a single stage holding all tasks. With one, a stage has at most 64
  // tasks of up to 512 frames, so the samples can be given back every 32768 frames or sooner.
  for (std::size_t first = 0; first < tasks.size(); first += per_stage) {
    const std::size_t count = std::min(per_stage, tasks.size() - first);
    const auto stage = [&](std::size_t i) { work(first + i); };
    run_spread(parallel, count, stage);
    // The slots are scanned in task order, so with several failures the one of the earliest task
    // is thrown, whichever thread failed first.
    for (const std::exception_ptr& failure : thrown)
      if (failure) std::rethrow_exception(failure);
    ZEMBREL_TRY(interrupt::check());
    // Called only once the whole stage has ended: no running task reads the samples any more, and
    // the entry covers all the tasks still to come. After the last stage it is the full sample
    // count.
    if (needed != nullptr) (*needed)(needed_from[first + count]);
  }
  return out;
}

// Audio that fits into one chunk is transformed whole and keeps all its frames. Longer audio is
// planned in chunks whose columns are laid side by side in a single matrix.
Result<SpectrogramValues> CachedSpectrogramFrontend::compute_cache(std::span<const float> samples,
                                                                   const ParallelFor* parallel,
                                                                   const SamplesNeededFrom* needed) const {
  const std::size_t length = samples.size();
  if (length < config_.n_fft)
    return preprocess_error("audio has " + std::to_string(length) + " samples, fewer than n_fft " +
                            std::to_string(config_.n_fft));
  if (length <= config_.chunk_samples) return compute_chunk(samples, parallel, needed);
  std::size_t total_columns = 0;
  ZEMBREL_ASSIGN(std::vector<ChunkPlan> plans, plan_chunks(length, config_, total_columns));
  std::vector<FrameRun> runs;
  std::size_t offset = 0;
  for (const ChunkPlan& plan : plans) {
    // Each chunk is transformed with its own edges; only its first `columns` frames are kept.
    if (plan.end - plan.begin < 2) return preprocess_error("reflection padding requires at least two samples");
    // The running offset is the chunk's first column in the output, so two chunks that keep 4
    // columns each start at 0 and 4.
    runs.push_back({plan.begin, plan.end, plan.columns, offset});
    offset += plan.columns;
  }
  return transform(samples, runs, total_columns, parallel, needed);
}

// Sums the spectrogram of the opening seconds after scaling it to [0, 1]. Because each channel is
// scaled by its own peak, the result tells how much of the picture is filled, not how loud the
// channel is. With 256 columns per 4 s window, 3 seconds cover 192 columns.
Result<double> CachedSpectrogramFrontend::channel_energy(std::span<const float> samples, std::uint64_t seconds) const {
  ZEMBREL_ASSIGN(SpectrogramValues chunk, compute_chunk(samples));
  const double per_second = static_cast<double>(seconds) * static_cast<double>(config_.window_columns) /
                            static_cast<double>(config_.window_duration_s);
  const std::size_t k = std::min<std::size_t>(chunk.columns, static_cast<std::size_t>(pixel_math::saturate_i64(per_second)));
  std::vector<float> kept(chunk.rows * k);
  // The kept columns are packed into a matrix of their own so that the scaling sees nothing beyond
  // them.
  for (std::size_t r = 0; r < chunk.rows; ++r)
    std::copy_n(chunk.values.begin() + static_cast<std::ptrdiff_t>(r * chunk.columns), k,
                kept.begin() + static_cast<std::ptrdiff_t>(r * k));
  normalise(kept);
  // Negative zero leaves any value added to it unchanged, and it still compares equal to 0.0 if
  // nothing is added.
  double energy = -0.0;
  for (float v : kept) energy += static_cast<double>(v);
  return energy;
}

// Mixes all channels in average mode, and otherwise chooses between the first two, ignoring the
// rest. The channels must be equally long, since the first one's length sets how far the others
// are read.
Result<std::vector<float>> CachedSpectrogramFrontend::select_channel(std::vector<std::vector<float>> channels) const {
  if (channels.empty()) return Error::of(ErrorKind::AudioDecode, "audio input has no channels");
  if (config_.channel_selection == ChannelSelection::Average || channels.size() < 2) {
    if (channels.size() == 1) return std::move(channels[0]);
    std::vector<float> mixed(channels[0].size(), 0.0f);
    for (const std::vector<float>& channel : channels)
      for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] += channel[i];
    const auto count = static_cast<float>(channels.size());
    for (float& v : mixed) v /= count;
    return mixed;
  }
  const std::vector<float>& left = channels[0];
  const std::vector<float>& right = channels[1];
  // Only whole seconds that the recording has are compared: 2.7 s of audio with a check of 5 s
  // compares 2 s.
  const std::uint64_t seconds = std::min<std::uint64_t>(static_cast<std::uint64_t>(config_.channel_check_seconds),
                                                        left.size() / config_.sample_rate);
  bool choose_right = false;
  if (seconds >= 1) {
    const std::size_t prefix = std::min<std::size_t>(left.size(), seconds * config_.sample_rate);
    ZEMBREL_ASSIGN(double left_energy, channel_energy(std::span(left).first(prefix), seconds));
    ZEMBREL_ASSIGN(double right_energy, channel_energy(std::span(right).first(prefix), seconds));
    // The right channel wins if it is not silent and the left one is either silent or has the
    // higher scaled energy. Left 120 against right 80 picks the right; a tie or a silent right
    // channel keeps the left.
    choose_right = right_energy > 0.0 && (left_energy == 0.0 || left_energy > right_energy);
    log_channel_choice(choose_right, left_energy, right_energy);
  } else {
    float left_sum = 0.0f, right_sum = 0.0f;
    for (float v : left) left_sum += v;
    for (float v : right) right_sum += v;
    // With less than one second to compare, the left channel is kept unless its samples sum to
    // exactly zero and those of the right do not.
    choose_right = left_sum == 0.0f && right_sum != 0.0f;
    log_channel_choice(choose_right, left_sum, right_sum);
  }
  return std::move(channels[choose_right ? 1 : 0]);
}

Result<CachedSpectrogram> CachedSpectrogramFrontend::prepare(const AudioInput& input,
                                                             const ParallelFor* parallel) const {
  ZEMBREL_ASSIGN(LoadedAudioChannels loaded, load_audio_channels_at_sample_rate(input, config_.sample_rate));
  return prepare_channels(std::move(loaded.channels), loaded.duration_s, parallel);
}

Result<CachedSpectrogram> CachedSpectrogramFrontend::prepare_channels(std::vector<std::vector<float>> channels,
                                                                      float duration_s,
                                                                      const ParallelFor* parallel) const {
  if (duration_s < kMinimumDuration_s)
    return preprocess_error("recording is too short for cached spectrogram inference: " + seconds_text(duration_s));
  // The channels are moved in and end with the call, so those not chosen are freed before the
  // transform allocates its output.
  ZEMBREL_ASSIGN(std::vector<float> samples, select_channel(std::move(channels)));
  // Only the count of the samples is wanted once they are transformed, so their pages go back
  // as the frames pass them: a long recording's peak is then hardly more than its samples.
  LeadingPageRelease release(samples.data(), samples.size() * sizeof(float));
  // The transform reports sample indices while the release works in bytes, hence the factor.
  const SamplesNeededFrom needed = [&release](std::size_t first) { release.done_before(first * sizeof(float)); };
  ZEMBREL_ASSIGN(SpectrogramValues spectrogram, compute_cache(samples, parallel, &needed));
  return CachedSpectrogram{std::move(spectrogram.values), spectrogram.rows, spectrogram.columns, samples.size(),
                           config_.sample_rate, duration_s};
}

// Turns start times into column ranges without copying anything. With 256 columns per 4 s, a start
// of 2.5 s covers columns 160 to 416. A start of -1 s gives -64 to 192, so 192 columns are copied
// from column 0 to position 64 of the window.
Result<std::vector<WindowPlacement>> CachedSpectrogramFrontend::place_windows(const CachedSpectrogram& cache,
                                                                             std::span<const float> starts) const {
  if (cache.rows != config_.filter_rows)
    return preprocess_error("cached spectrogram has " + std::to_string(cache.rows) + " rows, expected " +
                            std::to_string(config_.filter_rows));
  std::size_t window_values = 0;
  if (multiply_overflows(config_.filter_rows, config_.window_columns, window_values))
    return preprocess_error("spectrogram window dimensions overflowed usize");
  ZEMBREL_TRY(checked_audio_values(config_.filter_rows, config_.window_columns, "a spectrogram window",
                                   ErrorKind::AudioPreprocess));
  const std::size_t width = config_.window_columns;
  const double columns_per_second = static_cast<double>(config_.window_columns) /
                                    static_cast<double>(config_.window_duration_s);
  std::vector<WindowPlacement> placements;
  for (float start : starts) {
    ZEMBREL_TRY(interrupt::check());
    const std::int64_t c0 = pixel_math::saturate_i64(columns_per_second * static_cast<double>(start));
    const std::int64_t c1 = pixel_math::saturate_i64(
        columns_per_second * (static_cast<double>(config_.window_duration_s) + static_cast<double>(start)));
    const auto first = static_cast<std::size_t>(std::max<std::int64_t>(c0, 0));
    // Columns before the start or past the end of the cache do not count as covered, so
    // min_coverage_columns is compared with real data only.
    const std::size_t stop = std::min(static_cast<std::size_t>(std::max<std::int64_t>(c1, 0)), cache.columns);
    const std::size_t covered = stop > first ? stop - first : 0;
    if (covered < config_.min_coverage_columns) {
      // A short window at or after the beginning ends the list under the Stop policy. One that
      // starts before the recording is only skipped, because later starts can still be covered
      // well.
      if (config_.short_window == ShortWindowPolicy::Stop && c0 >= 0) break;
      continue;
    }
    // The number of columns missing on the left. Adding 1 before negating keeps the smallest
    // 64-bit value from overflowing: -64 becomes 63 + 1 = 64.
    const std::size_t destination = c0 < 0 ? static_cast<std::size_t>(-(c0 + 1)) + 1 : 0;
    // Both ends were converted separately, so rounding may leave covered different from the width;
    // the limit keeps the copy inside its own row.
    const std::size_t n = destination >= width ? 0 : std::min(width - destination, covered);
    placements.push_back({start, first, n, destination});
  }
  return placements;
}

// Appends one window per placement to the batch, which may already hold others. The placements
// must come from place_windows for the same cache, because their ranges are not checked again
// here.
Result<void> CachedSpectrogramFrontend::cut_windows(const CachedSpectrogram& cache,
                                                    std::span<const WindowPlacement> placements,
                                                    SpectrogramWindowBatch& batch) const {
  const std::size_t width = config_.window_columns;
  const std::size_t window_values = cache.rows * width;
  for (const WindowPlacement& placed : placements) {
    ZEMBREL_TRY(interrupt::check());
    const std::size_t offset = batch.data.size();
    // The new space is filled with zeros, and whatever the copy below leaves untouched is the
    // padding.
    batch.data.resize(offset + window_values, 0.0f);
    for (std::size_t r = 0; r < cache.rows && placed.count > 0; ++r)
      std::copy_n(cache.values.begin() + static_cast<std::ptrdiff_t>(r * cache.columns + placed.first), placed.count,
                  batch.data.begin() + static_cast<std::ptrdiff_t>(offset + r * width + placed.destination));
    // Taken only after the resize, which may move the batch's storage.
    std::span<float> window(batch.data.data() + offset, window_values);
    // The padding is scaled along with the data, so its zeros take part in the minimum.
    normalise(window);
    // Applied after the scaling, when the values lie in [0, 1]; a power of 0.5 lifts 0.25 to 0.5.
    if (config_.audio_power != 1.0f)
      for (float& v : window) v = std::pow(v, config_.audio_power);
    // Grows in step with the data, so entry i is the start of window i.
    batch.start_times.push_back(placed.start);
  }
  return Ok{};
}

// The batch can hold fewer windows than there are starts, so results have to be matched through
// start_times and not by position in the request.
Result<SpectrogramWindowBatch> CachedSpectrogramFrontend::extract_windows(const CachedSpectrogram& cache,
                                                                          std::span<const float> starts) const {
  ZEMBREL_ASSIGN(std::vector<WindowPlacement> placements, place_windows(cache, starts));
  SpectrogramWindowBatch batch{{}, {}, cache.rows, config_.window_columns};
  ZEMBREL_TRY(cut_windows(cache, placements, batch));
  return batch;
}

Result<std::vector<float>> member_start_times(bool lead_window, float duration_s, float offset_s, float window_s) {
  const bool valid = std::isfinite(duration_s) && duration_s >= 0.0f && std::isfinite(offset_s) && offset_s >= 0.0f &&
                     std::isfinite(window_s) && window_s > 0.0f;
  if (!valid)
    return ensemble_error(
        "member schedule values must be finite with non-negative duration/offset and positive window duration");
  std::vector<float> starts;
  // A recording that ends within the first window gets exactly one start, however little audio is
  // left for it.
  if (duration_s - offset_s <= window_s) {
    starts.push_back(offset_s);
  } else {
    const float limit = duration_s - 1.0f;
    // Further windows must start at least one second before the end: 10 s with windows of 4 s
    // gives 0, 4 and 8, while 8.5 s gives only 0 and 4.
    for (float t = offset_s; t <= limit; t += window_s) {
      // A window too short to move t on in single precision would repeat the same start forever.
      if (t + window_s == t) return preprocess_error("member schedule does not advance: window duration too small");
      starts.push_back(t);
    }
  }
  // The lead window starts before the recording, for example at -3 s with offset 1 and window 4,
  // and place_windows leaves the missing part as padding on the left. With an offset of a full
  // window or more it would not start before zero and is not added.
  if (lead_window && offset_s < window_s) starts.insert(starts.begin(), offset_s - window_s);
  return starts;
}

}  // namespace zembrel
