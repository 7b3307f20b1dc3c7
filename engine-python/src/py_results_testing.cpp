// `_make_test_results()`: one instance of every result class from fixed
// native records, and the records carried back through the Python-to-native
// conversions, so that tests can reach the classes without a model.
#include <cmath>
#include <limits>

#include "py_result_object.h"

namespace zembrel::py {
namespace {

// The second box is the first one scaled to a 640 by 480 image: 0.1 * 640 = 64, 0.2 * 480 = 96,
// 0.3 * 640 = 192 and 0.4 * 480 = 192. Change both together, along with the image size used for
// the DetectResult entry.
Detection deer() {
  return Detection{"deer", 3, 0.8f, BBox{0.1f, 0.2f, 0.3f, 0.4f}, BBox{64.0f, 96.0f, 192.0f, 192.0f}};
}

// Returns a fresh result on each call, holding one detection that passed both stages and one that
// failed between them. Callers pick out parts by index, so the classified one must stay first and
// the failed one second.
PipelineResult pipeline_fixture() {
  // The crop size follows from the corners of the deer's pixel box: 192 - 64 = 128 wide and 192 -
  // 96 = 96 high.
  PipelineDetection classified{deer(), Classification{"red_deer", 11, 0.9f},
                               PipelineCropRegion{BBox{0.1f, 0.2f, 0.3f, 0.4f}, 128, 96,
                                                  PipelineCoordinateSource::DetectorPixels},
                               std::nullopt};
  // Left and right edges are both 0.5, so the box has no width, which agrees with the failure's
  // code and message. Classification and crop are empty, leaving failure as the only optional part
  // that is set.
  PipelineDetection failed{Detection{"boar", 5, 0.25f, BBox{0.5f, 0.5f, 0.5f, 0.9f}, std::nullopt}, std::nullopt,
                           std::nullopt,
                           PipelineFailure{PipelineFailureStage::Crop, PipelineFailureCode::CropDegenerate, "species",
                                           "crop has zero width"}};
  // The detector stage fills every field, while the classifier stage leaves version and hash
  // empty. Both branches of the optional getters are thus reached.
  PipelineProvenance provenance{PipelineStageProvenance{"camera_trap_detector", "5.0", std::string(64, 'a')},
                                PipelineStageProvenance{"species", std::nullopt, std::nullopt}};
  return PipelineResult{"adhoc:camera_trap_detector+species", {classified, failed}, 1920, 1080, 42.5f, provenance};
}

// This class has a label and the next one has none, so a segment holding both covers the two label
// cases.
AudioClass robin() { return AudioClass{4, "robin", 0.5f}; }
AudioClass unlabelled() { return AudioClass{9, std::nullopt, 0.25f}; }

AudioSegment segment_fixture() { return AudioSegment{1.0f, 2.5f, 0.75f, {robin(), unlabelled()}}; }

// The values are matched to ModelInfo's members by position, as in the other brace-built records
// here. Reordering or inserting a member there means revisiting these lists.
ModelInfo encoder_info() {
  return ModelInfo{"clip-vit", ModelType::ImageEncoder, true,     "1.2.0", "image encoder", std::string(64, 'b'),
                   123456,     "emb-v1",                512,      true,    EmbeddingMetric::L2};
}

// A catalog entry without any of the optional facts.
ModelInfo bare_info(const char* id, ModelType type, bool is_default) {
  ModelInfo info;
  info.id = id;
  info.model_type = type;
  info.is_default = is_default;
  return info;
}

// Adds `value` (a new reference or nullptr) under `key`; false with the error set.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // Ownership is taken before anything can fail, so the reference is released on every path. The
  // dict adds its own reference. A null value means the conversion has already failed, and the
  // dict call is then skipped.
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* make_test_results(PyObject*, PyObject*) noexcept {
  // Building the strings and vectors can throw, so the body runs inside guarded. The return type
  // is spelled out because the lambda returns both nullptr and a PyObject pointer.
  return guarded([]() -> PyObject* {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    // One detection has a pixel box and the other does not, so the conversion sees both forms.
    const DetectResult detect{{deer(), Detection{"unknown_7", 7, 0.5f, BBox{0.0f, 0.0f, 1.0f, 1.0f}, std::nullopt}},
                              640, 480, 12.5f};
    const ClassifyResult classify{{Classification{"fox", 2, 0.8f}, Classification{"cat", 0, 0.125f}}, 320, 240, 3.5f};
    const AudioDetectResult audio{{segment_fixture()}, 10.0f, 48000, 20.25f};

    PyRef bboxes = PyRef::steal(PyList_New(0));
    if (!bboxes) return nullptr;
    // The first box is ordinary, the second leaves the 0 to 1 range and holds a NaN, and the third
    // has huge and infinite values. PyList_Append adds its own reference, so item can drop its one
    // after each pass.
    for (BBox box : {BBox{0.25f, 0.5f, 0.75f, 1.0f}, BBox{0.5f, -0.5f, 1.2f, nan}, BBox{1e30f, -1e30f, inf, -inf}}) {
      PyRef item = PyRef::steal(to_python(box));
      if (!item || PyList_Append(bboxes.get(), item.get()) < 0) return nullptr;
    }

    // The && chain stops at the first failure, so no later conversion runs with a Python error
    // pending. If the first put fails, bboxes still owns its list. The huge_dim entry uses 2^63,
    // one more than a signed 64-bit integer can hold, so it shows whether the dimension is
    // converted as unsigned.
    const bool ok =
        put(d, "BBox", to_python(BBox{0.25f, 0.5f, 0.75f, 1.0f})) && put(d, "bboxes", bboxes.release()) &&
        put(d, "Detection", to_python(deer())) &&
        put(d, "DetectResult", to_python(detect, "requested/id", ModelType::Detector)) &&
        put(d, "DetectResult.empty", to_python(DetectResult{{}, 1, 2, 0.0f}, "empty", ModelType::OverheadDetector)) &&
        put(d, "Classification", to_python(Classification{"fox", 2, 0.8f})) &&
        put(d, "ClassifyResult", to_python(classify, "species-cls")) &&
        put(d, "ClassifyResult.empty", to_python(ClassifyResult{{}, 8, 6, 1.0f}, "empty")) &&
        put(d, "EmbedResult",
            to_python(EmbedResult{{0.6f, 0.8f, 0.0f}, 3, true, EmbeddingMetric::Cosine, "clip-vit", "emb-v1",
                                  std::string(64, 'c'), 224, 224, 3.25f})) &&
        put(d, "EmbedResult.empty",
            to_python(EmbedResult{{}, 0, false, EmbeddingMetric::Dot, "enc", "v0", "", 1, 1, 0.0f})) &&
        put(d, "EmbedResult.huge_dim",
            to_python(EmbedResult{{1.0f}, std::uint64_t{1} << 63, false, EmbeddingMetric::L2, "enc", "v0", "", 1, 1,
                                  0.0f})) &&
        put(d, "PipelineCropRegion", to_python(*pipeline_fixture().detections[0].crop)) &&
        put(d, "PipelineFailure", to_python(*pipeline_fixture().detections[1].failure)) &&
        put(d, "PipelineStageProvenance", to_python(pipeline_fixture().stage_provenance.detector)) &&
        put(d, "PipelineProvenance", to_python(pipeline_fixture().stage_provenance)) &&
        put(d, "PipelineDetection", to_python(pipeline_fixture().detections[0])) &&
        put(d, "PipelineDetection.unclassified", to_python(pipeline_fixture().detections[1])) &&
        put(d, "PipelineResult", to_python(pipeline_fixture(), ModelType::OverheadDetector)) &&
        put(d, "AudioClass", to_python(robin())) && put(d, "AudioClass.unlabelled", to_python(unlabelled())) &&
        put(d, "AudioSegment", to_python(segment_fixture())) &&
        put(d, "AudioResult", to_python(audio, "birds", 3.0f, 1.5f)) &&
        put(d, "AudioEvent", to_python(AudioEvent{0.125f, 0.5f, 1000.0f, 4000.25f, 0.25f, 2000.0f, 0.8f, {robin()}})) &&
        put(d, "AudioEventResult",
            to_python(AudioEventResult{{AudioEvent{0.0f, 1.0f, 10.0f, 20.0f, 0.5f, 15.0f, 0.5f, {}}}, 12.345f, 12.0f,
                                       22050, 2.0f, 2.0f, 7.0f},
                      "events")) &&
        put(d, "ModelInfo", to_python(bare_info("overhead-det", ModelType::OverheadDetector, false))) &&
        put(d, "ModelInfo.encoder", to_python(encoder_info())) &&
        put(d, "ModelInfo.list",
            to_python(std::vector<ModelInfo>{encoder_info(), bare_info("det", ModelType::Detector, true)})) &&
        put(d, "trt_state", trt_state_dict("not_loaded", std::nullopt));
    if (!ok) return nullptr;

    // Python -> native -> Python, through the conversions export and summaries use.
    PyObject* detect_object = PyDict_GetItemString(d, "DetectResult");
    // PyDict_GetItemString gives a borrowed reference, which stays valid because the dict holds
    // the object and no later put reuses its key. These lookups need the entries added above, so
    // the round trips must come second.
    auto detect_back = detect_result_from_python(detect_object);
    if (!detect_back) return nullptr;
    auto classify_back = classify_result_from_python(PyDict_GetItemString(d, "ClassifyResult"));
    if (!classify_back) return nullptr;
    PyObject* pipeline_object = PyDict_GetItemString(d, "PipelineResult");
    auto pipeline_back = pipeline_result_from_python(pipeline_object);
    if (!pipeline_back) return nullptr;
    // Only the segments come back from an AudioResult, not the whole record, which is why they are
    // stored below as a plain list.
    auto segments_back = audio_segments_from_python(PyDict_GetItemString(d, "AudioResult"));
    if (!segments_back) return nullptr;
    // Model id and detector type are passed separately because they sit beside the native record,
    // not in it. The pipeline entry was built as OverheadDetector, so falling back to Detector
    // would make a lost type visible.
    const bool back =
        put(d, "DetectResult.round_trip",
            to_python(std::move(*detect_back), data_of<DetectResultData>(detect_object).model_id,
                      detector_model_type_of(detect_object).value_or(ModelType::Detector))) &&
        put(d, "ClassifyResult.round_trip", to_python(std::move(*classify_back), "species-cls")) &&
        put(d, "PipelineResult.round_trip",
            to_python(std::move(*pipeline_back),
                      detector_model_type_of(pipeline_object).value_or(ModelType::Detector))) &&
        put(d, "AudioResult.segments_round_trip", py_list(*segments_back));
    if (!back) return nullptr;
    // Hands the dict's reference to the caller. The earlier returns leave it with the PyRef, which
    // frees the dict and all it holds.
    return dict.release();
  });
}

// The function object keeps a pointer to this struct, so it needs static lifetime. CPython reads
// the text before the "--" line as the signature shown by inspect and help.
PyMethodDef kMakeTestResults = {
    "_make_test_results", make_test_results, METH_NOARGS,
    "_make_test_results()\n--\n\nOne instance of every result class from fixed records (for tests)."};

}  // namespace

// Returns 0 on success and -1 with a Python error set, as module setup code expects.
int add_result_test_functions(PyObject* module) noexcept {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  PyRef function = PyRef::steal(PyCFunction_NewEx(&kMakeTestResults, module, name.get()));
  // PyModule_AddObjectRef does not steal the reference, so the local PyRef releases its own
  // whether or not the call succeeds.
  if (!function || PyModule_AddObjectRef(module, kMakeTestResults.ml_name, function.get()) < 0) return -1;
  return 0;
}

}  // namespace zembrel::py
