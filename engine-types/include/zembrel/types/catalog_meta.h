// Catalog metadata, provenance and drift reference shared by model, pipeline and ensemble manifests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/types/result.h"
#include "zembrel/types/toml_read.h"

namespace zembrel {

enum class GeoScope : std::uint8_t { Global, Regional, Foundational };
enum class JyraRelationship : std::uint8_t { FirstParty, ThirdParty, Unverified };

// "global", "regional", "foundational".
std::string_view geo_scope_text(GeoScope scope) noexcept;
// "first_party", "third_party", "unverified".
std::string_view jyra_relationship_text(JyraRelationship relationship) noexcept;

struct CatalogMetadata {
  std::optional<std::string> display_name;
  std::vector<std::string> family;
  std::optional<bool> species_direct;
  std::optional<std::string> detector_gate_class;
  std::optional<GeoScope> geo_scope;
  std::vector<std::string> geo_regions;
  std::optional<std::string> geo_locality;

  bool operator==(const CatalogMetadata&) const = default;
};

struct ProvenanceRecord {
  std::optional<std::string> training_dataset_id;
  std::optional<std::string> training_experiment_id;
  std::optional<std::string> training_repo_commit;
  std::optional<std::string> developer;
  std::optional<std::string> owner;
  std::optional<JyraRelationship> jyra_relationship;

  bool operator==(const ProvenanceRecord&) const = default;
};

// The seven catalog keys as read from [model] or [pipeline], geo_scope still as text.
struct RawCatalog {
  std::optional<std::string> display_name;
  std::vector<std::string> family;
  std::optional<bool> species_direct;
  std::optional<std::string> detector_gate_class;
  std::optional<std::string> geo_scope;
  std::vector<std::string> geo_regions;
  std::optional<std::string> geo_locality;
};

// [provenance] as read, every key as text.
struct RawProvenance {
  std::optional<std::string> training_dataset_id;
  std::optional<std::string> training_experiment_id;
  std::optional<std::string> training_repo_commit;
  std::optional<std::string> developer;
  std::optional<std::string> owner;
  std::optional<std::string> jyra_relationship;
};

// Label -> reference share, ordered by label (byte-wise).
using DriftReference = std::map<std::string, float>;

// [drift_reference] as read.
struct RawDriftReference {
  DriftReference class_distribution;
};

// Typed reading of the seven catalog keys held directly in `table` ([model] or [pipeline]); Toml on failure.
Result<RawCatalog> read_raw_catalog(const TomlTable& table);
// Typed reading of the optional [provenance] table of `root`; Toml on failure.
Result<std::optional<RawProvenance>> read_raw_provenance(const TomlTable& root);
// Typed reading of the optional [drift_reference] table of `root` (numbers only); Toml on failure.
Result<std::optional<RawDriftReference>> read_raw_drift_reference(const TomlTable& root);

// The catalog rules of model and pipeline manifests, first failure returned as `failure_kind`
// (InvalidManifest for "manifest.toml", InvalidPipelineManifest for "pipeline.toml").
Result<CatalogMetadata> build_catalog_metadata(const RawCatalog& raw,
                                               DetailErrorKind failure_kind = ErrorKind::InvalidManifest);
// The provenance rules of model and pipeline manifests, first failure returned as `failure_kind`.
Result<ProvenanceRecord> build_provenance_record(const RawProvenance& raw,
                                                 DetailErrorKind failure_kind = ErrorKind::InvalidManifest);

// Direct reading (ensemble manifests): the keys of `table` with their types, geo_scope and
// jyra_relationship as enumerations (a text outside them is Toml naming the accepted values);
// no catalog or provenance rule runs.
Result<CatalogMetadata> read_catalog_metadata(const TomlTable& table);
Result<ProvenanceRecord> read_provenance_record(const TomlTable& table);

}  // namespace zembrel
