/*
 * Loads a pipeline manifest from a TOML file in two passes. The first reads every value into raw
 * structs, so type errors and missing keys surface first and unread keys can be reported. The
 * second checks the rules between steps and builds the typed result. The first error ends the load
 * and is returned.
 */
#include "zembrel/types/pipeline_manifest.h"

#include "zembrel/types/manifest.h"
#include "zembrel/types/text_file.h"
#include "zembrel/types/toml_read.h"

namespace zembrel {
namespace {

struct RawPipelineStep {
  std::string role;
  std::string model;
  std::optional<std::string> crop_from;
};

Error invalid_pipeline(std::string_view text) { return Error::of(ErrorKind::InvalidPipelineManifest, text); }

// Checks only types and presence, in this order. What the role and crop_from may say is judged
// later, in load_pipeline_manifest.
Result<RawPipelineStep> read_step(const TomlTable& table) {
  RawPipelineStep step;
  ZEMBREL_ASSIGN(step.role, req_string(table, "role"));
  ZEMBREL_ASSIGN(step.model, req_string(table, "model"));
  ZEMBREL_ASSIGN(step.crop_from, opt_string(table, "crop_from"));
  return step;
}

}  // namespace

std::string_view pipeline_step_role_text(PipelineStepRole role) noexcept {
  switch (role) {
    case PipelineStepRole::Detector: return "detector";
    case PipelineStepRole::Classifier: return "classifier";
  }
  return "detector";
}

Result<PipelineManifest> load_pipeline_manifest(const std::filesystem::path& path) {
  // Tested before reading so that an absent file gives ManifestNotFound rather than a general read
  // error.
  if (!path_has_metadata(path)) return Error::of(ErrorKind::ManifestNotFound, path.string());
  ZEMBREL_ASSIGN(std::string text, read_utf8_file(path));

  // One parse serves both the untyped look for "model" and the typed reading.
  ZEMBREL_ASSIGN(TomlDocument document, parse_toml(text));
  const TomlTable root = document.root();
  // A top-level "model" key is refused before [pipeline] is asked for, so such a file gets this
  // error and not one about a missing table.
  if (root.has("model")) return Error::of(ErrorKind::ExpectedPipelineManifest);

  ZEMBREL_ASSIGN(TomlTable pipeline, req_table(root, "pipeline"));
  ZEMBREL_ASSIGN(std::string id, req_string(pipeline, "id"));
  ZEMBREL_ASSIGN(std::vector<TomlTable> step_tables, req_table_array(pipeline, "steps"));
  std::vector<RawPipelineStep> raw_steps;
  raw_steps.reserve(step_tables.size());
  for (const TomlTable& table : step_tables) {
    ZEMBREL_ASSIGN(RawPipelineStep step, read_step(table));
    raw_steps.push_back(std::move(step));
  }
  ZEMBREL_ASSIGN(RawCatalog raw_catalog, read_raw_catalog(pipeline));
  ZEMBREL_ASSIGN(std::optional<RawProvenance> raw_provenance, read_raw_provenance(root));
  // Has to follow the last read, since a key counts as unread until a reader looks it up, and
  // comes before the checks below so that the warning appears even when they fail.
  warn_unread_keys(document, path);

  std::vector<PipelineStep> steps;
  steps.reserve(raw_steps.size());
  std::uint32_t detectors = 0;
  for (RawPipelineStep& raw : raw_steps) {
    PipelineStepRole role;
    if (raw.role == "detector") {
      // Stops at the maximum instead of wrapping, so a huge count can't come round to 1 and pass
      // the check below.
      if (detectors < UINT32_MAX) ++detectors;
      if (raw.crop_from) return invalid_pipeline("detector pipeline steps cannot set crop_from");
      role = PipelineStepRole::Detector;
    } else if (raw.role == "classifier") {
      // An absent crop_from is accepted too. The value is only checked: the finished step keeps
      // just the model and role.
      if (raw.crop_from && *raw.crop_from != "detector") {
        return invalid_pipeline("classifier crop_from must be 'detector', got '" + *raw.crop_from + "'");
      }
      role = PipelineStepRole::Classifier;
    } else {
      return invalid_pipeline("Unknown pipeline step role: '" + raw.role + "'");
    }
    steps.push_back(PipelineStep{std::move(raw.model), role});
  }
  // Also catches an empty steps array, which is reported as "found 0".
  if (detectors != 1) {
    return invalid_pipeline("Pipeline must have exactly one detector step, found " + std::to_string(detectors));
  }

  // Catalog before provenance: a file with both faults reports the catalog one.
  ZEMBREL_ASSIGN(CatalogMetadata catalog, build_catalog_metadata(raw_catalog, ErrorKind::InvalidPipelineManifest));
  std::optional<ProvenanceRecord> provenance;
  if (raw_provenance) {
    ZEMBREL_ASSIGN(provenance, build_provenance_record(*raw_provenance, ErrorKind::InvalidPipelineManifest));
  }
  return PipelineManifest{std::move(id), std::move(steps), std::move(catalog), std::move(provenance)};
}

}  // namespace zembrel
