// Detect-then-classify pipelines: detect, crop every detection, classify the crops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/core/postprocess.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel::pipeline {

inline constexpr std::string_view kLogTarget = "zembrel_engine::pipeline";

// A registered named pipeline whose step models are loaded already; nothing is loaded here.
Result<PipelineResult> run_pipeline(const Engine& engine, const std::string& pipeline_id, const ImageInput& image,
                                    const DetectOptions& options, std::optional<std::uint32_t> top_k);

// A detector and a classifier by identifier, checked against the catalog and loaded on demand;
// the pipeline is called "adhoc:{detector}+{classifier}".
Result<PipelineResult> run_pipeline_adhoc(const Engine& engine, const ImageInput& image, const std::string& detector_id,
                                          const std::string& classifier_id, const DetectOptions& options,
                                          std::optional<std::uint32_t> top_k);

// The shared body. Without a classifier the pipeline only detects. The image is decoded once:
// detection and the crops read the same pixels. Failures of single crops or classifications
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
