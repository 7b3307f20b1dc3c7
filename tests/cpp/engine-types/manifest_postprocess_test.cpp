/*
 * Checks how the [postprocessing] table is read, completed with defaults and matched against the
 * preprocessing, inference, TensorRT and label sections. Test bodies assemble manifest text,
 * either through image_doc or from an audio fixture with edits, load it with load_doc, and compare
 * the failure text or the stored PostprocessMethod. The loader reports one failure per manifest,
 * so several rows break two rules at once to pin down which one is judged first. Reordering checks
 * in the loader can therefore fail these tests even when the set of accepted manifests stays the
 * same.
 */
#include "zembrel/types/manifest_postprocess.h"

#include <gtest/gtest.h>

#include <string>

#include "support/manifest_fixture.h"

namespace zembrel {
namespace {

using testing::edit_table;
using testing::failure_of;
using testing::invalid;
using testing::load_doc;
using testing::ManifestDoc;

// A complete [labels] table with its own header, ready to be appended after other tables.
const std::string kLabels = "[labels]\nfile = 'labels.txt'\nformat = 'one_per_line'\n";

// Image documents: each decoder with the preprocessing method it pairs with.
ManifestDoc image_doc(const std::string& method, const std::string& postprocessing) {
  ManifestDoc doc;
  // Gives resize_min_max two different sides, 800 and 1333, while the other methods get a square
  // input.
  const std::string input_size = method == "resize_min_max" ? "[800, 1333]" : "[640, 640]";
  doc.preprocessing = "method = '" + method + "'\ninput_size = " + input_size + "\nlayout = 'nchw'\nnormalization = 'unit'\n";
  doc.postprocessing = postprocessing;
  // Labels are included for all image documents, because a softmax image classifier fails without
  // them. A test of the label rule has to clear this field again.
  doc.extra = kLabels;
  return doc;
}

// Covers the rules for single settings. Missing heatmap keys are reported in the order
// peak_threshold, adaptive, point_to_box_half_size, and retinanet judges candidate_threshold
// before hard_iou_threshold, so the row with both at 2 names the candidate. The confidence
// threshold is range-checked for sigmoid but not for softmax or yolo_e2e, where 7.5 loads. Keys a
// method does not use must still have the right type: topk = -1 fails under yolo_e2e, and so does
// 4294967296, one more than a 32-bit unsigned integer holds.
TEST(PostprocessingMethods, SettingsRulesRunInOrder) {
  struct Case {
    const char* name;
    // The method name handed to image_doc. It is one the decoder accepts, so the row's setting and
    // not the pairing is what gets judged.
    const char* preprocessing;
    std::string postprocessing;
    // Takes "loaded" for success and "toml" for a reading error, of which only the kind is
    // checked; other values are the exact expected message.
    std::string failure;
  } cases[] = {
      {"capital method", "letterbox", "method = 'Softmax'\n", invalid("Unknown postprocessing method: 'Softmax'")},
      {"kolvane iou above one", "letterbox", "method = 'kolvane_v5a'\niou_threshold = 1.5\n",
       invalid("kolvane_v5a iou_threshold must be finite and in [0.0, 1.0], got 1.5")},
      {"kolvane nan iou", "letterbox", "method = 'kolvane_v5a'\niou_threshold = nan\n",
       invalid("kolvane_v5a iou_threshold must be finite and in [0.0, 1.0], got NaN")},
      {"heatmap without threshold", "resize", "method = 'heatmap_peaks'\n",
       invalid("heatmap_peaks requires 'peak_threshold' field")},
      {"heatmap threshold out of range", "resize", "method = 'heatmap_peaks'\npeak_threshold = -0.5\n",
       invalid("heatmap_peaks peak_threshold must be finite and in [0.0, 1.0], got -0.5")},
      {"heatmap adaptive reported before half size", "resize", "method = 'heatmap_peaks'\npeak_threshold = 0.3\n",
       invalid("heatmap_peaks requires 'adaptive' field")},
      {"heatmap without half size", "resize", "method = 'heatmap_peaks'\npeak_threshold = 0.3\nadaptive = true\n",
       invalid("heatmap_peaks requires 'point_to_box_half_size' field")},
      {"heatmap half size zero", "resize",
       "method = 'heatmap_peaks'\npeak_threshold = 0.3\nadaptive = true\npoint_to_box_half_size = 0\n", "loaded"},
      {"rtdetr topk zero", "resize", "method = 'rtdetr_topk'\ntopk = 0\n", invalid("rtdetr_topk topk must be >= 1 when set")},
      {"retinanet negative soft score", "resize_min_max", "method = 'retinanet_soft_nms'\nsoft_score_threshold = -0.1\n",
       invalid("retinanet_soft_nms soft_score_threshold must be finite and in [0.0, 1.0], got -0.1")},
      {"retinanet candidate before hard iou", "resize_min_max",
       "method = 'retinanet_soft_nms'\nhard_iou_threshold = 2\ncandidate_threshold = 2\n",
       invalid("retinanet_soft_nms candidate_threshold must be finite and in [0.0, 1.0], got 2")},
      {"retinanet zero sigma", "resize_min_max", "method = 'retinanet_soft_nms'\nsigma = 0\n",
       invalid("retinanet_soft_nms sigma must be finite and > 0, got 0")},
      {"retinanet infinite sigma", "resize_min_max", "method = 'retinanet_soft_nms'\nsigma = inf\n",
       invalid("retinanet_soft_nms sigma must be finite and > 0, got inf")},
      {"retinanet smallest sigma", "resize_min_max", "method = 'retinanet_soft_nms'\nsigma = 1e-45\n", "loaded"},
      {"retinanet zero detections", "resize_min_max", "method = 'retinanet_soft_nms'\nmax_detections = 0\n",
       invalid("retinanet_soft_nms max_detections must be >= 1")},
      {"sigmoid without threshold", "letterbox", "method = 'sigmoid'\n", invalid("sigmoid requires 'confidence_threshold' field")},
      {"sigmoid threshold out of range", "letterbox", "method = 'sigmoid'\nconfidence_threshold = 7.5\n",
       invalid("sigmoid confidence_threshold must be finite and in [0.0, 1.0], got 7.5")},
      {"softmax keeps any threshold", "letterbox", "method = 'softmax'\nconfidence_threshold = 7.5\n", "loaded"},
      {"detector keeps any threshold", "letterbox", "method = 'yolo_e2e'\nconfidence_threshold = 7.5\n", "loaded"},
      {"unused keys are still typed", "letterbox", "method = 'yolo_e2e'\ntopk = -1\n", "toml"},
      {"half size above u32", "letterbox", "method = 'yolo_e2e'\npoint_to_box_half_size = 4294967296\n", "toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ModelManifest> result = load_doc(image_doc(c.preprocessing, c.postprocessing));
    if (c.failure == "toml") {
      // Stops the test if the manifest loaded after all, since error() is read next.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), ErrorKind::Toml);
    } else {
      EXPECT_EQ(failure_of(result), c.failure);
    }
  }
}

// Keys left out get defaults, such as 0.45 for the kolvane_v5a IoU threshold, except topk of
// rtdetr_topk, which stays unset instead of taking a number. The rows also show that the threshold
// ranges include their ends (1 and 0 load) and that whole numbers are accepted for float settings.
TEST(PostprocessingMethods, DefaultsAreFilledIn) {
  using M = PostprocessMethod;
  struct Case {
    const char* preprocessing;
    std::string postprocessing;
    PostprocessMethod expected;
  } cases[] = {
      {"letterbox", "method = 'yolo_e2e'\n", {M::YoloE2e{}}},
      {"letterbox", "method = 'kolvane_v5a'\n", {M::KolvaneV5a{0.45f}}},
      {"letterbox", "method = 'kolvane_v5a'\niou_threshold = 1\n", {M::KolvaneV5a{1.0f}}},
      {"resize", "method = 'rtdetr_topk'\n", {M::RtDetrTopk{std::nullopt}}},
      {"resize", "method = 'rtdetr_topk'\ntopk = 300\n", {M::RtDetrTopk{300}}},
      {"resize_min_max", "method = 'retinanet_soft_nms'\n", {M::RetinaNetSoftNms{0.5f, 0.5f, 0.6f, 0.8f, 200}}},
      {"resize", "method = 'heatmap_peaks'\npeak_threshold = 1\nadaptive = true\npoint_to_box_half_size = 9\n",
       {M::HeatmapPeaks{1.0f, true, 9}}},
      {"letterbox", "method = 'sigmoid'\nconfidence_threshold = 0\n", {M::Sigmoid{0.0f}}},
      {"resize", "method = 'embedding'\nnormalize = false\n", {M::Embedding{false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.postprocessing);
    ManifestDoc doc = image_doc(c.preprocessing, c.postprocessing);
    // Added to all rows alike: the embedding row gets a model hash and a version, and the other
    // rows show that these extra entries do not stop a load.
    doc.model += "onnx_sha256 = 'abc'\n";
    // Appended after the labels because it opens a new table; keys written after this header would
    // belong to [embedding].
    doc.extra += "[embedding]\nversion = 'v1'\n";
    Result<ModelManifest> result = load_doc(doc);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->postprocess, c.expected);
  }
  // For softmax the threshold is stored on the manifest itself, and 7.5 comes through without
  // being clamped to 1.
  Result<ModelManifest> with_threshold = load_doc(image_doc("letterbox", "method = 'softmax'\nconfidence_threshold = 7.5\n"));
  ASSERT_TRUE(with_threshold.ok());
  EXPECT_EQ(with_threshold->confidence_threshold, std::optional<float>(7.5f));
}

// Of the pairs tried here, only mel with sigmoid and mel with softmax load. An embedding decoder
// on audio has its own message, while the other refused pairs share one that names both methods.
TEST(PostprocessingPairings, AudioMethodsAcceptOnlyTheirDecoders) {
  struct Case {
    const char* name;
    // Each row owns its fixture, so the loop can overwrite the postprocessing text without
    // touching another row. That is why the loop variable is not const.
    ManifestDoc doc;
    std::string postprocessing;
    std::string failure;
  } cases[] = {
      {"mel with multi_label", testing::mel_doc(),
       "method = 'multi_label'\nconfidence_threshold = 0.5\nactivation = 'sigmoid'\nmax_classes = 3\n",
       invalid("unsupported audio preprocess/postprocess combination: preprocessing method 'mel_spectrogram' with "
               "postprocessing method 'multi_label'")},
      {"mel with sigmoid", testing::mel_doc(), "method = 'sigmoid'\nconfidence_threshold = 0.5\n", "loaded"},
      {"raw_audio with embedding", testing::raw_audio_doc(), "method = 'embedding'\n",
       invalid("audio encoders are not yet supported")},
      {"raw_audio with sigmoid", testing::raw_audio_doc(), "method = 'sigmoid'\nconfidence_threshold = 0.5\n",
       invalid("unsupported audio preprocess/postprocess combination: preprocessing method 'raw_audio' with "
               "postprocessing method 'sigmoid'")},
      {"pcen with softmax", testing::pcen_doc(), "method = 'softmax'\n",
       invalid("unsupported audio preprocess/postprocess combination: preprocessing method 'pcen_spectrogram' with "
               "postprocessing method 'softmax'")},
      {"audio softmax needs no labels", testing::mel_doc(), "method = 'softmax'\n", "loaded"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.doc.postprocessing = c.postprocessing;
    EXPECT_EQ(failure_of(load_doc(c.doc)), c.failure);
  }
}

// yolo_e2e and kolvane_v5a need letterbox, and rtdetr_topk needs resize. The link between
// retinanet_soft_nms and resize_min_max holds both ways, with a message for each direction. Rows
// that refuse a pair carry all the settings their decoder requires, so the pairing is the rule
// that fails. The value rules for tf_event_peaks do not apply under resize_crop: kernels of 2 and
// thresholds of 5 load here, though similar values fail with the PCEN fixture.
TEST(PostprocessingPairings, ImageDecodersNeedTheirPreprocessing) {
  struct Case {
    const char* preprocessing;
    const char* postprocessing;
    std::string failure;
  } cases[] = {
      {"resize", "method = 'yolo_e2e'\n", invalid("postprocessing method 'yolo_e2e' requires preprocessing method 'letterbox'")},
      {"resize_crop", "method = 'kolvane_v5a'\n",
       invalid("postprocessing method 'kolvane_v5a' requires preprocessing method 'letterbox'")},
      {"letterbox", "method = 'retinanet_soft_nms'\n",
       invalid("postprocessing method 'retinanet_soft_nms' requires preprocessing method 'resize_min_max'")},
      {"resize_min_max", "method = 'heatmap_peaks'\npeak_threshold = 0.5\nadaptive = true\npoint_to_box_half_size = 1\n",
       invalid("preprocessing method 'resize_min_max' is currently supported only with postprocessing method "
               "'retinanet_soft_nms'")},
      {"letterbox", "method = 'rtdetr_topk'\n", invalid("postprocessing method 'rtdetr_topk' requires preprocessing method 'resize'")},
      {"resize_crop", "method = 'tf_event_peaks'\nanchor = 'bottom_left'\nnms_kernel_time = 2\nnms_kernel_freq = 2\n"
                      "detection_threshold = 5\nclassification_threshold = 5\ntop_k_per_second = 0\n"
                      "size_time_scale = 0\nsize_frequency_hz_per_unit = 0\nmax_classes = 0\n",
       "loaded"},
      {"letterbox", "method = 'multi_label'\nconfidence_threshold = 0.5\nactivation = 'none'\nmax_classes = 1\n",
       invalid("multi_label postprocessing currently requires raw_audio preprocessing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preprocessing) + " " + c.postprocessing);
    EXPECT_EQ(failure_of(load_doc(image_doc(c.preprocessing, c.postprocessing))), c.failure);
  }
}

// Both documents are complete except for the labels, which makes the missing table the only cause
// of failure.
TEST(PostprocessingLabels, ImageClassifiersAndMultiLabelModelsNeedLabels) {
  ManifestDoc classifier = image_doc("letterbox", "method = 'softmax'\n");
  // Removes the labels that image_doc put in.
  classifier.extra.clear();
  EXPECT_EQ(failure_of(load_doc(classifier)), invalid("softmax image classifier requires [labels]"));
  // This fixture brings no labels of its own, so MultiLabelRules has to add kLabels before the
  // same pairing loads.
  ManifestDoc multi = testing::raw_audio_doc();
  multi.postprocessing = "method = 'multi_label'\nconfidence_threshold = 0.5\nactivation = 'none'\nmax_classes = 1\n";
  EXPECT_EQ(failure_of(load_doc(multi)), invalid("multi_label audio classifiers require [labels]"));
}

// Required keys come first, then max_classes, then the frame rules; the row with both counts at 0
// reports max_classes. Frames are bounded by the window, so 16001 frames do not fit into 16000
// samples. More than one frame per window also needs stride and duration to be equal: a stride of
// 0.5 s against 1 s fails with 4 frames but loads with 1.
TEST(MultiLabelRules, SettingsAndWindowsInOrder) {
  const std::string base = "method = 'multi_label'\nconfidence_threshold = 0.5\nactivation = 'sigmoid'\nmax_classes = 3\n";
  struct Case {
    const char* name;
    // One edit per line: "key = value" sets the key, and a leading '-' removes it, which is how
    // the rows for missing keys are made.
    std::string edits;
    // Empty means the fixture's own sliding window of 1 s with a stride of 1 s.
    std::string inference;
    std::string failure;
  } cases[] = {
      {"valid", "", "", "loaded"},
      {"no threshold", "-confidence_threshold", "", invalid("multi_label requires 'confidence_threshold' field")},
      {"threshold out of range", "confidence_threshold = 1.01", "",
       invalid("multi_label confidence_threshold must be finite and in [0.0, 1.0], got 1.01")},
      {"no activation", "-activation", "", invalid("multi_label requires 'activation' field ('sigmoid' or 'none')")},
      {"capital activation", "activation = 'Sigmoid'", "",
       invalid("multi_label activation must be 'sigmoid' or 'none', got 'Sigmoid'")},
      {"no max_classes", "-max_classes", "", invalid("multi_label requires 'max_classes' field")},
      {"max_classes before frames", "max_classes = 0\nframes_per_window = 0", "",
       invalid("multi_label max_classes must be >= 1")},
      {"zero frames", "frames_per_window = 0", "", invalid("multi_label frames_per_window must be >= 1")},
      {"more frames than samples", "frames_per_window = 16001", "",
       invalid("multi_label frames_per_window (16001) must not exceed raw_audio window_samples (16000)")},
      {"overlapping windows with frames", "frames_per_window = 4",
       "strategy = 'sliding_window'\nsegment_duration_s = 1.0\nsegment_stride_s = 0.5\n",
       invalid("multi_label frames_per_window > 1 requires non-overlapping windows: segment_stride_s (0.5) must equal "
               "segment_duration_s (1)")},
      {"overlapping windows with one frame", "frames_per_window = 1",
       "strategy = 'sliding_window'\nsegment_duration_s = 1.0\nsegment_stride_s = 0.5\n", "loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc = testing::raw_audio_doc();
    doc.postprocessing = edit_table(base, c.edits);
    if (!c.inference.empty()) doc.inference = c.inference;
    // Without labels the "loaded" rows would fail, because multi_label requires them.
    doc.extra = kLabels;
    EXPECT_EQ(failure_of(load_doc(doc)), c.failure);
  }
  ManifestDoc doc = testing::raw_audio_doc();
  doc.postprocessing = base;
  doc.extra = kLabels;
  Result<ModelManifest> result = load_doc(doc);
  ASSERT_TRUE(result.ok());
  // The base text does not mention frames_per_window; the last value, 1, is its default.
  EXPECT_EQ(result->postprocess,
            (PostprocessMethod{PostprocessMethod::MultiLabel{0.5f, MultiLabelActivation::Sigmoid, 3, 1}}));
}

// The table follows the order in which the rules are judged. Missing keys are named in a fixed
// order, so with nms_kernel_freq and max_classes both gone the kernel is reported, and
// detection_threshold comes before classification_threshold. For TensorRT, mode = 'off' alone is
// not enough, because cuda_tf32 defaults to true and has to be switched off explicitly. Without a
// mode, enabled = false counts as off, but a written mode overrides it: 'always' with enabled =
// false is refused.
TEST(TfEventPeaksRules, SettingsThenClipsThenPrecisionTensorRtAndLabels) {
  struct Case {
    const char* name;
    std::string postprocessing;  // edits
    std::string inference;       // edits of [inference] (before its trt sub-table)
    // The trt table has to come after the plain [inference] keys, so it sits here and not in the
    // inference text. A replacement must bring both tables again; leaving one out is how the "no
    // trt" and "no labels" rows work.
    std::string extra;           // replaces the trt and labels tables when not "keep"
    // "fp16 needs file" is a marker that the loop turns into the real message after extending the
    // model text.
    std::string failure;
  } cases[] = {
      {"valid", "", "", "keep", "loaded"},
      {"no anchor", "-anchor", "", "keep", invalid("tf_event_peaks requires 'anchor' field")},
      {"other anchor", "anchor = 'center'", "", "keep",
       invalid("unsupported tf_event_peaks anchor 'center'; only 'bottom_left' is implemented")},
      {"no freq kernel", "-nms_kernel_freq\n-max_classes", "", "keep",
       invalid("tf_event_peaks requires 'nms_kernel_freq' field")},
      {"no max_classes", "-max_classes", "", "keep", invalid("tf_event_peaks requires 'max_classes' field")},
      {"detection threshold", "detection_threshold = 1.5\nclassification_threshold = -1", "", "keep",
       invalid("tf_event_peaks detection_threshold must be finite and in [0,1]")},
      {"classification threshold", "classification_threshold = nan", "", "keep",
       invalid("tf_event_peaks classification_threshold must be finite and in [0,1]")},
      {"even kernel", "nms_kernel_time = 4", "", "keep",
       invalid("tf_event_peaks kernels must be positive odd values and top_k_per_second, max_classes, and batch_size "
               "must be positive")},
      {"zero batch", "", "batch_size = 0", "keep",
       invalid("tf_event_peaks kernels must be positive odd values and top_k_per_second, max_classes, and batch_size "
               "must be positive")},
      {"size scale", "size_time_scale = 0", "", "keep", invalid("tf_event_peaks size scales must be finite and > 0")},
      {"overlapping clips", "", "segment_stride_s = 1.0", "keep",
       invalid("tf_event_peaks requires non-overlapping clips: segment_stride_s must equal segment_duration_s")},
      {"fp16", "", "precision = 'fp16'", "keep", "fp16 needs file"},
      {"no trt", "", "", kLabels, invalid("tf_event_peaks requires [inference.trt] with mode = 'off' and cuda_tf32 = false")},
      {"trt mode off but tf32 left on", "", "", "[inference.trt]\nmode = 'off'\n" + kLabels,
       invalid("tf_event_peaks requires TensorRT mode = 'off' and cuda_tf32 = false")},
      {"enabled alone keeps the mode on", "", "", "[inference.trt]\ncuda_tf32 = false\n" + kLabels,
       invalid("tf_event_peaks requires TensorRT mode = 'off' and cuda_tf32 = false")},
      {"mode overrides enabled", "", "", "[inference.trt]\nmode = 'always'\nenabled = false\ncuda_tf32 = false\n" + kLabels,
       invalid("tf_event_peaks requires TensorRT mode = 'off' and cuda_tf32 = false")},
      {"enabled false counts as off", "", "", "[inference.trt]\nenabled = false\ncuda_tf32 = false\n" + kLabels, "loaded"},
      {"no labels", "", "", "[inference.trt]\nmode = 'off'\ncuda_tf32 = false\n",
       invalid("tf_event_peaks requires a labels section")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc = testing::pcen_doc();
    doc.postprocessing = edit_table(doc.postprocessing, c.postprocessing);
    // Edits keys of [inference] such as batch_size, segment_stride_s and precision, which
    // tf_event_peaks judges together with its own settings.
    doc.inference = edit_table(doc.inference, c.inference);
    if (c.extra != "keep") doc.extra = c.extra;
    std::string failure = c.failure;
    // An onnx model with precision = 'fp16' must name file_fp16, or the general precision rule
    // rejects it. Naming the file lets the load reach the rule that tf_event_peaks accepts fp32
    // only.
    if (failure == "fp16 needs file") {
      doc.model += "file_fp16 = 'm16.onnx'\n";
      failure = invalid("tf_event_peaks supports precision = 'fp32' only");
    }
    EXPECT_EQ(failure_of(load_doc(doc)), failure);
  }
  Result<ModelManifest> result = load_doc(testing::pcen_doc());
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The values are positional and follow the declaration order of TfEventPeaksConfig, so a field
  // that moves there has to move here too.
  const TfEventPeaksConfig expected{3, 3, 0.5f, 0.5f, 10, 10.0, 100.0, AudioEventAnchor::BottomLeft, 2, 1};
  EXPECT_EQ(result->postprocess, (PostprocessMethod{PostprocessMethod::TfEventPeaks{expected}}));
}

// A clip of 44100 samples with a hop of 441 gives 100 hops and so 101 frames before resizing.
// Factor 0.5 makes 50.5, cut to 50, and the rate is 22050 / 441 × 0.5 = 25 Hz, which agrees with 2
// s × 25 = 50. With factor 1 the frame count of 101 and the rate of 50 Hz are each correct, yet 2
// s × 50 gives 100 and not 101, so the clip rule refuses it.
TEST(PcenClipGeometry, WorkedExampleAndEachRule) {
  // 2.00001 s × 22050 is about 44100.22 samples, not a whole number. The row with 1e30 s raises
  // max_input_duration_s to 1e38, so that the longest input still exceeds the clip and the sample
  // rule is what fails. A factor of 1e30 turns 101 frames into about 1.01e32, which the message
  // prints in full float digits.
  struct Case {
    const char* name;
    std::string preprocessing;  // edits
    // Used for the stride as well, so the clips do not overlap and that rule is met in all rows.
    std::string duration;
    std::string failure;
  } cases[] = {
      // 22050 Hz, hop 441, factor 0.5, 2 s: 44100 samples, 100 hops, 50 frames (not 51), 25 Hz.
      {"worked example", "", "2.0", "loaded"},
      {"factor one gives 101 frames", "resize_factor = 1.0\nmodel_time_frames = 101\nframe_rate_hz = 50", "2.0",
       invalid("tf_event_peaks clip duration and frame rate do not match model_time_frames")},
      {"frames differ", "model_time_frames = 51", "2.0",
       invalid("pcen_spectrogram produces 50 frames, expected model_time_frames 51")},
      {"frame rate differs", "frame_rate_hz = 25.5", "2.0",
       invalid("pcen_spectrogram frame_rate_hz 25.5 does not match derived 25")},
      {"clip of fractional samples", "", "2.00001",
       invalid("tf_event_peaks segment_duration_s × sample_rate must be an integer")},
      {"longest input equal to one clip", "max_input_duration_s = 2.0", "2.0",
       invalid("pcen_spectrogram max_input_duration_s must exceed one clip duration")},
      {"longest input just above one clip", "max_input_duration_s = 2.001", "2.0", "loaded"},
      // Huge values must fail their rule instead of wrapping the sample and frame counts.
      {"clip beyond 64-bit samples", "max_input_duration_s = 1e38", "1e30",
       invalid("tf_event_peaks segment_duration_s × sample_rate must be an integer")},
      {"frames beyond 64 bits", "resize_factor = 1e30", "2.0",
       invalid("pcen_spectrogram produces 101000001519794090000000000000000 frames, expected model_time_frames 50")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc = testing::pcen_doc();
    doc.preprocessing = edit_table(doc.preprocessing, c.preprocessing);
    // Replaces the plain [inference] keys only; the trt and labels tables that tf_event_peaks
    // requires stay in the fixture's extra text.
    doc.inference = "strategy = 'sliding_window'\nsegment_duration_s = " + c.duration + "\nsegment_stride_s = " +
                    c.duration + "\n";
    EXPECT_EQ(failure_of(load_doc(doc)), c.failure);
  }
}

}  // namespace
}  // namespace zembrel
