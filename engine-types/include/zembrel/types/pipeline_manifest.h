// "pipeline.toml": a named detect-then-classify pipeline.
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

enum class PipelineStepRole : std::uint8_t { Detector, Classifier };

// "detector", "classifier".
std::string_view pipeline_step_role_text(PipelineStepRole role) noexcept;

struct PipelineStep {
  std::string model;
  PipelineStepRole role = PipelineStepRole::Detector;

  bool operator==(const PipelineStep&) const = default;
};

// A validated pipeline: exactly one detector step; classifier steps in any number and position.
struct PipelineManifest {
  std::string id;
  std::vector<PipelineStep> steps;
  CatalogMetadata catalog;
  std::optional<ProvenanceRecord> provenance;

  bool operator==(const PipelineManifest&) const = default;
};

// Reads and validates one "pipeline.toml": ManifestNotFound, Io, ExpectedPipelineManifest, Toml
// or InvalidPipelineManifest. The identifier and the step models are not checked here.
Result<PipelineManifest> load_pipeline_manifest(const std::filesystem::path& path);

}  // namespace zembrel
