/*
 * Maps the pipeline's coordinate source, failure stage and failure code enums to fixed snake_case
 * texts. No switch has a default, so a compiler that checks enum switches can warn about an
 * enumerator without a case. The views refer to string literals and stay valid for the whole run.
 */
#include "zembrel/types/types.h"

namespace zembrel {

std::string_view pipeline_coordinate_source_text(PipelineCoordinateSource source) noexcept {
  switch (source) {
    case PipelineCoordinateSource::DetectorPixels: return "detector_pixels";
    case PipelineCoordinateSource::NormalizedBbox: return "normalized_bbox";
  }
  // Reached only by a value outside the listed enumerators, so a noexcept function still returns
  // text.
  return "normalized_bbox";
}

std::string_view pipeline_failure_stage_text(PipelineFailureStage stage) noexcept {
  switch (stage) {
    case PipelineFailureStage::Crop: return "crop";
    case PipelineFailureStage::Classifier: return "classifier";
  }
  return "crop";
}

std::string_view pipeline_failure_code_text(PipelineFailureCode code) noexcept {
  switch (code) {
    case PipelineFailureCode::CropInvalidBbox: return "crop_invalid_bbox";
    case PipelineFailureCode::CropCoordsUnavailable: return "crop_coords_unavailable";
    case PipelineFailureCode::CropDegenerate: return "crop_degenerate";
    case PipelineFailureCode::CropPreprocess: return "crop_preprocess";
    case PipelineFailureCode::ClassifierInference: return "classifier_inference";
    case PipelineFailureCode::ClassifierEmpty: return "classifier_empty";
    case PipelineFailureCode::ClassifierUnavailable: return "classifier_unavailable";
  }
  return "classifier_unavailable";
}

}  // namespace zembrel
