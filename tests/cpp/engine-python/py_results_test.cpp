// The result classes' native conversions, inside an embedded interpreter.
#include "zembrel/python/py_results.h"

#include <Python.h>
#include <gtest/gtest.h>

#include "zembrel/python/py_ref.h"

namespace zembrel::py {
namespace {

// Registers the classes once on a scratch module.
class ResultClasses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    module_ = PyModule_New("scratch");
    ASSERT_NE(module_, nullptr);
    ASSERT_EQ(add_result_classes(module_), 0);
  }
  void TearDown() override { PyErr_Clear(); }

  static PyObject* module_;
};
PyObject* ResultClasses::module_ = nullptr;

Detection detection(const char* label, float confidence) {
  return Detection{label, 1, confidence, BBox{0.1f, 0.2f, 0.3f, 0.4f}, BBox{10.0f, 20.0f, 30.0f, 40.0f}};
}

bool type_error_pending() {
  const bool pending = PyErr_ExceptionMatches(PyExc_TypeError) != 0;
  PyErr_Clear();
  return pending;
}

TEST_F(ResultClasses, ADetectResultComesBackWithoutItsSourcePixelBoxes) {
  DetectResult record{{detection("deer", 0.8f), detection("fox", 0.5f)}, 640, 480, 12.5f};
  PyRef object = PyRef::steal(to_python(record, "asked-for", ModelType::OverheadDetector));
  ASSERT_TRUE(object);
  EXPECT_TRUE(is_result(object.get(), ResultClass::DetectResult));

  auto back = detect_result_from_python(object.get());
  ASSERT_TRUE(back.has_value());
  for (Detection& d : record.detections) d.pixel_bbox.reset();
  EXPECT_EQ(*back, record);
  EXPECT_EQ(detector_model_type_of(object.get()), ModelType::OverheadDetector);
}

TEST_F(ResultClasses, APipelineResultKeepsClassificationsButNotCropsOrFailures) {
  PipelineCropRegion crop{BBox{0.1f, 0.2f, 0.3f, 0.4f}, 20, 20, PipelineCoordinateSource::DetectorPixels};
  PipelineFailure failure{PipelineFailureStage::Classifier, PipelineFailureCode::ClassifierEmpty, "cls", "empty"};
  PipelineResult record{"pipe",
                        {PipelineDetection{detection("deer", 0.8f), Classification{"red_deer", 4, 0.9f}, crop, {}},
                         PipelineDetection{detection("boar", 0.3f), {}, {}, failure}},
                        100, 50, 2.0f,
                        PipelineProvenance{PipelineStageProvenance{"det", "1", "abc"},
                                           PipelineStageProvenance{"cls", std::nullopt, std::nullopt}}};
  PyRef object = PyRef::steal(to_python(record, ModelType::Detector));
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
  PyRef classify = PyRef::steal(to_python(ClassifyResult{{}, 1, 1, 0.0f}, "cls"));
  ASSERT_TRUE(classify);
  EXPECT_FALSE(detect_result_from_python(classify.get()).has_value());
  EXPECT_TRUE(type_error_pending());
  EXPECT_FALSE(pipeline_result_from_python(Py_None).has_value());
  EXPECT_TRUE(type_error_pending());
  EXPECT_FALSE(audio_segments_from_python(classify.get()).has_value());
  EXPECT_TRUE(type_error_pending());
  // The hidden kind belongs to detection and pipeline results only, and asking is no error.
  EXPECT_FALSE(detector_model_type_of(classify.get()).has_value());
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(ResultClasses, PathListsAcceptSequencesOfTextOnly) {
  struct Case {
    const char* expression;
    bool accepted;
  };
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
      EXPECT_TRUE(type_error_pending());
    }
  }
  PyRef list = PyRef::steal(PyRun_String("['a.jpg', 'dir/b.png']", Py_eval_input, globals.get(), globals.get()));
  EXPECT_EQ(arg_paths(list.get(), "paths"), (std::vector<std::string>{"a.jpg", "dir/b.png"}));
}

}  // namespace
}  // namespace zembrel::py
