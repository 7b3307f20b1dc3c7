/*
 * Checks that derive_model_type picks a model's kind from its preprocessing method, its
 * postprocessing method and, in some cases, its subtype. One test feeds hand-built method values
 * through a table of combinations. The other takes the same three inputs from manifests that went
 * through the loader, so it also fails when parsing and derivation disagree about a method.
 */
#include "zembrel/types/model_type.h"

#include <gtest/gtest.h>

#include "support/manifest_fixture.h"
#include "zembrel/types/manifest.h"

namespace zembrel {
namespace {

using Pre = PreprocessMethod;
using Post = PostprocessMethod;

// The subtype decides between OverheadDetector and Detector in the two RetinaNetSoftNms rows; the
// rows that set Overhead on a classifier, an encoder or an audio model expect it to change
// nothing. Preprocessing settles image against audio: Sigmoid gives Classifier after Letterbox but
// AudioDetector after MelSpectrogram.
TEST(DeriveModelType, FollowsTheMethodsAndReadsTheSubtypeOnlyForImageDetectors) {
  struct Case {
    const char* name;
    Pre pre;
    Post post;
    ModelSubtype subtype;
    ModelType expected;
  } cases[] = {
      {"resize_min_max retinanet overhead", {Pre::ResizeMinMax{}}, {Post::RetinaNetSoftNms{}}, ModelSubtype::Overhead,
       ModelType::OverheadDetector},
      {"resize_min_max retinanet standard", {Pre::ResizeMinMax{}}, {Post::RetinaNetSoftNms{}}, ModelSubtype::Standard,
       ModelType::Detector},
      {"letterbox yolo", {Pre::Letterbox{}}, {Post::YoloE2e{}}, ModelSubtype::Standard, ModelType::Detector},
      {"resize heatmap overhead", {Pre::Resize{}}, {Post::HeatmapPeaks{}}, ModelSubtype::Overhead,
       ModelType::OverheadDetector},
      {"letterbox tf_event_peaks", {Pre::Letterbox{}}, {Post::TfEventPeaks{}}, ModelSubtype::Standard,
       ModelType::Detector},
      {"letterbox sigmoid overhead", {Pre::Letterbox{}}, {Post::Sigmoid{}}, ModelSubtype::Overhead,
       ModelType::Classifier},
      {"resize_crop softmax", {Pre::ResizeCrop{}}, {Post::Softmax{}}, ModelSubtype::Standard, ModelType::Classifier},
      {"resize embedding overhead", {Pre::Resize{}}, {Post::Embedding{}}, ModelSubtype::Overhead,
       ModelType::ImageEncoder},
      {"resize embedding standard", {Pre::Resize{}}, {Post::Embedding{}}, ModelSubtype::Standard,
       ModelType::ImageEncoder},
      {"mel sigmoid", {Pre::MelSpectrogram{}}, {Post::Sigmoid{}}, ModelSubtype::Standard, ModelType::AudioDetector},
      {"mel softmax", {Pre::MelSpectrogram{}}, {Post::Softmax{}}, ModelSubtype::Standard,
       ModelType::AudioClassifier},
      {"raw_audio softmax", {Pre::RawAudio{}}, {Post::Softmax{}}, ModelSubtype::Standard,
       ModelType::AudioClassifier},
      {"raw_audio multi_label overhead", {Pre::RawAudio{}}, {Post::MultiLabel{}}, ModelSubtype::Overhead,
       ModelType::AudioClassifier},
      {"pcen tf_event_peaks overhead", {Pre::PcenSpectrogram{}}, {Post::TfEventPeaks{}}, ModelSubtype::Overhead,
       ModelType::AudioEventDetector},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derive_model_type(c.pre, c.post, c.subtype), c.expected);
  }
}

TEST(DeriveModelType, GivesTheKindOfALoadedManifest) {
  testing::ManifestDoc doc;
  // Appended, so what the fixture already put in this section stays; the two assignments below
  // replace their sections whole.
  doc.model += "subtype = 'overhead'\n";
  doc.preprocessing = "method = 'resize_min_max'\ninput_size = [800, 1333]\nlayout = 'nchw'\nnormalization = 'unit'\n";
  doc.postprocessing = "method = 'retinanet_soft_nms'\n";
  Result<ModelManifest> manifest = testing::load_doc(doc);
  // Stops the test here on failure, because the next check dereferences the manifest.
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(derive_model_type(manifest->preprocess, manifest->postprocess, manifest->subtype),
            ModelType::OverheadDetector);
  // A second manifest takes the audio branch through the same derivation call.
  Result<ModelManifest> event = testing::load_doc(testing::pcen_doc());
  ASSERT_TRUE(event.ok()) << event.error().message();
  EXPECT_EQ(derive_model_type(event->preprocess, event->postprocess, event->subtype), ModelType::AudioEventDetector);
}

}  // namespace
}  // namespace zembrel
