// The result classes' native conversions, inside an embedded interpreter.
#include "zembrel/python/py_results.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zembrel/python/py_ref.h"

namespace zembrel::py {
namespace {

// Registers the classes once on a scratch module.
class ResultClasses : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one set of registered classes. The
  // interpreter is started only if the process does not have one yet.
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    module_ = PyModule_New("scratch");
    ASSERT_NE(module_, nullptr);
    ASSERT_EQ(add_result_classes(module_), 0);
  }
  // Drops any exception a test left pending, which could otherwise disturb Python calls in the
  // next one.
  void TearDown() override { PyErr_Clear(); }

  static PyObject* module_;
};
PyObject* ResultClasses::module_ = nullptr;

// Fills in both the normalized and the pixel box, so a conversion that drops the pixel box makes a
// visible difference.
Detection detection(const char* label, float confidence) {
  return Detection{label, 1, confidence, BBox{0.1f, 0.2f, 0.3f, 0.4f}, BBox{10.0f, 20.0f, 30.0f, 40.0f}};
}

// Reads the indicator and then clears it, so each call answers only for the conversion just before
// it.
bool type_error_pending() {
  const bool pending = PyErr_ExceptionMatches(PyExc_TypeError) != 0;
  PyErr_Clear();
  return pending;
}

TEST_F(ResultClasses, ADetectResultComesBackWithoutItsSourcePixelBoxes) {
  DetectResult record{{detection("deer", 0.8f), detection("fox", 0.5f)}, 640, 480, 12.5f};
  PyRef object = PyRef::steal(to_python(record, "asked-for", ModelType::OverheadDetector, "cam/a.jpg"));
  ASSERT_TRUE(object);
  EXPECT_TRUE(is_result(object.get(), ResultClass::DetectResult));

  auto back = detect_result_from_python(object.get());
  ASSERT_TRUE(back.has_value());
  // The record becomes the expected value only after it has been converted, so the Python object
  // was built with the pixel boxes present.
  for (Detection& d : record.detections) d.pixel_bbox.reset();
  EXPECT_EQ(*back, record);
  // The model type is not a field of the record. It is read back from the Python object, which
  // received it in to_python.
  EXPECT_EQ(detector_model_type_of(object.get()), ModelType::OverheadDetector);
}

TEST_F(ResultClasses, APipelineResultKeepsClassificationsButNotCropsOrFailures) {
  PipelineCropRegion crop{BBox{0.1f, 0.2f, 0.3f, 0.4f}, 20, 20, PipelineCoordinateSource::DetectorPixels};
  PipelineFailure failure{PipelineFailureStage::Classifier, PipelineFailureCode::ClassifierEmpty, "cls", "empty"};
  // The first detection has a classification and a crop but no failure, the second only a failure.
  // Each optional field is thus seen both set and empty.
  PipelineResult record{"pipe",
                        {PipelineDetection{detection("deer", 0.8f), Classification{"red_deer", 4, 0.9f}, crop, {}},
                         PipelineDetection{detection("boar", 0.3f), {}, {}, failure}},
                        100, 50, 2.0f,
                        PipelineProvenance{PipelineStageProvenance{"det", "1", "abc"},
                                           PipelineStageProvenance{"cls", std::nullopt, std::nullopt}}};
  PyRef object = PyRef::steal(to_python(record, ModelType::Detector, "cam/a.jpg"));
  ASSERT_TRUE(object);

  auto back = pipeline_result_from_python(object.get());
  ASSERT_TRUE(back.has_value());
  PipelineResult expected = record;
  for (PipelineDetection& d : expected.detections) {
    d.detection.pixel_bbox.reset();
    d.crop.reset();
    d.failure.reset();
  }
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(detector_model_type_of(object.get()), ModelType::Detector);
}

TEST_F(ResultClasses, ConvertingAnObjectOfAnotherClassRaisesTypeError) {
  PyRef classify = PyRef::steal(to_python(ClassifyResult{{}, 1, 1, 0.0f}, "cls", "a.jpg"));
  ASSERT_TRUE(classify);
  // A refused conversion returns an empty optional and leaves a TypeError pending. That error is
  // consumed after each attempt, so one failure cannot vouch for the next.
  EXPECT_FALSE(detect_result_from_python(classify.get()).has_value());
  EXPECT_TRUE(type_error_pending());
  EXPECT_FALSE(pipeline_result_from_python(Py_None).has_value());
  EXPECT_TRUE(type_error_pending());
  EXPECT_FALSE(audio_segments_from_python(classify.get()).has_value());
  EXPECT_TRUE(type_error_pending());
  // The hidden kind belongs to detection and pipeline results only, and asking is no error.
  EXPECT_FALSE(detector_model_type_of(classify.get()).has_value());
  // Separates "has no model type" from "failed": the empty optional above must come without a
  // pending exception.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// str() of `expression` evaluated with `r` bound to `object`, or the name of the exception it raised.
std::string evaluated(PyObject* object, const char* expression) {
  PyRef globals = PyRef::steal(PyDict_New());
  // PyDict_SetItemString takes its own reference, so the caller keeps ownership of object.
  if (!globals || PyDict_SetItemString(globals.get(), "r", object) < 0) return "<no globals>";
  // Py_eval_input accepts a single expression, not statements. PyRun_String adds the builtins to
  // the fresh dictionary, which makes repr, len and str available.
  PyRef value = PyRef::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  if (!value) {
    PyObject *type = nullptr, *error = nullptr, *traceback = nullptr;
    // Takes the exception out of the indicator, so an expression that is expected to raise leaves
    // nothing pending for the next one.
    PyErr_Fetch(&type, &error, &traceback);
    PyRef owned_type = PyRef::steal(type), owned_error = PyRef::steal(error), owned_traceback = PyRef::steal(traceback);
    // type is still valid here because owned_type holds its reference.
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
    return "raised " + (name ? utf8_of(name.get()).value_or("?") : std::string("?"));
  }
  PyRef text = PyRef::steal(PyObject_Str(value.get()));
  return text ? utf8_of(text.get()).value_or("<not text>") : "<no text>";
}

struct Expectation {
  const char* expression;
  const char* value;
};

void expect_values(PyObject* object, std::initializer_list<Expectation> expectations) {
  // Reports a failed conversion once, instead of evaluating every expression against a null
  // object.
  ASSERT_NE(object, nullptr);
  for (const Expectation& e : expectations) {
    SCOPED_TRACE(e.expression);
    // Results are compared as text, so number formatting and quoting are part of what is checked.
    EXPECT_EQ(evaluated(object, e.expression), e.value);
  }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runners clamp boxes to [0, 1] and refuse non-finite outputs, so only here do the repr and
// to_pixels meet such values.
TEST_F(ResultClasses, BoxesBeyondTheImageKeepTheirValuesInReprAndPixels) {
  PyRef odd = PyRef::steal(to_python(BBox{0.5f, -0.5f, 1.2f, kNaN}));
  // x values scale by the first argument and y values by the second: 0.5 * 3 = 1.5 gives 2, -0.5 *
  // 5 = -2.5 gives -3, and 1.2 * 3 = 3.6 gives 4. With a height of 0 both y values come out as 0.
  expect_values(odd.get(), {
      {"repr(r)", "BBox(x_min=0.5000, y_min=-0.5000, x_max=1.2000, y_max=NaN)"},
      // 1.5 and -2.5 round away from zero; 1.2 is not clamped; NaN gives 0.
      {"r.to_pixels(3, 5)", "(2, -3, 4, 0)"},
      {"r.to_pixels(100, 0)", "(50, 0, 120, 0)"},
  });
  PyRef huge = PyRef::steal(to_python(BBox{1e30f, -1e30f, kInf, -kInf}));
  // The long digits are the exact value of the float nearest to 1e30. Infinities print in lower
  // case, whereas NaN above keeps its capitals.
  expect_values(huge.get(), {
      {"repr(r)", "BBox(x_min=1000000015047466219876688855040.0000, y_min=-1000000015047466219876688855040.0000, "
                  "x_max=inf, y_max=-inf)"},
      // Beyond the signed 64-bit range the values saturate.
      {"r.to_pixels(1, 1)", "(9223372036854775807, -9223372036854775808, 9223372036854775807, -9223372036854775808)"},
  });
}

// A classifier always returns at least its best class.
TEST_F(ResultClasses, AnEmptyClassificationHasNoTop1AndNoLength) {
  PyRef empty = PyRef::steal(to_python(ClassifyResult{{}, 8, 6, 1.0f}, "empty", "a.jpg"));
  // Asking an empty result for its best class gives None and does not raise.
  expect_values(empty.get(), {
      {"r.top1", "None"},
      {"r.classifications", "[]"},
      {"len(r)", "0"},
      {"repr(r)", "ClassifyResult(model_id='empty', image_size=(8, 6), classifications=0)"},
  });
}

// An encoder's dimension is at least one and equals its output; these two need NumPy.
TEST_F(ResultClasses, EmbeddingsOfNoValuesAndOfADimensionBeyondSigned64Bits) {
  PyRef empty =
      PyRef::steal(to_python(EmbedResult{{}, 0, false, EmbeddingMetric::Dot, "enc", "v0", "", 1, 1, 0.0f}, "a.jpg"));
  // An empty vector is still a one-dimensional float32 array; NumPy's own default for an empty
  // list would be float64.
  expect_values(empty.get(), {
      {"(r.vector.shape, str(r.vector.dtype), len(r))", "((0,), 'float32', 0)"},
      {"repr(r)", "EmbedResult(model_id='enc', dim=0, normalized=false, metric='dot')"},
  });
  // 2 ** 63 is one more than the largest signed 64-bit value. A Python int can hold it, so dim
  // works, but len must fit a signed size and raises OverflowError. The vector holds a single
  // value, so the length follows dim and not the data.
  PyRef huge = PyRef::steal(
      to_python(EmbedResult{{1.0f}, std::uint64_t{1} << 63, false, EmbeddingMetric::L2, "enc", "v0", "", 1, 1, 0.0f},
                             "a.jpg"));
  expect_values(huge.get(), {{"r.dim == 2 ** 63", "True"}, {"len(r)", "raised OverflowError"}});
}

TEST_F(ResultClasses, ClassificationsAndAudioSegmentsComeBackAsTheyWent) {
  const ClassifyResult classify{{Classification{"fox", 2, 0.8f}, Classification{"cat", 0, 0.125f}}, 320, 240, 3.5f};
  PyRef classify_object = PyRef::steal(to_python(classify, "species", "a.jpg"));
  ASSERT_TRUE(classify_object);
  // The whole record is compared, so image size and timing must survive as well as the classes and
  // their order.
  EXPECT_EQ(classify_result_from_python(classify_object.get()), classify);

  // One class has a label and the other has none, so a missing label must come back as missing and
  // not as some text.
  const AudioSegment segment{1.0f, 2.5f, 0.75f, {AudioClass{4, "robin", 0.5f}, AudioClass{9, std::nullopt, 0.25f}}};
  PyRef audio =
      PyRef::steal(to_python(AudioDetectResult{{segment}, 10.0f, 48000, 20.25f}, "birds", 3.0f, 1.5f, "a.wav"));
  ASSERT_TRUE(audio);
  // Only the segments are converted back. The duration, sample rate and model settings given to
  // to_python are not part of this result.
  EXPECT_EQ(audio_segments_from_python(audio.get()), std::vector<AudioSegment>{segment});
}

TEST_F(ResultClasses, CatalogEntriesKeepTheirOrder) {
  ModelInfo first, second;
  first.id = "zeta";
  second.id = "alpha";
  PyRef infos = PyRef::steal(to_python(std::vector<ModelInfo>{first, second}));
  // The ids are in reverse alphabetical order, so a conversion that sorted them would fail.
  expect_values(infos.get(), {{"[i.id for i in r]", "['zeta', 'alpha']"}});
}

TEST_F(ResultClasses, PathListsAcceptSequencesOfTextOnly) {
  struct Case {
    const char* expression;
    bool accepted;
  };
  // A plain string is itself a Python sequence, so it needs an explicit refusal or 'a.jpg' would
  // become five one-character paths. One number spoils a whole list, and a dict is refused
  // although iterating it yields text.
  const Case cases[] = {
      {"['a.jpg', 'dir/b.png']", true}, {"('a.jpg',)", true},  {"[]", true},
      {"'a.jpg'", false},               {"['a.jpg', 3]", false}, {"None", false},
      {"{'a.jpg': 1}", false},
  };
  PyRef globals = PyRef::steal(PyDict_New());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef value = PyRef::steal(PyRun_String(c.expression, Py_eval_input, globals.get(), globals.get()));
    ASSERT_TRUE(value);
    auto paths = arg_paths(value.get(), "paths");
    EXPECT_EQ(paths.has_value(), c.accepted);
    if (!c.accepted) {
      // Each refusal must leave a TypeError, and clearing it here lets the next expression run
      // without a stale exception.
      EXPECT_TRUE(type_error_pending());
    }
  }
  PyRef list = PyRef::steal(PyRun_String("['a.jpg', 'dir/b.png']", Py_eval_input, globals.get(), globals.get()));
  // The rows above check acceptance alone; this checks that the paths arrive unchanged and in
  // order.
  EXPECT_EQ(arg_paths(list.get(), "paths"), (std::vector<std::string>{"a.jpg", "dir/b.png"}));
}

}  // namespace
}  // namespace zembrel::py
