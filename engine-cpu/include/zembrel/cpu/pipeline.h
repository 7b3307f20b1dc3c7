// Detect-then-classify pipelines: detect, crop every detection, classify the crops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zembrel/core/postprocess.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/cpu/preprocess.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel::pipeline {

inline constexpr std::string_view kLogTarget = "zembrel_engine::pipeline";

// A named pipeline, or an ad hoc detector and classifier pair.
struct PipelineSelection {
  struct Named {
    std::string pipeline_id;
  };
  struct Adhoc {
    std::string detector_id;
    std::string classifier_id;
  };
  std::variant<Named, Adhoc> form;
};

// Reads <model_dir>/<pipeline_id>/pipeline.toml on every call (after the identifier guard, so a
// refused identifier reads nothing) and registers it, but only when the file names `pipeline_id`:
// registering first would let this directory replace another pipeline. PipelineNotFound otherwise.
Result<PipelineManifest> load_named_pipeline(const Engine& engine, const std::string& pipeline_id);

// Everything a batch needs before its first image, then the detector's handle. Named: the
// pipeline is read and registered and every step's model loaded, in step order. Ad hoc: the
// pair's catalog kinds are checked when both are listed, and the classifier is loaded.
Result<ModelHandle> prepare_pipeline(const Engine& engine, const PipelineSelection& selection);

// One image through the selected pipeline: run_pipeline or run_pipeline_adhoc.
Result<PipelineResult> run_selected_pipeline(const Engine& engine, const PipelineSelection& selection,
                                             const ImageInput& image, const DetectOptions& options,
                                             std::optional<std::uint32_t> top_k);

// run_selected_pipeline() of every input, in input order, the next images decoded (and their
// tensors for `detector`, the handle prepare_pipeline gave) on `threads` workers while the
// models run. The engine and the inputs must outlive the batch.
OrderedBatch<PipelineResult> run_selected_each(const Engine& engine, const PipelineSelection& selection,
                                               const ModelHandle& detector, std::span<const ImageInput> inputs,
                                               const DetectOptions& options, std::optional<std::uint32_t> top_k,
                                               std::uint32_t threads);

// A registered named pipeline whose step models are loaded already; nothing is loaded here.
Result<PipelineResult> run_pipeline(const Engine& engine, const std::string& pipeline_id, const ImageInput& image,
                                    const DetectOptions& options, std::optional<std::uint32_t> top_k);

// A detector and a classifier by identifier, checked against the catalog and loaded on demand;
// the pipeline is called "adhoc:{detector}+{classifier}".
Result<PipelineResult> run_pipeline_adhoc(const Engine& engine, const ImageInput& image, const std::string& detector_id,
                                          const std::string& classifier_id, const DetectOptions& options,
                                          std::optional<std::uint32_t> top_k);

// The shared body. Without a classifier the pipeline only detects. The image is decoded once:
// detection and the crops read the same pixels, in place. Failures of single crops or classifications
// are recorded on their detections; everything else fails the call.
Result<PipelineResult> run_pipeline_with_handles(std::string pipeline_id, const ModelHandle& detector,
                                                 const std::optional<ModelHandle>& classifier, const ImageInput& image,
                                                 const DetectOptions& options, std::optional<std::uint32_t> top_k,
                                                 std::chrono::steady_clock::time_point start);

// The [model] id, version and checksum of the handle's manifest.
PipelineStageProvenance stage_provenance(const ModelHandle& handle);

// A classification error recorded on a detection, its stage and code chosen by the error's kind.
PipelineFailure classifier_failure(const Error& error, const std::string& classifier_id);

}  // namespace zembrel::pipeline
