// PipelineCropRegion, PipelineFailure, PipelineStageProvenance,
// PipelineProvenance, PipelineDetection and PipelineResult.
#include "py_result_object.h"

namespace zembrel::py {
namespace {

// ---- PipelineCropRegion ----

using Crop = PipelineCropRegion;

// Each getter is a captureless lambda passed to attr as a template argument, so the table can hold
// plain function pointers with no state. The null setter makes an attribute read-only from Python.
// CPython finds the end of the table by its null name, so new entries must go above the last row.
PyGetSetDef kCropGetSet[] = {
    {"bbox", attr<Crop, [](const Crop& c) { return to_python(c.bbox); }>, nullptr, nullptr, nullptr},
    {"width_px", attr<Crop, [](const Crop& c) { return py_u32(c.width_px); }>, nullptr, nullptr, nullptr},
    {"height_px", attr<Crop, [](const Crop& c) { return py_u32(c.height_px); }>, nullptr, nullptr, nullptr},
    {"coordinate_source",
     attr<Crop, [](const Crop& c) { return py_text(pipeline_coordinate_source_text(c.coordinate_source)); }>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The entry with slot id 0 ends the list, so a slot added below it would be ignored. The dealloc
// function is instantiated for the same payload type that the getters read.
PyType_Slot kCropSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<Crop>)},
    {Py_tp_getset, kCropGetSet},
    {0, nullptr},
};

// The basic size covers the whole ResultObject<Crop>, so CPython allocates room for the native
// record along with the object header. The 0 after it is the item size, meaning that instances
// have a fixed length.
PyType_Spec kCropSpec = {"zembrel_engine._zembrel_engine_core.PipelineCropRegion", sizeof(ResultObject<Crop>), 0,
                         kResultFlags, kCropSlots};

// ---- PipelineFailure ----

using Failure = PipelineFailure;

// The stage and code enums reach Python as text, through the same lookup helpers for every
// failure. model_id takes the optional-text route, while message is plain text.
PyGetSetDef kFailureGetSet[] = {
    {"stage", attr<Failure, [](const Failure& f) { return py_text(pipeline_failure_stage_text(f.stage)); }>, nullptr,
     nullptr, nullptr},
    {"code", attr<Failure, [](const Failure& f) { return py_text(pipeline_failure_code_text(f.code)); }>, nullptr,
     nullptr, nullptr},
    {"model_id", attr<Failure, [](const Failure& f) { return py_opt_text(f.model_id); }>, nullptr, nullptr, nullptr},
    {"message", attr<Failure, [](const Failure& f) { return py_text(f.message); }>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kFailureSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<Failure>)},
    {Py_tp_getset, kFailureGetSet},
    {0, nullptr},
};

PyType_Spec kFailureSpec = {"zembrel_engine._zembrel_engine_core.PipelineFailure", sizeof(ResultObject<Failure>), 0,
                            kResultFlags, kFailureSlots};

// ---- PipelineStageProvenance ----

using Stage = PipelineStageProvenance;

// Only model_id is a required text here. Version and hash are optional, and a stage that knows
// neither is still a valid record.
PyGetSetDef kStageGetSet[] = {
    {"model_id", attr<Stage, [](const Stage& s) { return py_text(s.model_id); }>, nullptr, nullptr, nullptr},
    {"model_version", attr<Stage, [](const Stage& s) { return py_opt_text(s.model_version); }>, nullptr, nullptr,
     nullptr},
    {"model_hash", attr<Stage, [](const Stage& s) { return py_opt_text(s.model_hash); }>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kStageSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<Stage>)},
    {Py_tp_getset, kStageGetSet},
    {0, nullptr},
};

PyType_Spec kStageSpec = {"zembrel_engine._zembrel_engine_core.PipelineStageProvenance", sizeof(ResultObject<Stage>),
                          0, kResultFlags, kStageSlots};

// ---- PipelineProvenance ----

using Provenance = PipelineProvenance;

// The to_python overload for a stage takes its argument by value, so reading detector wraps a copy
// and this object's own record stays untouched. The classifier stage may be absent and therefore
// goes through py_optional.
PyGetSetDef kProvenanceGetSet[] = {
    {"detector", attr<Provenance, [](const Provenance& p) { return to_python(p.detector); }>, nullptr, nullptr,
     nullptr},
    {"classifier", attr<Provenance, [](const Provenance& p) { return py_optional(p.classifier); }>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kProvenanceSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<Provenance>)},
    {Py_tp_getset, kProvenanceGetSet},
    {0, nullptr},
};

PyType_Spec kProvenanceSpec = {"zembrel_engine._zembrel_engine_core.PipelineProvenance",
                               sizeof(ResultObject<Provenance>), 0, kResultFlags, kProvenanceSlots};

// ---- PipelineDetection ----

using PD = PipelineDetection;

// Builds the repr from the label and confidence of each stage, with 4 as the precision. A deer at
// 0.8 classified as red_deer at 0.9 gives PipelineDetection(det='deer' 0.8000, cls='red_deer'
// 0.9000).
std::string pipeline_detection_text(const PD& d) {
  std::string text = "PipelineDetection(det='" + d.detection.label + "' " + fixed_text(d.detection.confidence, 4);
  // This return must stay ahead of the next line, which dereferences the optional classification.
  // An unclassified detection ends in ", cls=None)".
  if (!d.classification) return text + ", cls=None)";
  return text + ", cls='" + d.classification->label + "' " + fixed_text(d.classification->confidence, 4) + ")";
}

// Only detection is present in every record. The other three are optional and independent as far
// as this table goes, so a Python caller has to test each one before using it.
PyGetSetDef kPipelineDetectionGetSet[] = {
    {"detection", attr<PD, [](const PD& d) { return to_python(d.detection); }>, nullptr, nullptr, nullptr},
    {"classification", attr<PD, [](const PD& d) { return py_optional(d.classification); }>, nullptr, nullptr, nullptr},
    {"crop", attr<PD, [](const PD& d) { return py_optional(d.crop); }>, nullptr, nullptr, nullptr},
    {"failure", attr<PD, [](const PD& d) { return py_optional(d.failure); }>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kPipelineDetectionDoc[] = "A detection with an optional classification (from pipeline).";

// repr_slot takes the text function as a template argument and adapts it to the signature CPython
// expects. The const_cast is needed because a slot value is a non-const void pointer.
PyType_Slot kPipelineDetectionSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<PD>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<PD, pipeline_detection_text>)},
    {Py_tp_getset, kPipelineDetectionGetSet},
    {Py_tp_doc, const_cast<char*>(kPipelineDetectionDoc)},
    {0, nullptr},
};

PyType_Spec kPipelineDetectionSpec = {"zembrel_engine._zembrel_engine_core.PipelineDetection",
                                      sizeof(ResultObject<PD>), 0, kResultFlags, kPipelineDetectionSlots};

// ---- PipelineResult ----

using PR = PipelineResultData;

// Detections appear as a count, not a list, which keeps the repr short for crowded images. A
// result with two of them ends in "detections=2)".
std::string pipeline_result_text(const PR& d) {
  return "PipelineResult(pipeline_id='" + d.record.pipeline_id + "', image_size=" +
         image_size_text(d.record.image_width, d.record.image_height) +
         ", detections=" + std::to_string(d.record.detections.size()) + ")";
}

// Backs len(result) with the number of detections. As the type defines no boolean slot, Python
// also uses this length for truth tests, so a result with no detections is false in an if
// statement.
Py_ssize_t pipeline_result_len(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(data_of<PR>(self).record.detections.size());
}

// The payload is a PipelineResultData, so the pipeline's own values are read through record. The
// detector model type stored beside it has no entry in this table. The path entry comes from a
// shared template and must stay above the null terminator.
PyGetSetDef kPipelineResultGetSet[] = {
    {"pipeline_id", attr<PR, [](const PR& d) { return py_text(d.record.pipeline_id); }>, nullptr, nullptr, nullptr},
    {"image_size", attr<PR, [](const PR& d) { return py_image_size(d.record.image_width, d.record.image_height); }>,
     nullptr, nullptr, nullptr},
    {"processing_time_ms", attr<PR, [](const PR& d) { return py_float(d.record.processing_time_ms); }>, nullptr,
     nullptr, nullptr},
    {"detections", attr<PR, [](const PR& d) { return py_list(d.record.detections); }>, nullptr, nullptr, nullptr},
    {"stage_provenance", attr<PR, [](const PR& d) { return to_python(d.record.stage_provenance); }>, nullptr, nullptr,
     nullptr},
    path_getset<PR>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kPipelineResultDoc[] = "Full pipeline output for a single image.";

PyType_Slot kPipelineResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<PR>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<PR, pipeline_result_text>)},
    {Py_tp_getset, kPipelineResultGetSet},
    {Py_sq_length, reinterpret_cast<void*>(pipeline_result_len)},
    {Py_tp_doc, const_cast<char*>(kPipelineResultDoc)},
    {0, nullptr},
};

// The Python name ends in PipelineResult, but the size must come from PR, the wrapper struct that
// make_result stores.
PyType_Spec kPipelineResultSpec = {"zembrel_engine._zembrel_engine_core.PipelineResult", sizeof(ResultObject<PR>), 0,
                                   kResultFlags, kPipelineResultSlots};

}  // namespace

// These accessors give other source files a way to reach the specs, which have internal linkage.
// Each returns a reference to the one static object, not a copy.
PyType_Spec& pipeline_crop_region_spec() noexcept { return kCropSpec; }
PyType_Spec& pipeline_failure_spec() noexcept { return kFailureSpec; }
PyType_Spec& pipeline_stage_provenance_spec() noexcept { return kStageSpec; }
PyType_Spec& pipeline_provenance_spec() noexcept { return kProvenanceSpec; }
PyType_Spec& pipeline_detection_spec() noexcept { return kPipelineDetectionSpec; }
PyType_Spec& pipeline_result_spec() noexcept { return kPipelineResultSpec; }

// The ResultClass value and the payload type must agree, because the getters and dealloc of that
// class treat the stored bytes as this type.
PyObject* to_python(PipelineCropRegion crop) noexcept {
  return make_result(ResultClass::PipelineCropRegion, std::move(crop));
}

// The by-value parameter is built on the caller's side, so an allocation failure while copying its
// strings arises there and not inside this noexcept function.
PyObject* to_python(PipelineFailure failure) noexcept {
  return make_result(ResultClass::PipelineFailure, std::move(failure));
}

PyObject* to_python(PipelineStageProvenance provenance) noexcept {
  return make_result(ResultClass::PipelineStageProvenance, std::move(provenance));
}

PyObject* to_python(PipelineProvenance provenance) noexcept {
  return make_result(ResultClass::PipelineProvenance, std::move(provenance));
}

PyObject* to_python(PipelineDetection detection) noexcept {
  // Pixel boxes are dropped before the object is built, so only bbox goes with the detection. The
  // parameter is a copy or a moved-in value, so an lvalue passed by the caller keeps its own pixel
  // box.
  detection.detection.pixel_bbox.reset();
  return make_result(ResultClass::PipelineDetection, std::move(detection));
}

PyObject* to_python(PipelineResult result, ModelType detector_model_type, std::string_view path) noexcept {
  // Copying the path into a std::string can throw, and an exception that left this noexcept
  // function would end the process. The body therefore runs inside guarded.
  return guarded([&] {
    // Clearing happens here as well because the whole result is stored at once, without passing
    // through the single-detection overload. Native code that reads the stored record then finds
    // no pixel boxes either.
    for (PipelineDetection& detection : result.detections) detection.detection.pixel_bbox.reset();
    return make_result(ResultClass::PipelineResult,
                       PipelineResultData{std::move(result), detector_model_type, std::string(path)});
  });
}

}  // namespace zembrel::py
