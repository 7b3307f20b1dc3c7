/*
 * Tests two-stage pipelines in which a detector's finds are passed to a classifier. A named
 * pipeline must first be registered from its file and its models loaded, either one by one or
 * through prepare_pipeline(); running it then loads nothing. The ad hoc form takes a pair of model
 * ids and loads both itself. The remaining test checks how a classifier error is turned into a
 * failure record with a stage and a code.
 */
#include "zembrel/cpu/pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_models.h"
namespace zembrel::pipeline {
namespace {

// A tightly packed 8 by 8 RGB image: 8 pixels of 3 bytes make the row stride of 24, and 8 rows
// make 192 bytes.
ImageInput grey_pixels() {
  return ImageInput{ImageInput::Raw{std::vector<std::uint8_t>(8 * 8 * 3, 128), 8, 8, 24, PixelFormat::Rgb}};
}

// Errors about the image itself are blamed on the crop. A freed engine, an unloaded model or a
// model of the wrong type means the classifier is unavailable. The other kinds tried here, such as
// an invalid manifest, count as inference failures.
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
    // The id comes from the caller's argument, not from the error, which may name another model
    // such as "d" or "a" in the table.
    EXPECT_EQ(failure.model_id, "species");
    EXPECT_EQ(failure.message, c.error.message());
  }
}

TEST(LoadNamedPipeline, RegistersOnlyAFileThatNamesTheRequestedIdentifier) {
  const std::unique_ptr<Engine> created = testing::make_test_engine(testing::test_models("engine"));
  ASSERT_NE(created, nullptr);
  const Engine& engine = *created;
  // Looking up a pipeline does not read its file, so it stays unknown until it is loaded
  // explicitly.
  auto missing = engine.get_pipeline("pipe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Pipeline 'pipe' not found");

  ASSERT_TRUE(load_named_pipeline(engine, "pipe"));
  auto pipeline = engine.get_pipeline("pipe");
  ASSERT_TRUE(pipeline) << pipeline.error().message();
  EXPECT_EQ(pipeline->id, "pipe");
  EXPECT_EQ(pipeline->steps.size(), 2u);

  // Registering this file would replace the pipeline it names.
  auto elsewhere = load_named_pipeline(engine, "pipe_elsewhere");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "Pipeline 'pipe_elsewhere' not found");
  // Neither name may be registered: not the one written in the file, nor the one that was
  // requested.
  EXPECT_FALSE(engine.get_pipeline("pipe_in_file"));
  EXPECT_FALSE(engine.get_pipeline("pipe_elsewhere"));

  auto refused = load_named_pipeline(engine, "a/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::PathTraversal);
}

TEST(PreparePipeline, LoadsWhatTheBatchNeedsAndGivesTheDetector) {
  const std::unique_ptr<Engine> created = testing::make_test_engine(testing::test_models("engine"));
  ASSERT_NE(created, nullptr);
  const Engine& engine = *created;
  // For a named pipeline the call registers it and loads every step's model, but only the
  // detector's handle is returned. The classifier is therefore looked up separately below.
  auto named = prepare_pipeline(engine, PipelineSelection{PipelineSelection::Named{"pipe"}});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->model_id(), "detector");
  EXPECT_TRUE(engine.get_model_handle("classifier")) << "every step's model is loaded";

  auto no_detector = prepare_pipeline(engine, PipelineSelection{PipelineSelection::Adhoc{"nowhere", "classifier"}});
  ASSERT_FALSE(no_detector);
  EXPECT_EQ(no_detector.error().kind(), ErrorKind::ManifestNotFound);
  // The classifier exists and can be loaded, so this refusal is about its role: it cannot stand in
  // the detector's place.
  auto incompatible =
      prepare_pipeline(engine, PipelineSelection{PipelineSelection::Adhoc{"classifier", "classifier"}});
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error().kind(), ErrorKind::IncompatiblePipeline);
}

// Walks through the states in order, each call failing for the next missing thing: no
// registration, then no models, then one model, then success. The message lists only the models
// still unloaded, in step order.
TEST(RunPipeline, NeedsTheRegisteredPipelineAndEveryStepModelLoaded) {
  const std::unique_ptr<Engine> created = testing::make_test_engine(testing::test_models("engine"));
  ASSERT_NE(created, nullptr);
  const Engine& engine = *created;
  const DetectOptions options;

  Result<PipelineResult> unregistered = run_pipeline(engine, "pipe", grey_pixels(), options, std::nullopt);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(), "Pipeline 'pipe' not found");

  ASSERT_TRUE(load_named_pipeline(engine, "pipe"));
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
  // The plain grey image yields no detections, so the classifier has nothing to classify. Its
  // provenance must be filled in all the same.
  EXPECT_TRUE(ran->detections.empty());
  EXPECT_EQ(ran->stage_provenance.detector.model_id, "detector");
  ASSERT_TRUE(ran->stage_provenance.classifier);
  EXPECT_EQ(ran->stage_provenance.classifier->model_id, "classifier");
}

TEST(RunPipelineAdhoc, LoadsBothModelsAndNamesThePair) {
  const std::unique_ptr<Engine> created = testing::make_test_engine(testing::test_models("engine"));
  ASSERT_NE(created, nullptr);
  const Engine& engine = *created;
  Result<PipelineResult> ran =
      run_pipeline_adhoc(engine, grey_pixels(), "detector", "classifier", DetectOptions{}, std::nullopt);
  ASSERT_TRUE(ran) << ran.error().message();
  // An ad hoc run has no registered name, so its id is built from the two models, detector first.
  EXPECT_EQ(ran->pipeline_id, "adhoc:detector+classifier");
  EXPECT_TRUE(engine.get_model_handle("detector"));
  EXPECT_TRUE(engine.get_model_handle("classifier"));

  // Both models are already loaded by now, so the refusal comes from the check that the first one
  // is a detector.
  Result<PipelineResult> refused =
      run_pipeline_adhoc(engine, grey_pixels(), "classifier", "classifier", DetectOptions{}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::IncompatiblePipeline);
}

}  // namespace
}  // namespace zembrel::pipeline
