// What an audio frame ensemble needs besides its models: labels and front ends loaded and
// checked, and the computation of one request over member sessions the engine supplies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zembrel/core/cached_spectrogram.h"
#include "zembrel/core/frame_grid.h"
#include "zembrel/types/audio_ensemble.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

struct AuxiliaryAssets {
  CachedSpectrogramFrontend frontend;
  std::vector<std::string> labels;
  std::vector<MergePair> merge_pairs;
};

// The loaded contents of an ensemble's asset files (everything but the models).
struct AudioEnsembleAssets {
  CachedSpectrogramFrontend frontend;
  std::vector<std::string> labels;
  std::optional<AuxiliaryAssets> auxiliary;

  // Labels first, then the front end; for the auxiliary model the same, then its merge pairs.
  static Result<AudioEnsembleAssets> load(const std::filesystem::path& manifest_path,
                                          const AudioEnsembleManifest& manifest);
};

// The directory of "ensemble.toml", against which its file names are joined.
std::filesystem::path ensemble_base_dir(const std::filesystem::path& manifest_path);

// Reads the labels file once, checks its digest, then its label count: one label per line,
// CR before LF dropped, empty lines skipped, other lines trimmed of Unicode white space.
Result<std::vector<std::string>> load_labels_with_hash(const std::filesystem::path& base, const std::string& file,
                                                       const std::string& sha256, std::uint64_t count);

// Runs one batch of `windows` windows (rows × columns values each) through a model and returns
// its output values.
using EnsembleBatchRunner = std::function<Result<std::vector<float>>(std::span<const float> values,
                                                                     std::size_t windows, std::size_t rows,
                                                                     std::size_t columns)>;

// Runs the batch's windows in runs of `batch_size` and adds each window's frame map to `grid` at
// the window's start frame. Without a runner (no auxiliary session) the first run fails.
Result<void> infer_batches(const EnsembleBatchRunner* runner, const SpectrogramWindowBatch& batch,
                           std::uint64_t batch_size, std::uint64_t frames_per_window, std::uint64_t class_count,
                           FrameGrid& grid, float frame_rate_hz);

// Runs one batch through the session of member `index` (manifest order).
using EnsembleMemberRunner = std::function<Result<std::vector<float>>(std::size_t index, std::span<const float> values,
                                                                      std::size_t windows, std::size_t rows,
                                                                      std::size_t columns)>;

// The sessions a request runs on, supplied by the engine.
struct EnsembleSessions {
  EnsembleMemberRunner member;
  std::optional<EnsembleBatchRunner> auxiliary;
  // Where the cached spectrograms' frames are computed; empty: on the calling thread.
  ParallelFor parallel;
  // Where the members run side by side, each on its own session and frame grid; empty: one
  // after another on the calling thread.
  ParallelFor members;
};

// One recording after the request's checks: the cached spectrogram once for every member, each
// member's windows on its own schedule, the mean of the member frame maps, the auxiliary map
// merged by maximum, and one segment per frame whose classes pass `threshold`. The caller
// times the call and fills in processing_time_ms.
Result<AudioDetectResult> detect_audio_ensemble(const AudioEnsembleManifest& manifest,
                                                const AudioEnsembleAssets& assets, const AudioInput& input,
                                                float threshold, const EnsembleSessions& sessions);

}  // namespace zembrel
