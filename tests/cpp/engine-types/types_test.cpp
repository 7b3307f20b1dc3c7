/*
 * Checks that the text functions for pipeline coordinate sources, failure stages and failure codes
 * return fixed snake_case names, by running one table of actual and expected pairs through a
 * single loop.
 */
#include "zembrel/types/types.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zembrel {
namespace {

TEST(PipelineEnumerations, ReadAsTheirSnakeCaseTexts) {
  struct Case {
    // Both members are views and own nothing, so the text functions must return text that outlives
    // the call.
    std::string_view text;
    std::string_view expected;
  };
  // An enumerator without a row here is not checked, so add one with each new value.
  const Case cases[] = {
      {pipeline_coordinate_source_text(PipelineCoordinateSource::DetectorPixels), "detector_pixels"},
      {pipeline_coordinate_source_text(PipelineCoordinateSource::NormalizedBbox), "normalized_bbox"},
      {pipeline_failure_stage_text(PipelineFailureStage::Crop), "crop"},
      {pipeline_failure_stage_text(PipelineFailureStage::Classifier), "classifier"},
      {pipeline_failure_code_text(PipelineFailureCode::CropInvalidBbox), "crop_invalid_bbox"},
      {pipeline_failure_code_text(PipelineFailureCode::CropCoordsUnavailable), "crop_coords_unavailable"},
      {pipeline_failure_code_text(PipelineFailureCode::CropDegenerate), "crop_degenerate"},
      {pipeline_failure_code_text(PipelineFailureCode::CropPreprocess), "crop_preprocess"},
      {pipeline_failure_code_text(PipelineFailureCode::ClassifierInference), "classifier_inference"},
      {pipeline_failure_code_text(PipelineFailureCode::ClassifierEmpty), "classifier_empty"},
      {pipeline_failure_code_text(PipelineFailureCode::ClassifierUnavailable), "classifier_unavailable"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share one expectation.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.text, c.expected);
  }
}

}  // namespace
}  // namespace zembrel
