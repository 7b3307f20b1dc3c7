/*
 * Drives the manifest loader with small TOML documents and checks how the [preprocessing] table is
 * read, judged and stored, for image methods and for audio methods. The table-driven tests set or
 * edit the text of a fixture document, load it, and then either compare one string ("loaded" or
 * the full text of the failure) or look at the stored fields. Loading stops at the first broken
 * rule, so rows with two faults also pin the order of the rules. The last tests cover the debug
 * text and the equality of the stored method.
 */
#include "zembrel/types/manifest_preprocess.h"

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

// Holds the bare rule text; invalid() turns it into the form that failure_of() reports. The
// comparison is on the whole string, so rewording the loader's hint means changing it here as
// well.
const std::string kNhwcMessage =
    "layout 'nhwc' is not supported for ONNX models: ORT requires NCHW. Convert with `tf2onnx --inputs-as-nchw` or "
    "onnx-simplifier before onboarding. See ORT issues #27912 / #12288 for the NHWC Conv bug. (NHWC is permitted "
    "only for format = \"tflite\".)";

// Rows with two faults show the order. A missing normalization is reported ahead of layout 'abc',
// so required fields are looked for before their values are judged; layout 'NCHW' is then reported
// ahead of normalization 'x'. Names are matched by exact case, so 'Letterbox', 'NCHW', 'Unit' and
// 'RGB' all fail. For resize_min_max the bound includes equality: [800, 800] loads and [1333, 800]
// does not.
TEST(ImagePreprocessing, RulesRunInOrderAndReportTheFirstFault) {
  struct Case {
    const char* name;
    std::string preprocessing;
    std::string failure;
    // The defaults let a row end after its failure text. Because format comes last, the tflite row
    // has to repeat the default postprocessing to reach it. The resize_min_max rows name
    // 'retinanet_soft_nms', the one postprocessing the loader supports with that method.
    std::string postprocessing = "method = 'yolo_e2e'\n";
    std::string format = "onnx";
  } cases[] = {
      {"capital method", "method = 'Letterbox'\n", invalid("Unknown preprocessing method: 'Letterbox'")},
      {"no input_size nor layout", "method = 'letterbox'\nnormalization = 'unit'\n",
       invalid("image models require 'input_size' field")},
      {"no layout", "method = 'letterbox'\ninput_size = [640, 640]\n", invalid("image models require 'layout' field")},
      {"missing normalization before a bad layout", "method = 'letterbox'\ninput_size = [640, 640]\nlayout = 'abc'\n",
       invalid("image models require 'normalization' field")},
      {"bad layout", "method = 'letterbox'\ninput_size = [640, 640]\nlayout = 'NCHW'\nnormalization = 'x'\n",
       invalid("Unknown layout: 'NCHW' (expected 'nchw' or 'nhwc')")},
      {"nhwc on onnx", "method = 'letterbox'\ninput_size = [640, 640]\nlayout = 'nhwc'\nnormalization = 'unit'\n",
       invalid(kNhwcMessage)},
      {"nhwc on tflite", "method = 'letterbox'\ninput_size = [640, 640]\nlayout = 'nhwc'\nnormalization = 'unit'\n",
       "loaded", "method = 'yolo_e2e'\n", "tflite"},
      {"bad normalization", "method = 'letterbox'\ninput_size = [640, 640]\nlayout = 'nchw'\nnormalization = 'Unit'\n",
       invalid("Unknown normalization: 'Unit'")},
      {"zero dimension", "method = 'letterbox'\ninput_size = [640, 0]\nlayout = 'nchw'\nnormalization = 'unit'\n",
       invalid("input_size dimensions must be > 0, got [640, 0]")},
      {"min side above max side",
       "method = 'resize_min_max'\ninput_size = [1333, 800]\nlayout = 'nchw'\nnormalization = 'unit'\n",
       invalid("resize_min_max requires input_size = [min_side, max_side] with min_side <= max_side, got [1333, 800]"),
       "method = 'retinanet_soft_nms'\n"},
      {"min side below max side",
       "method = 'resize_min_max'\ninput_size = [800, 1333]\nlayout = 'nchw'\nnormalization = 'unit'\n", "loaded",
       "method = 'retinanet_soft_nms'\n"},
      {"equal sides", "method = 'resize_min_max'\ninput_size = [800, 800]\nlayout = 'nchw'\nnormalization = 'unit'\n",
       "loaded", "method = 'retinanet_soft_nms'\n"},
      {"capital channel order",
       "method = 'letterbox'\ninput_size = [640, 640]\nlayout = 'nchw'\nnormalization = 'unit'\nchannel_order = 'RGB'\n",
       invalid("Unknown channel_order: 'RGB' (expected 'rgb' or 'bgr')")},
      {"resize_mode is not read by resize",
       "method = 'resize'\ninput_size = [224, 224]\nlayout = 'nchw'\nnormalization = 'unit'\nresize_mode = 'abc'\n",
       "loaded", "method = 'heatmap_peaks'\npeak_threshold = 0.3\nadaptive = false\npoint_to_box_half_size = 0\n"},
      {"resize_mode is read by resize_crop",
       "method = 'resize_crop'\ninput_size = [224, 224]\nlayout = 'nchw'\nnormalization = 'unit'\nresize_mode = 'abc'\n",
       invalid("Unknown resize_mode: 'abc' (expected 'exact' or 'shorter_side')"),
       "method = 'heatmap_peaks'\npeak_threshold = 0.3\nadaptive = false\npoint_to_box_half_size = 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc;
    // The whole [model] table is replaced because the layout rule depends on format: the same
    // 'nhwc' table fails as onnx and loads as tflite. The file name 'm' has no extension, so
    // format comes from its key alone.
    doc.model = "id = 'a'\nformat = '" + c.format + "'\nfile = 'm'\n";
    doc.preprocessing = c.preprocessing;
    doc.postprocessing = c.postprocessing;
    // A manifest that loads gives the text "loaded", so accepted and refused rows share this one
    // comparison.
    EXPECT_EQ(failure_of(load_doc(doc)), c.failure);
  }
}

// These faults stop the typed reading, before the preprocessing rules run, and so carry the kind
// Toml. A float is refused for an integer even when it is whole, as 640.0 is, and one element is
// too few. Elements after the second are not looked at: the string in [640, 480, 'x'] does not
// matter. Compare [640, 0] in the test above, which reads well and is then refused by a rule.
TEST(ImagePreprocessing, ReadingRefusesFloatsAndShortPairsAndDropsExtraElements) {
  struct Case {
    const char* input_size;
    bool reads;
  } cases[] = {{"[640.0, 640.0]", false}, {"[640]", false}, {"[-1, 640]", false}, {"[640, 480, 3]", true},
               {"[640, 480, 'x']", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_size);
    ManifestDoc doc;
    doc.preprocessing =
        std::string("method = 'letterbox'\ninput_size = ") + c.input_size + "\nlayout = 'nchw'\nnormalization = 'unit'\n";
    Result<ModelManifest> result = load_doc(doc);
    if (c.reads) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      // Both accepted rows start with 640, 480, so one expected pair serves them. A new accepted
      // row must start with the same two numbers or bring its own pair.
      EXPECT_EQ(result->input_size, std::optional<SizePair>(SizePair{640, 480}));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), ErrorKind::Toml);
    }
  }
}

// An absent pad_value is filled in according to the method: 0.44705883 for letterbox and 0 for the
// others in the table. A written value wins even when it is 0, so the loader has to tell "absent"
// from "zero", and -7.5 shows that negative values are kept. The integer 0 is accepted for this
// float key, while integer keys refuse floats.
TEST(ImagePreprocessing, DefaultsFillThePadValueAndChannelOrder) {
  struct Case {
    const char* method;
    const char* extra;
    // Compared exactly, without a tolerance, so the literal here must round to the same float as
    // the loader's default.
    float pad_value;
    const char* postprocessing;
  } cases[] = {
      {"letterbox", "", 0.44705883f, "method = 'yolo_e2e'\n"},
      {"letterbox", "pad_value = 0\n", 0.0f, "method = 'yolo_e2e'\n"},
      {"letterbox", "pad_value = -7.5\n", -7.5f, "method = 'yolo_e2e'\n"},
      {"resize", "", 0.0f, "method = 'rtdetr_topk'\n"},
      {"resize_min_max", "", 0.0f, "method = 'retinanet_soft_nms'\n"},
      {"resize_crop", "", 0.0f, "method = 'heatmap_peaks'\npeak_threshold = 0.3\nadaptive = true\npoint_to_box_half_size = 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.extra);
    ManifestDoc doc;
    // The extra text follows the last key of the table, so it needs no header of its own.
    // Everything before it is the same for all rows apart from the method.
    doc.preprocessing = std::string("method = '") + c.method +
                        "'\ninput_size = [320, 640]\nlayout = 'nchw'\nnormalization = 'imagenet'\n" + c.extra;
    doc.postprocessing = c.postprocessing;
    Result<ModelManifest> result = load_doc(doc);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->pad_value, std::optional<float>(c.pad_value));
    // No row writes channel_order, so Rgb is the filled-in default here.
    EXPECT_EQ(result->channel_order, std::optional<ChannelOrder>(ChannelOrder::Rgb));
    EXPECT_EQ(result->layout, std::optional<Layout>(Layout::Nchw));
    EXPECT_EQ(result->normalization, std::optional<Normalization>(Normalization::Imagenet));
    // The two sides differ on purpose of the check: a swapped pair would fail, which a square size
    // could not show.
    EXPECT_EQ(result->input_size, std::optional<SizePair>(SizePair{320, 640}));
    // Interpolation gets no default. An absent key stays absent, unlike channel_order.
    EXPECT_FALSE(result->interpolation.has_value());
    // The crop settings exist exactly when the method is 'resize_crop'; the other methods leave
    // them empty instead of storing defaults.
    EXPECT_EQ(result->resize_crop.has_value(), std::string(c.method) == "resize_crop");
    EXPECT_EQ(result->preprocess.name(), c.method);
  }
}

// Loads one document twice, first without the crop keys and then with them appended, so defaults
// and written values are seen against the same base.
TEST(ImagePreprocessing, ResizeCropSettingsDefaultToTheInputSize) {
  ManifestDoc doc;
  doc.preprocessing = "method = 'resize_crop'\ninput_size = [224, 224]\nlayout = 'nchw'\nnormalization = 'unit'\n"
                      "channel_order = 'bgr'\ninterpolation = 'cv2_bilinear'\n";
  doc.postprocessing = "method = 'softmax'\n";
  doc.extra = "[labels]\nfile = 'l.txt'\nformat = 'one_per_line'\n";
  Result<ModelManifest> plain = load_doc(doc);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // Without resize_size the crop settings take over input_size, here 224 by 224, with both flags
  // false and the mode Exact.
  EXPECT_EQ(plain->resize_crop, std::optional<ResizeCropConfig>(ResizeCropConfig{{224, 224}, false, ResizeMode::Exact, false}));
  EXPECT_EQ(plain->channel_order, std::optional<ChannelOrder>(ChannelOrder::Bgr));
  EXPECT_EQ(plain->interpolation, std::optional<Interpolation>(Interpolation::Cv2Bilinear));

  // Appending works because the text ends with a newline and holds none of these keys yet; a key
  // given twice would be a TOML error. The 0 in resize_size is stored as written, whereas a 0 in
  // input_size is refused.
  doc.preprocessing += "resize_size = [256, 0]\npre_crop_square = true\nresize_mode = 'shorter_side'\ncenter_crop = true\n";
  Result<ModelManifest> full = load_doc(doc);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->resize_crop,
            std::optional<ResizeCropConfig>(ResizeCropConfig{{256, 0}, true, ResizeMode::ShorterSide, true}));
}

// Each row edits a table that loads. Dropping n_mels while setting hop_length to 0 reports the
// missing key, so presence is checked before ranges. The limits differ at their ends: fmax must be
// strictly above fmin, but may equal the Nyquist frequency. At 16000 Hz that is 8000, so the
// fixture's fmax of 8000 loads and 8000.5 fails.
TEST(AudioPreprocessing, MelSpectrogramRules) {
  struct Case {
    const char* name;
    std::string replace;  // "key = value" replacing the key of the valid table, or "-key" to drop it
    std::string failure;
  } cases[] = {
      {"valid", "", "loaded"},
      {"missing n_mels reported before a zero hop", "-n_mels\nhop_length = 0", invalid("mel_spectrogram requires 'n_mels' field")},
      {"missing filter_norm", "-filter_norm", invalid("mel_spectrogram requires 'filter_norm' field")},
      {"zero sample rate", "sample_rate = 0", invalid("sample_rate must be > 0")},
      {"n_fft of one", "n_fft = 1", invalid("n_fft must be >= 2")},
      {"n_fft not a power of two", "n_fft = 1000",
       invalid("n_fft must be a power of 2 (got 1000); the real-input FFT requires power-of-2 input")},
      {"zero hop", "hop_length = 0", invalid("hop_length must be > 0")},
      {"zero mels", "n_mels = 0", invalid("n_mels must be > 0")},
      {"fmax equal to fmin", "fmin = 8000.0", invalid("fmax (8000) must be > fmin (8000)")},
      {"fmax above Nyquist", "fmax = 8000.5", invalid("fmax (8000.5) exceeds Nyquist frequency (8000) for sample_rate 16000")},
      {"periodic window", "window = 'hann_periodic'",
       invalid("unsupported window 'hann_periodic'; only 'hann_symmetric' is implemented")},
      {"htk mel scale", "mel_scale = 'htk'", invalid("unsupported mel_scale 'htk'; only 'slaney' is implemented")},
      {"no filter norm", "filter_norm = 'none'", invalid("unsupported filter_norm 'none'; only 'slaney' is implemented")},
      {"integer-valued float for an integer key", "sample_rate = 16000.0", "toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc = testing::mel_doc();
    // Edits are separated by newlines and all go into the same table, which is how one row can
    // hold two faults. An empty edit leaves the valid table as it is.
    doc.preprocessing = edit_table(doc.preprocessing, c.replace);
    Result<ModelManifest> result = load_doc(doc);
    // "toml" is a marker of this test and not a loader message. For such a row only the error kind
    // is checked, so the wording of the parser stays free to change.
    if (c.failure == "toml") {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), ErrorKind::Toml);
    } else {
      EXPECT_EQ(failure_of(result), c.failure);
    }
  }
}

TEST(AudioPreprocessing, MelSpectrogramKeepsItsSettingsAndNoImageSettings) {
  ManifestDoc doc = testing::mel_doc();
  // The layout and the size would each fail under an image method. Here they are neither judged
  // nor stored, because the method does not read them. Interpolation is the exception: it is read
  // for audio methods too.
  doc.preprocessing += "layout = 'abc'\ninput_size = [0, 0]\npad_value = 3.0\ninterpolation = 'lanczos'\n";
  Result<ModelManifest> result = load_doc(doc);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The pointer is null when another method is held, so the assertion has to come before the
  // fields are read.
  const auto* mel = result->preprocess.get_if<PreprocessMethod::MelSpectrogram>();
  ASSERT_NE(mel, nullptr);
  EXPECT_EQ(mel->sample_rate, 16000u);
  EXPECT_EQ(mel->n_fft, 1024u);
  EXPECT_FALSE(mel->fill_highfreq);
  // The fields stay empty even where an image method would have a default, such as channel_order,
  // and even though pad_value = 3.0 was written.
  EXPECT_FALSE(result->input_size || result->layout || result->normalization || result->channel_order ||
               result->pad_value || result->resize_crop);
  EXPECT_EQ(result->interpolation, std::optional<Interpolation>(Interpolation::Lanczos));
}

// sample_rate comes before window_samples twice over: once when both are missing and once when
// both are 0. Unread image keys pass with values no image method would take, but a bad
// interpolation still fails.
TEST(AudioPreprocessing, RawAudioRules) {
  struct Case {
    const char* name;
    const char* edits;
    std::string failure;
  } cases[] = {
      {"missing window_samples", "-window_samples", invalid("raw_audio requires 'window_samples' field")},
      {"missing sample_rate first", "-sample_rate\n-window_samples", invalid("raw_audio requires 'sample_rate' field")},
      {"zero rate before zero window", "sample_rate = 0\nwindow_samples = 0", invalid("sample_rate must be > 0")},
      {"zero window", "window_samples = 0", invalid("window_samples must be > 0")},
      {"unread image keys", "layout = 'abc'\ninput_size = [0, 0]", "loaded"},
      {"bad interpolation is still judged", "interpolation = 'area'",
       invalid("Unknown interpolation: 'area' (expected 'nearest', 'bilinear', 'bicubic', 'lanczos', or "
               "'cv2_bilinear')")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc = testing::raw_audio_doc();
    doc.preprocessing = edit_table(doc.preprocessing, c.edits);
    EXPECT_EQ(failure_of(load_doc(doc)), c.failure);
  }
  Result<ModelManifest> plain = load_doc(testing::raw_audio_doc());
  ASSERT_TRUE(plain.ok());
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping and would
  // split the macro's arguments at the commas inside them. The values are the sample rate, the
  // window length in samples and the pass_orig_sample_rate flag, so the window is one second long.
  EXPECT_EQ(plain->preprocess, (PreprocessMethod{PreprocessMethod::RawAudio{16000, 16000, false}}));
  EXPECT_FALSE(plain->input_size.has_value());
}

// Several keys accept a single value, and for window and power a missing key gives the same
// message as a wrong one, while resampler and tail_policy have a message of their own for being
// absent. The fixture's rate is 22050 Hz, so Nyquist is 11025 and 11026 is just over it. A NaN
// compares false with every number, so a plain "less than" test would miss it; this row makes sure
// it is refused. With resize_factor and pcen_eps both 0, the factor is reported.
TEST(AudioPreprocessing, PcenSpectrogramRules) {
  struct Case {
    const char* name;
    const char* edits;
    std::string failure;
  } cases[] = {
      {"valid worked example", "", "loaded"},
      {"missing resampler", "-resampler", invalid("pcen_spectrogram requires 'resampler' field")},
      {"other resampler", "resampler = 'soxr'",
       invalid("unsupported pcen_spectrogram resampler 'soxr'; only 'scipy_poly' is implemented")},
      {"symmetric window", "window = 'hann_symmetric'", invalid("pcen_spectrogram requires window = 'hann_periodic'")},
      {"missing window", "-window", invalid("pcen_spectrogram requires window = 'hann_periodic'")},
      {"other resize interpolation", "resize_interpolation = 'bilinear'",
       invalid("pcen_spectrogram requires resize_interpolation = 'torch_bilinear'")},
      {"missing power", "-power", invalid("pcen_spectrogram requires power = 1")},
      {"power two", "power = 2", invalid("pcen_spectrogram requires power = 1")},
      {"missing tail policy", "-tail_policy", invalid("pcen_spectrogram requires 'tail_policy' field")},
      {"other tail policy", "tail_policy = 'pad'",
       invalid("unsupported pcen_spectrogram tail_policy 'pad'; only 'drop' is implemented")},
      {"missing spec_height before center false", "-spec_height\ncenter = false",
       invalid("pcen_spectrogram requires 'spec_height' field")},
      {"missing max duration", "-max_input_duration_s", invalid("pcen_spectrogram requires 'max_input_duration_s' field")},
      {"zero height", "spec_height = 0",
       invalid("pcen_spectrogram dimensions and sample rate must be positive, with power-of-two n_fft")},
      {"n_fft not a power of two", "n_fft = 1000",
       invalid("pcen_spectrogram dimensions and sample rate must be positive, with power-of-two n_fft")},
      {"center false", "center = false", invalid("pcen_spectrogram requires center = true")},
      {"fmax above Nyquist", "fmax = 11026.0", invalid("pcen_spectrogram requires finite 0 <= fmin < fmax <= Nyquist")},
      {"negative fmin", "fmin = -1.0", invalid("pcen_spectrogram requires finite 0 <= fmin < fmax <= Nyquist")},
      {"nan fmin", "fmin = nan", invalid("pcen_spectrogram requires finite 0 <= fmin < fmax <= Nyquist")},
      {"zero pcen power", "pcen_power = 0.0", invalid("pcen_spectrogram pcen_power must be finite and > 0")},
      {"infinite gain", "pcen_gain = inf", invalid("pcen_spectrogram pcen_gain must be finite and > 0")},
      {"resize factor comes first", "resize_factor = 0.0\npcen_eps = 0.0",
       invalid("pcen_spectrogram resize_factor must be finite and > 0")},
      {"smoothing of one", "pcen_smoothing_constant = 1.0", invalid("pcen_smoothing_constant must be less than 1")},
      {"smoothing just below one", "pcen_smoothing_constant = 0.999", "loaded"},
      {"no mean subtraction", "spectral_mean_subtraction = false",
       invalid("pcen_spectrogram requires spectral_mean_subtraction = true")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc = testing::pcen_doc();
    doc.preprocessing = edit_table(doc.preprocessing, c.edits);
    EXPECT_EQ(failure_of(load_doc(doc)), c.failure);
  }
}

// Both band edges must be whole multiples of the bin width. 50.0 / 31.25 is 1.6 and fails; 62.5 /
// 31.25 is exactly 2 and loads.
TEST(AudioPreprocessing, PcenFrequenciesMustFallOnIntegralFftBins) {
  // 1024-point FFT at 32000 Hz: bins are 31.25 Hz apart; 16000 Hz is bin 512.
  struct Case {
    const char* fmin;
    std::string failure;
  } cases[] = {{"50.0", invalid("pcen_spectrogram fmin/fmax must map to integral FFT bins")}, {"62.5", "loaded"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmin);
    ManifestDoc doc = testing::pcen_doc();
    // 32000 Hz with hop 640 and factor 0.5 keeps the 2 s clip at 50 frames, 25 Hz.
    doc.preprocessing = edit_table(doc.preprocessing, std::string("sample_rate = 32000\nhop_length = 640\nfmax = 16000.0\nfmin = ") + c.fmin);
    EXPECT_EQ(failure_of(load_doc(doc)), c.failure);
  }
}

// The expected strings fix the format in full: a method without printed settings is a bare name,
// whole floats keep their ".0", strings are quoted, enum values are not, and a very small number
// uses an exponent, as in 1e-6.
TEST(PreprocessMethodText, ShowsEveryAudioSettingInDebugForm) {
  EXPECT_EQ(preprocess_method_debug_text(PreprocessMethod{PreprocessMethod::ResizeMinMax{}}), "ResizeMinMax");
  EXPECT_EQ(preprocess_method_debug_text(PreprocessMethod{PreprocessMethod::RawAudio{16000, 32000, true}}),
            "RawAudio { sample_rate: 16000, window_samples: 32000, pass_orig_sample_rate: true }");
  // The values are given by position, in the order in which the text below prints them. Several
  // neighbours share a type, so a member moved or inserted among them could still compile and show
  // up only in this text.
  PreprocessMethod::MelSpectrogram mel{32000, 1024, 320, 64, 0.0f, 8000.0f, 80.5f, "hann_symmetric", "slaney",
                                       "slaney", false};
  EXPECT_EQ(preprocess_method_debug_text(PreprocessMethod{mel}),
            "MelSpectrogram { sample_rate: 32000, n_fft: 1024, hop_length: 320, n_mels: 64, fmin: 0.0, fmax: 8000.0, "
            "top_db: 80.5, window: \"hann_symmetric\", mel_scale: \"slaney\", filter_norm: \"slaney\", "
            "fill_highfreq: false }");
  // This value comes from the fixture, so changing pcen_doc() changes the text below. Its numbers
  // agree with each other: 22050 / 441 is 50 frames per second, a resize_factor of 0.5 makes that
  // 25 Hz, and 50 model frames then span 2 seconds.
  Result<ModelManifest> pcen = load_doc(testing::pcen_doc());
  ASSERT_TRUE(pcen.ok()) << pcen.error().message();
  EXPECT_EQ(preprocess_method_debug_text(pcen->preprocess),
            "PcenSpectrogram(PcenSpectrogramConfig { sample_rate: 22050, resampler: ScipyPoly, n_fft: 1024, "
            "hop_length: 441, center: true, fmin: 0.0, fmax: 11025.0, spec_height: 128, resize_factor: 0.5, "
            "frame_rate_hz: 25.0, model_time_frames: 50, pcen_smoothing_constant: 0.025, pcen_gain: 0.98, "
            "pcen_bias: 2.0, pcen_power: 0.5, pcen_eps: 1e-6, pcen_input_scale: 1.0, spectral_mean_subtraction: "
            "true, tail_policy: Drop, max_input_duration_s: 600.0 })");
}

// Two methods are equal only if both the variant and its settings match. The RawAudio pair differs
// in the last flag alone. Resize and ResizeCrop are built without settings, so there only the
// variant tells them apart.
TEST(PreprocessMethodEquality, ComparesTheVariantAndItsSettings) {
  const PreprocessMethod a{PreprocessMethod::RawAudio{16000, 16000, false}};
  EXPECT_EQ(a, (PreprocessMethod{PreprocessMethod::RawAudio{16000, 16000, false}}));
  EXPECT_NE(a, (PreprocessMethod{PreprocessMethod::RawAudio{16000, 16000, true}}));
  EXPECT_NE(PreprocessMethod{PreprocessMethod::Resize{}}, PreprocessMethod{PreprocessMethod::ResizeCrop{}});
}

}  // namespace
}  // namespace zembrel
