// The audio frame ensemble manifest ("ensemble.toml"): its records and its one loader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/types/catalog_meta.h"
#include "zembrel/types/result.h"

namespace zembrel {

enum class EnsembleCombine : std::uint8_t { Mean };
enum class AuxiliaryMergeOp : std::uint8_t { Max };
enum class ChannelSelection : std::uint8_t { Average, LowerSpectrogramEnergy };
enum class ShortWindowPolicy : std::uint8_t { Stop, Skip };

// The settings of one cached spectrogram front end, as read.
struct CachedSpectrogramConfig {
  std::uint32_t sample_rate = 0;
  std::uint64_t n_fft = 0;
  std::uint64_t win_length = 0;
  std::uint64_t hop_length = 0;
  std::uint64_t filter_rows = 0;
  std::uint64_t filter_columns = 0;
  std::uint64_t chunk_samples = 0;
  std::uint64_t chunk_columns = 0;
  float window_duration_s = 0.0f;
  std::uint64_t window_columns = 0;
  std::uint64_t min_coverage_columns = 0;
  float audio_power = 0.0f;
  ChannelSelection channel_selection = ChannelSelection::Average;
  float channel_check_seconds = 0.0f;
  ShortWindowPolicy short_window = ShortWindowPolicy::Stop;
  std::string window_file;
  std::string window_sha256;
  std::string filterbank_file;
  std::string filterbank_sha256;

  bool operator==(const CachedSpectrogramConfig&) const = default;
};

struct AudioEnsembleMember {
  std::string id;
  std::string file;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string input_name;
  std::string output_name;
  float offset_s = 0.0f;
  bool lead_window = false;

  bool operator==(const AudioEnsembleMember&) const = default;
};

// Which auxiliary class (by label) feeds which primary class.
struct AuxiliaryMerge {
  std::string from;
  std::string to;

  bool operator==(const AuxiliaryMerge&) const = default;
};

struct AudioEnsembleAuxiliary {
  std::string id;
  std::string file;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string input_name;
  std::string output_name;
  std::string labels_file;
  std::string labels_sha256;
  std::uint64_t class_count = 0;
  std::uint64_t frames_per_window = 0;
  float frame_rate_hz = 0.0f;
  float offset_s = 0.0f;
  bool lead_window = false;
  AuxiliaryMergeOp operation = AuxiliaryMergeOp::Max;
  CachedSpectrogramConfig frontend;
  std::vector<AuxiliaryMerge> merge;

  bool operator==(const AudioEnsembleAuxiliary&) const = default;
};

struct AudioEnsembleDriftReference {
  DriftReference class_distribution;

  bool operator==(const AudioEnsembleDriftReference&) const = default;
};

// A validated "ensemble.toml"; immutable once loaded. Texts are kept exactly as written.
struct AudioEnsembleManifest {
  std::string id;
  std::string kind;
  std::optional<std::string> version;
  std::optional<std::string> description;
  bool is_default = false;
  float frame_rate_hz = 0.0f;
  std::uint64_t frames_per_window = 0;
  std::uint64_t class_count = 0;
  float confidence_threshold = 0.0f;
  std::uint64_t max_classes = 0;
  std::uint64_t inference_batch_size = 200;
  EnsembleCombine combine = EnsembleCombine::Mean;
  std::string labels_file;
  std::string labels_sha256;
  CachedSpectrogramConfig frontend;
  std::vector<AudioEnsembleMember> members;
  std::optional<AudioEnsembleAuxiliary> auxiliary;
  std::optional<ProvenanceRecord> provenance;
  std::optional<AudioEnsembleDriftReference> drift_reference;
  CatalogMetadata catalog;

  bool operator==(const AudioEnsembleManifest&) const = default;
};

// Reads and validates one "ensemble.toml". ManifestNotFound when the path has no metadata, Io
// when it cannot be read as UTF-8, ExpectedEnsembleManifest for a model or pipeline manifest,
// Toml for reader errors, InvalidAudioEnsembleManifest or PathTraversal for the rules.
Result<AudioEnsembleManifest> load_audio_ensemble_manifest(const std::filesystem::path& path);

}  // namespace zembrel
