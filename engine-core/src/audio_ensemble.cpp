/*
 * Runs several models over one recording and turns their combined frame scores into labelled
 * segments. Loading checks the label files against the manifest's hashes and counts and resolves
 * the auxiliary's label names to indices, so detection works with positions alone. A request
 * prepares one spectrogram that the members share, cuts windows from it for each member, and
 * accumulates the model outputs in a frame grid per member. The mean of the resulting maps is
 * taken first, then an auxiliary model on its own spectrogram may raise it, and the threshold is
 * applied last.
 */
#include "zembrel/core/audio_ensemble.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "zembrel/core/asset_file.h"
#include "zembrel/types/log.h"
#include "zembrel/types/text.h"
#include "zembrel/types/text_file.h"
#include "zembrel/types/interrupt.h"

namespace zembrel {
namespace {

constexpr std::string_view kTarget = "zembrel_engine_core::audio_ensemble";

Error ensemble_error(std::string_view text) { return Error::of(ErrorKind::InvalidAudioEnsembleManifest, text); }

// One label per line, its place among the kept lines being its class index. A carriage return is
// dropped only before a newline, and lines empty after that are skipped: "a\r\n\nb" gives "a" and
// "b" at 0 and 1. A line of blanks is not empty at the check, so it still takes an index.
std::vector<std::string> split_labels(std::string_view text) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) labels.emplace_back(trim_whitespace(line));
    start = end + 1;
  }
  return labels;
}

// The position of the first label equal to `name`.
std::optional<std::size_t> index_of(const std::vector<std::string>& labels, const std::string& name) {
  auto found = std::find(labels.begin(), labels.end(), name);
  if (found == labels.end()) return std::nullopt;
  return static_cast<std::size_t>(found - labels.begin());
}

// Turns each merge entry into an index pair, auxiliary class first and primary class second, the
// order in which the merge receives them. A label that occurs twice resolves to its first
// position, and the first unknown name fails the whole load.
Result<std::vector<MergePair>> resolve_merge_pairs(const AudioEnsembleAuxiliary& auxiliary,
                                                   const std::vector<std::string>& auxiliary_labels,
                                                   const AudioEnsembleManifest& manifest,
                                                   const std::vector<std::string>& labels) {
  std::vector<MergePair> pairs;
  for (const AuxiliaryMerge& entry : auxiliary.merge) {
    const std::optional<std::size_t> from = index_of(auxiliary_labels, entry.from);
    if (!from)
      return ensemble_error("auxiliary label '" + entry.from + "' is not present in '" + auxiliary.labels_file + "'");
    const std::optional<std::size_t> to = index_of(labels, entry.to);
    if (!to) return ensemble_error("primary label '" + entry.to + "' is not present in '" + manifest.labels_file + "'");
    pairs.emplace_back(*from, *to);
  }
  return pairs;
}

// Requires manifest.auxiliary to be set. The primary labels must be loaded already, since the
// merge targets are looked up in them.
Result<AuxiliaryAssets> load_auxiliary(const std::filesystem::path& base, const AudioEnsembleManifest& manifest,
                                       const std::vector<std::string>& labels) {
  const AudioEnsembleAuxiliary& auxiliary = *manifest.auxiliary;
  ZEMBREL_ASSIGN(std::vector<std::string> auxiliary_labels,
                 load_labels_with_hash(base, auxiliary.labels_file, auxiliary.labels_sha256, auxiliary.class_count));
  ZEMBREL_ASSIGN(CachedSpectrogramFrontend frontend, CachedSpectrogramFrontend::load(base, auxiliary.frontend));
  ZEMBREL_ASSIGN(std::vector<MergePair> pairs, resolve_merge_pairs(auxiliary, auxiliary_labels, manifest, labels));
  return AuxiliaryAssets{std::move(frontend), std::move(auxiliary_labels), std::move(pairs)};
}

}  // namespace

// A bare file name such as "manifest.json" has an empty parent, so its assets are looked for in
// the current directory.
std::filesystem::path ensemble_base_dir(const std::filesystem::path& manifest_path) {
  std::filesystem::path parent = manifest_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Result<std::vector<std::string>> load_labels_with_hash(const std::filesystem::path& base, const std::string& file,
                                                       const std::string& sha256, std::uint64_t count) {
  const std::filesystem::path path = base / file;
  ZEMBREL_ASSIGN(HashedAsset asset, read_hashed_asset(path, "audio ensemble labels file"));
  // The digest is compared before the bytes are read as text, so a changed file is reported as a
  // hash mismatch and not as a bad label count. The comparison is of exact text: the manifest's
  // digest has to use the same letter case as sha256_hex.
  if (asset.sha256 != sha256)
    return Error::of(ErrorKind::HashMismatch, "audio ensemble labels '" + file + "'", sha256, asset.sha256);
  const std::string_view text(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size());
  if (!is_valid_utf8(text))
    return io_error("failed to read '" + path.string() + "': stream did not contain valid UTF-8");
  std::vector<std::string> labels = split_labels(text);
  // Later code uses positions in this list as class indices, so the list must have exactly one
  // label per class of the model output.
  if (labels.size() != count)
    return ensemble_error("label file '" + file + "' has " + std::to_string(labels.size()) + " labels, expected " +
                          std::to_string(count));
  return labels;
}

Result<AudioEnsembleAssets> AudioEnsembleAssets::load(const std::filesystem::path& manifest_path,
                                                      const AudioEnsembleManifest& manifest) {
  const std::filesystem::path base = ensemble_base_dir(manifest_path);
  ZEMBREL_ASSIGN(std::vector<std::string> labels,
                 load_labels_with_hash(base, manifest.labels_file, manifest.labels_sha256, manifest.class_count));
  ZEMBREL_ASSIGN(CachedSpectrogramFrontend frontend, CachedSpectrogramFrontend::load(base, manifest.frontend));
  std::optional<AuxiliaryAssets> auxiliary;
  if (manifest.auxiliary) {
    ZEMBREL_ASSIGN(auxiliary, load_auxiliary(base, manifest, labels));
  }
  return AudioEnsembleAssets{std::move(frontend), std::move(labels), std::move(auxiliary)};
}

// Sends the windows of a batch to the runner in groups and adds each window's output to the grid
// at its start time. batch_size must be above 0, or the loop would not advance. A null runner is
// an error only once there is a window to infer. After a failure the grid may already hold earlier
// windows, so it must not be used.
Result<void> infer_batches(const EnsembleBatchRunner* runner, const SpectrogramWindowBatch& batch,
                           std::uint64_t batch_size, std::uint64_t frames_per_window, std::uint64_t class_count,
                           FrameGrid& grid, float frame_rate_hz) {
  std::size_t window_values = 0;
  if (__builtin_mul_overflow(batch.rows, batch.columns, &window_values))
    return Error::of(ErrorKind::AudioPreprocess, "spectrogram window value count overflowed usize");
  const std::size_t windows = batch.window_count();
  for (std::size_t first = 0; first < windows; first += batch_size) {
    const std::size_t m = std::min<std::size_t>(batch_size, windows - first);
    // Checked before each runner call, so an interrupt takes effect between groups and not in the
    // middle of one.
    ZEMBREL_TRY(interrupt::check());
    if (runner == nullptr) return ensemble_error("auxiliary inference requested without an auxiliary session");
    const std::span<const float> values(batch.data.data() + first * window_values, m * window_values);
    ZEMBREL_ASSIGN(std::vector<float> output, (*runner)(values, m, batch.rows, batch.columns));
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(m, frames_per_window, &expected) ||
        __builtin_mul_overflow(expected, class_count, &expected))
      return Error::of(ErrorKind::AudioPreprocess, "ensemble output value count overflowed usize");
    // The slices below rely on this exact size: with 2 windows, 100 frames and 10 classes the
    // output must hold 2000 values, of which window 1 owns 1000 to 1999.
    if (output.size() != expected)
      return Error::of(ErrorKind::OutputShapeMismatch, "audio frame ensemble member",
                       std::to_string(output.size()) + " values",
                       "[batch=" + std::to_string(m) + ", frames=" + std::to_string(frames_per_window) +
                           ", classes=" + std::to_string(class_count) + "]");
    const std::size_t per_window = frames_per_window * class_count;
    for (std::size_t k = 0; k < m; ++k) {
      // The product is taken in double to keep precision at late start times. Ties go to the even
      // frame: at 10 frames per second a start of 0.25 s lies at 2.5 and becomes frame 2, while
      // 0.75 s lies at 7.5 and becomes frame 8.
      const double position = static_cast<double>(frame_rate_hz) * static_cast<double>(batch.start_times[first + k]);
      ZEMBREL_ASSIGN(std::int64_t start_frame, FrameGrid::round_ties_even_i64(position));
      ZEMBREL_TRY(grid.accumulate(start_frame, std::span(output).subspan(k * per_window, per_window),
                                  frames_per_window));
    }
  }
  return Ok{};
}

namespace {

// What one model contributes to the request: its spectrogram, schedule and shapes.
struct ModelRun {
  // Both are references, so the frontend and the spectrogram must outlive the run.
  const CachedSpectrogramFrontend& frontend;
  const CachedSpectrogram& spectrogram;
  float offset_s;
  bool lead_window;
  std::uint64_t frames_per_window;
  std::uint64_t class_count;
};

// Where the model's windows lie on its schedule; none at all is not a failure.
Result<std::vector<WindowPlacement>> windows_of(const ModelRun& run) {
  ZEMBREL_ASSIGN(std::vector<float> starts, member_start_times(run.lead_window, run.spectrogram.duration_s,
                                                               run.offset_s, run.frontend.config().window_duration_s));
  return run.frontend.place_windows(run.spectrogram, starts);
}

// The windows are cut a batch at a time into one buffer: a long recording's windows never sit in
// memory all at once, and each batch writes pages the one before already touched.
Result<FrameMap> frame_map_of(const ModelRun& run, std::span<const WindowPlacement> windows,
                              const EnsembleBatchRunner* runner, const AudioEnsembleManifest& manifest,
                              float frame_rate_hz) {
  // The grid is sized by the recording's samples and not by the windows, so members sharing a
  // spectrogram get grids built from the same arguments, whatever their offsets.
  ZEMBREL_ASSIGN(FrameGrid grid, FrameGrid::new_from_samples(run.spectrogram.n_samples, run.spectrogram.sample_rate,
                                                             run.class_count, frame_rate_hz));
  const auto batch_size = static_cast<std::size_t>(manifest.inference_batch_size);
  SpectrogramWindowBatch batch{{}, {}, run.spectrogram.rows, run.frontend.config().window_columns};
  // Ten windows with a batch size of 4 are cut as 4, 4 and 2; the minimum keeps the last subspan
  // inside the list.
  for (std::size_t first = 0; first < windows.size(); first += batch_size) {
    // Values and start times are emptied together because infer_batches pairs them by window
    // index. Clearing keeps the capacity for the next batch.
    batch.data.clear();
    batch.start_times.clear();
    ZEMBREL_TRY(run.frontend.cut_windows(run.spectrogram,
                                         windows.subspan(first, std::min(batch_size, windows.size() - first)), batch));
    // Every batch goes into the same grid, so windows that overlap across a batch boundary still
    // accumulate in the frames they share.
    ZEMBREL_TRY(infer_batches(runner, batch, batch_size, run.frames_per_window, run.class_count, grid, frame_rate_hz));
  }
  return std::move(grid).finish();
}

// Each member's windows and frame map; members may run side by side, each alone on its own
// session and grid, so the maps have the bits of one member after another. A member without
// windows is left out with a warning; the first failure in member order is the call's.
Result<std::vector<FrameMap>> member_frame_maps(const AudioEnsembleManifest& manifest,
                                                const AudioEnsembleAssets& assets, const CachedSpectrogram& primary,
                                                const EnsembleSessions& sessions) {
  const std::size_t count = manifest.members.size();
  // One slot per member, allocated before the work starts: each call writes only slot i, so no
  // lock is needed and the order of completion does not matter.
  std::vector<Result<std::optional<FrameMap>>> outcomes(count, std::optional<FrameMap>());
  std::vector<std::exception_ptr> thrown(count);
  const auto work = [&](std::size_t i) {
    try {
      // The inner lambda gives the early returns of the macros a place to land: an error becomes
      // this member's outcome instead of leaving the worker.
      outcomes[i] = [&]() -> Result<std::optional<FrameMap>> {
        const AudioEnsembleMember& member = manifest.members[i];
        const ModelRun run{assets.frontend, primary, member.offset_s, member.lead_window, manifest.frames_per_window,
                           manifest.class_count};
        ZEMBREL_ASSIGN(std::vector<WindowPlacement> windows, windows_of(run));
        if (windows.empty()) return std::optional<FrameMap>();
        // The index is captured by value and selects the member's own session, while the sessions
        // are held by reference for the length of the call.
        const EnsembleBatchRunner runner = [&sessions, i](std::span<const float> values, std::size_t n,
                                                          std::size_t rows, std::size_t columns) {
          return sessions.member(i, values, n, rows, columns);
        };
        ZEMBREL_ASSIGN(FrameMap map, frame_map_of(run, windows, &runner, manifest, manifest.frame_rate_hz));
        return std::optional<FrameMap>(std::move(map));
      }();
    } catch (...) {
      // Kept per member, so that the caller gets the exception of the earliest failing member and
      // not of whichever happened to throw first.
      thrown[i] = std::current_exception();
    }
  };
  run_spread(&sessions.members, count, work);
  std::vector<FrameMap> maps;
  for (std::size_t i = 0; i < count; ++i) {
    // This has to come before the outcome is looked at: a member that threw still has its initial
    // empty outcome, which would otherwise pass for a member without windows.
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    Result<std::optional<FrameMap>>& outcome = outcomes[i];
    if (!outcome) return std::move(outcome).error();
    // A successful outcome without a map means that the member had no windows, as opposed to an
    // error, which has already been returned above.
    if (!*outcome) {
      const AudioEnsembleMember& member = manifest.members[i];
      ZEMBREL_WARN(kTarget,
                   log_message("audio ensemble member produced no usable windows; excluding it from the frame-map "
                               "mean"),
                   log_field("member_id", member.id), log_field("member_offset_s", member.offset_s),
                   log_field("member_lead_window", member.lead_window));
      // The member is left out of the list rather than added as zeros: of three members with one
      // skipped, two maps go into the mean.
      continue;
    }
    maps.push_back(std::move(**outcome));
  }
  return maps;
}

// The auxiliary model on its own spectrogram of the same input, merged into `map` by maximum.
Result<void> merge_auxiliary(const AudioEnsembleManifest& manifest, const AudioEnsembleAssets& assets,
                             const AudioInput& input, const EnsembleSessions& sessions, FrameMap& map) {
  // Both optionals are dereferenced unchecked; the caller tests them first.
  const AudioEnsembleAuxiliary& auxiliary = *manifest.auxiliary;
  const AuxiliaryAssets& auxiliary_assets = *assets.auxiliary;
  ZEMBREL_ASSIGN(CachedSpectrogram spectrogram, auxiliary_assets.frontend.prepare(input, &sessions.parallel));
  const ModelRun run{auxiliary_assets.frontend, spectrogram, auxiliary.offset_s, auxiliary.lead_window,
                     auxiliary.frames_per_window, auxiliary.class_count};
  ZEMBREL_ASSIGN(std::vector<WindowPlacement> windows, windows_of(run));
  if (windows.empty()) {
    ZEMBREL_WARN(kTarget,
                 log_message("audio ensemble auxiliary produced no usable windows; leaving the primary frame map "
                             "unchanged"),
                 log_field("auxiliary_id", auxiliary.id));
    return Ok{};
  }
  // Without an auxiliary session the runner is null, and infer_batches reports that at the first
  // window. A recording too short to give the auxiliary any window has already returned above, so
  // it does not need the session.
  const EnsembleBatchRunner* runner = sessions.auxiliary ? &*sessions.auxiliary : nullptr;
  // The auxiliary has its own frame rate and shapes but shares the manifest's batch size with the
  // members.
  ZEMBREL_ASSIGN(FrameMap auxiliary_map, frame_map_of(run, windows, runner, manifest, auxiliary.frame_rate_hz));
  // The label count equals the auxiliary's class count, which loading has checked, so it serves as
  // the width of the auxiliary map.
  return merge_frame_map_max(map, manifest.class_count, auxiliary_map, auxiliary_assets.labels.size(),
                             auxiliary_assets.merge_pairs);
}

}  // namespace

Result<AudioDetectResult> detect_audio_ensemble(const AudioEnsembleManifest& manifest,
                                                const AudioEnsembleAssets& assets, const AudioInput& input,
                                                float threshold, const EnsembleSessions& sessions) {
  ZEMBREL_ASSIGN(CachedSpectrogram primary, assets.frontend.prepare(input, &sessions.parallel));
  // Nothing is accumulated in this grid. It supplies the frame count for the mean, which is
  // therefore known even when every member was left out and the list of maps is empty.
  ZEMBREL_ASSIGN(FrameGrid frames, FrameGrid::new_from_samples(primary.n_samples, primary.sample_rate,
                                                               manifest.class_count, manifest.frame_rate_hz));
  ZEMBREL_ASSIGN(std::vector<FrameMap> maps, member_frame_maps(manifest, assets, primary, sessions));
  ZEMBREL_ASSIGN(FrameMap map, mean_member_grids(maps, frames.n_frames(), manifest.class_count));
  // Runs after the mean, so the auxiliary is weighed against the finished average and not counted
  // as one more member: for a merged pair, a mean of 0.4 and an auxiliary score of 0.7 give 0.7.
  // It is skipped unless the manifest names an auxiliary and its assets were loaded.
  if (manifest.auxiliary && assets.auxiliary) ZEMBREL_TRY(merge_auxiliary(manifest, assets, input, sessions, map));
  // The threshold enters only here, on the combined map, so a score that is low in one member can
  // still contribute through the mean.
  ZEMBREL_ASSIGN(std::vector<AudioSegment> segments,
                 frame_map_to_segments(map, manifest.class_count, assets.labels, MultiLabelActivation::None,
                                       manifest.max_classes, manifest.frame_rate_hz, threshold));
  return AudioDetectResult{std::move(segments), primary.duration_s, primary.sample_rate, 0.0f};
}

}  // namespace zembrel
