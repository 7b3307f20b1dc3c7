#include "zembrel/cpu/pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace zembrel::pipeline {
namespace {

std::filesystem::path engine_models() {
  const char* dir = std::getenv("ZEMBREL_TEST_MODELS");
  return std::filesystem::path(dir ? dir : "models") / "engine";
}

ImageInput grey_pixels() {
  return ImageInput{ImageInput::Raw{std::vector<std::uint8_t>(8 * 8 * 3, 128), 8, 8, 24, PixelFormat::Rgb}};
}

TEST(ClassifierFailure, ChoosesStageAndCodeByTheErrorsKind) {
  struct Case {
    Error error;
    PipelineFailureStage stage;
    PipelineFailureCode code;
  } cases[] = {
      {Error::of(ErrorKind::ImageDecode, "bad crop"), PipelineFailureStage::Crop, PipelineFailureCode::CropPreprocess},
      {Error::invalid_stride(3, 4, 3), PipelineFailureStage::Crop, PipelineFailureCode::CropPreprocess},
      {Error::of(ErrorKind::ImageNotFound, "x.png"), PipelineFailureStage::Crop, PipelineFailureCode::CropPreprocess},
      {Error::of(ErrorKind::EngineFreed), PipelineFailureStage::Classifier, PipelineFailureCode::ClassifierUnavailable},
      {Error::of(ErrorKind::ModelUnloaded), PipelineFailureStage::Classifier,
       PipelineFailureCode::ClassifierUnavailable},
      {Error::of(ErrorKind::IsDetector, "d", "yolo_e2e"), PipelineFailureStage::Classifier,
       PipelineFailureCode::ClassifierUnavailable},
      {Error::of(ErrorKind::IsAudioModel, "a", "mel_spectrogram"), PipelineFailureStage::Classifier,
       PipelineFailureCode::ClassifierUnavailable},
      {ort_error("softmax logits contain non-finite values"), PipelineFailureStage::Classifier,
       PipelineFailureCode::ClassifierInference},
      {invalid_manifest("anything"), PipelineFailureStage::Classifier, PipelineFailureCode::ClassifierInference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    const PipelineFailure failure = classifier_failure(c.error, "species");
    EXPECT_EQ(failure.stage, c.stage);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.model_id, "species");
    EXPECT_EQ(failure.message, c.error.message());
  }
}

TEST(RunPipeline, NeedsTheRegisteredPipelineAndEveryStepModelLoaded) {
  auto created = Engine::create(EngineConfig::make(Device::cpu(), engine_models(), 1, 1));
  ASSERT_TRUE(created) << created.error().message();
  const Engine& engine = **created;
  const DetectOptions options;

  Result<PipelineResult> unregistered = run_pipeline(engine, "pipe", grey_pixels(), options, std::nullopt);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(), "Pipeline 'pipe' not found");

  ASSERT_TRUE(engine.load_pipeline_by_id("pipe"));
  Result<PipelineResult> none_loaded = run_pipeline(engine, "pipe", grey_pixels(), options, std::nullopt);
  ASSERT_FALSE(none_loaded);
  EXPECT_EQ(none_loaded.error().message(), "Pipeline 'pipe' references unloaded models: detector, classifier");

  // Running never loads: only the missing model is named.
  ASSERT_TRUE(engine.get_or_load_model("detector"));
  Result<PipelineResult> one_loaded = run_pipeline(engine, "pipe", grey_pixels(), options, std::nullopt);
  ASSERT_FALSE(one_loaded);
  EXPECT_EQ(one_loaded.error().message(), "Pipeline 'pipe' references unloaded models: classifier");

  ASSERT_TRUE(engine.get_or_load_model("classifier"));
  Result<PipelineResult> ran = run_pipeline(engine, "pipe", grey_pixels(), options, std::nullopt);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->pipeline_id, "pipe");
  EXPECT_EQ(ran->image_width, 8u);
  EXPECT_TRUE(ran->detections.empty());
  EXPECT_EQ(ran->stage_provenance.detector.model_id, "detector");
  ASSERT_TRUE(ran->stage_provenance.classifier);
  EXPECT_EQ(ran->stage_provenance.classifier->model_id, "classifier");
}

TEST(RunPipelineAdhoc, LoadsBothModelsAndNamesThePair) {
  auto created = Engine::create(EngineConfig::make(Device::cpu(), engine_models(), 1, 1));
  ASSERT_TRUE(created) << created.error().message();
  const Engine& engine = **created;
  Result<PipelineResult> ran =
      run_pipeline_adhoc(engine, grey_pixels(), "detector", "classifier", DetectOptions{}, std::nullopt);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->pipeline_id, "adhoc:detector+classifier");
  EXPECT_TRUE(engine.get_model_handle("detector"));
  EXPECT_TRUE(engine.get_model_handle("classifier"));

  Result<PipelineResult> refused =
      run_pipeline_adhoc(engine, grey_pixels(), "classifier", "classifier", DetectOptions{}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::IncompatiblePipeline);
}

}  // namespace
}  // namespace zembrel::pipeline
