// The eighteen read-only result classes and their conversions from and to the
// native records. Every function here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/types/model_type.h"
#include "zembrel/types/types.h"

namespace zembrel::py {

// In the order the classes are registered on the module.
enum class ResultClass : std::uint8_t {
  BBox,
  Detection,
  DetectResult,
  Classification,
  ClassifyResult,
  EmbedResult,
  PipelineCropRegion,
  PipelineFailure,
  PipelineStageProvenance,
  PipelineProvenance,
  PipelineDetection,
  PipelineResult,
  AudioClass,
  AudioSegment,
  AudioResult,
  AudioEvent,
  AudioEventResult,
  ModelInfo,
};
// ModelInfo stays last.
inline constexpr std::size_t kResultClassCount = static_cast<std::size_t>(ResultClass::ModelInfo) + 1;

// Creates the classes and adds them to `module` in their order; -1 with the error set.
int add_result_classes(PyObject* module) noexcept;

// True when `object` is an instance of the class.
bool is_result(PyObject* object, ResultClass cls) noexcept;

// Native record to a new Python object: a new reference, or nullptr with the Python error set.
PyObject* to_python(BBox box) noexcept;
PyObject* to_python(Detection detection) noexcept;
// `model_id` is the identifier the caller asked for; `path` the input the result came from, as given.
PyObject* to_python(DetectResult result, std::string_view model_id, ModelType detector_model_type,
                    std::string_view path) noexcept;
PyObject* to_python(Classification classification) noexcept;
PyObject* to_python(ClassifyResult result, std::string_view model_id, std::string_view path) noexcept;
// The vector becomes a float32 NumPy array without copying; imports NumPy on first use.
PyObject* to_python(EmbedResult result, std::string_view path) noexcept;
PyObject* to_python(PipelineCropRegion crop) noexcept;
PyObject* to_python(PipelineFailure failure) noexcept;
PyObject* to_python(PipelineStageProvenance provenance) noexcept;
PyObject* to_python(PipelineProvenance provenance) noexcept;
PyObject* to_python(PipelineDetection detection) noexcept;
PyObject* to_python(PipelineResult result, ModelType detector_model_type, std::string_view path) noexcept;
PyObject* to_python(AudioClass audio_class) noexcept;
PyObject* to_python(AudioSegment segment) noexcept;
PyObject* to_python(AudioDetectResult result, std::string_view model_id, float window_s, float stride_s,
                    std::string_view path) noexcept;
PyObject* to_python(AudioEvent event) noexcept;
PyObject* to_python(AudioEventResult result, std::string_view model_id, std::string_view path) noexcept;
PyObject* to_python(ModelInfo info) noexcept;
// A list of ModelInfo in the same order.
PyObject* to_python(std::vector<ModelInfo> infos) noexcept;

// {"state": state, "detail": detail or None}.
PyObject* trt_state_dict(std::string_view state, const std::optional<std::string>& detail) noexcept;

// Python object to native record. nullopt with the Python error set: TypeError
// when `object` is not of the class, MemoryError when copying fails.
// Source-pixel boxes are absent; model_id and the detector kind are not part of the record.
std::optional<DetectResult> detect_result_from_python(PyObject* object) noexcept;
std::optional<ClassifyResult> classify_result_from_python(PyObject* object) noexcept;
// Classifications are kept; crops and failures are left absent.
std::optional<PipelineResult> pipeline_result_from_python(PyObject* object) noexcept;
// The segments of an AudioResult, each with its classes, in order.
std::optional<std::vector<AudioSegment>> audio_segments_from_python(PyObject* object) noexcept;
// The hidden detector kind of a DetectResult or PipelineResult; nullopt (no error) for any other object.
std::optional<ModelType> detector_model_type_of(PyObject* object) noexcept;

// A sequence of str (a str itself refused) to native paths, unchanged; nullopt
// with TypeError and the argument note set.
std::optional<std::vector<std::string>> arg_paths(PyObject* object, const char* name) noexcept;

}  // namespace zembrel::py
