/*
 * Builds the Python result classes, registers them on the module and turns result objects back
 * into native data. add_result_classes must run first: it fills g_types, which both the creation
 * of results and the type checks consult. The ResultClass value is the shared index into kClasses,
 * g_types and the method tables. Conversions back to native hand out copies, so the Python object
 * stays unchanged.
 */
#include "zembrel/python/py_results.h"

#include <array>
#include <vector>

#include "py_result_object.h"

namespace zembrel::py {
namespace {

// Created on the first import and kept for the life of the process.
std::array<PyTypeObject*, kResultClassCount> g_types{};

// The spec is fetched through a call, so building the table touches no spec object of another
// file.
struct ClassEntry {
  const char* name;
  PyType_Spec& (*spec)() noexcept;
};

// The order of registration on the module.
const auto kClasses = std::to_array<ClassEntry>({
    {"BBox", bbox_spec},
    {"Detection", detection_spec},
    {"DetectResult", detect_result_spec},
    {"Classification", classification_spec},
    {"ClassifyResult", classify_result_spec},
    {"EmbedResult", embed_result_spec},
    {"PipelineCropRegion", pipeline_crop_region_spec},
    {"PipelineFailure", pipeline_failure_spec},
    {"PipelineStageProvenance", pipeline_stage_provenance_spec},
    {"PipelineProvenance", pipeline_provenance_spec},
    {"PipelineDetection", pipeline_detection_spec},
    {"PipelineResult", pipeline_result_spec},
    {"AudioClass", audio_class_spec},
    {"AudioSegment", audio_segment_spec},
    {"AudioResult", audio_result_spec},
    {"AudioEvent", audio_event_spec},
    {"AudioEventResult", audio_event_result_spec},
    {"ModelInfo", model_info_spec},
});
// Only the count is checked. The order must follow the enum by hand, because class_name and
// g_types index by position; two swapped entries would give both classes the wrong type and name.
static_assert(kClasses.size() == kResultClassCount, "one entry per ResultClass");

const char* class_name(ResultClass cls) noexcept { return kClasses[static_cast<std::size_t>(cls)].name; }

// nullopt with TypeError set.
template <class T>
std::optional<T> not_instance(PyObject* object, ResultClass cls) noexcept {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  std::string type_text = "object";
  if (name) {
    if (auto utf8 = utf8_of(name.get())) type_text = *utf8;
  }
  // Drops whatever a failed name lookup left, so that formatting starts with no error pending.
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "'%s' object is not a %s", type_text.c_str(), class_name(cls));
  return std::nullopt;
}

// Runs a copying body; nullopt with MemoryError set when it cannot allocate.
template <class T, class F>
std::optional<T> copying(F&& body) noexcept {
  // The callers are noexcept, so an exception escaping from a copy would end the process. A body
  // may also return nullopt itself with its own Python error set, which passes through unchanged.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::nullopt;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return std::nullopt;
  }
}

}  // namespace

PyTypeObject* result_type(ResultClass cls) noexcept { return g_types[static_cast<std::size_t>(cls)]; }

void set_no_type_error() noexcept {
  PyErr_SetString(PyExc_RuntimeError, "result classes are not registered; import the module first");
}

// Compares the exact type, because data_if casts the object's memory on the strength of this
// answer. Before registration nothing counts as a result, and a null object is simply not one.
bool is_result(PyObject* object, ResultClass cls) noexcept {
  PyTypeObject* type = result_type(cls);
  return type != nullptr && object != nullptr && Py_TYPE(object) == type;
}

PyObject* make_result_type(PyObject* module, PyType_Spec& spec) noexcept {
  return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

namespace {

// The method tables of the result classes, which live as long as the process.
std::vector<PyMethodDef>& method_table(std::size_t index) {
  // Never deleted: destroying the tables at exit would free memory that the classes' method
  // descriptors still point to.
  static auto* tables = new std::array<std::vector<PyMethodDef>, kResultClassCount>();
  return (*tables)[index];
}

// A result class from its spec, with the pickling methods beside its own.
PyObject* make_picklable_result_type(PyObject* module, const PyType_Spec& spec, std::size_t index) noexcept {
  return guarded([&]() -> PyObject* {
    std::vector<PyMethodDef>* methods = &method_table(index);
    // A build that failed leaves its g_types entry null and is tried again on the next import, so
    // leftovers from the first attempt are removed.
    methods->clear();
    std::vector<PyType_Slot> slots;
    // Other slots are copied as they are, while the class's own methods are collected so that one
    // Py_tp_methods slot can carry them together with the pickling methods.
    for (const PyType_Slot* slot = spec.slots; slot->slot != 0; ++slot) {
      if (slot->slot != Py_tp_methods) {
        slots.push_back(*slot);
        continue;
      }
      for (const auto* def = static_cast<const PyMethodDef*>(slot->pfunc); def->ml_name != nullptr; ++def)
        methods->push_back(*def);
    }
    for (const PyMethodDef& def : pickle_methods()) methods->push_back(def);
    methods->push_back({nullptr, nullptr, 0, nullptr});
    // The address is taken only after the last push_back, since growing the vector could move its
    // storage.
    slots.push_back({Py_tp_methods, methods->data()});
    slots.push_back({0, nullptr});
    // Works on a copy, leaving the shared spec as it was. The slot array may be local because the
    // type does not keep it; the method table must outlive this call.
    PyType_Spec with_pickling = spec;
    with_pickling.slots = slots.data();
    return PyType_FromModuleAndSpec(module, &with_pickling, nullptr);
  });
}

}  // namespace

// Returns 0, or -1 with a Python error set. Classes built before a failure stay in g_types and are
// reused by the next call.
int add_result_classes(PyObject* module) noexcept {
  if (!embedding_buffer_type_ready()) {
    // The buffer class is not published on the module. This reference is released at the end of
    // the block; set_embedding_buffer_type holds its own.
    PyRef buffer_type = PyRef::steal(make_result_type(module, embedding_buffer_spec()));
    if (!buffer_type) return -1;
    set_embedding_buffer_type(reinterpret_cast<PyTypeObject*>(buffer_type.get()));
  }
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    // A re-import reuses the classes, so that results made before it still convert.
    if (g_types[i] == nullptr) {
      PyObject* type = make_picklable_result_type(module, kClasses[i].spec(), i);
      if (type == nullptr) return -1;
      g_types[i] = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
    }
    // Takes a new reference for the module, so the one held in g_types remains.
    if (PyModule_AddObjectRef(module, kClasses[i].name, reinterpret_cast<PyObject*>(g_types[i])) < 0) return -1;
  }
  return 0;
}

// ---- value and text helpers ----

PyObject* py_opt_text(const std::optional<std::string>& value) noexcept {
  if (!value) Py_RETURN_NONE;
  return py_text(*value);
}

PyObject* py_image_size(std::uint32_t width, std::uint32_t height) noexcept {
  PyRef w = PyRef::steal(py_u32(width));
  PyRef h = PyRef::steal(py_u32(height));
  if (!w || !h) return nullptr;
  // PyTuple_Pack adds its own references, so `w` and `h` still release theirs.
  return PyTuple_Pack(2, w.get(), h.get());
}

std::string image_size_text(std::uint32_t width, std::uint32_t height) {
  std::string text = "(";
  text += std::to_string(width);
  text += ", ";
  text += std::to_string(height);
  text += ')';
  return text;
}

// ---- Python to native ----

std::optional<DetectResult> detect_result_from_python(PyObject* object) noexcept {
  const auto* data = data_if<DetectResultData>(object, ResultClass::DetectResult);
  if (data == nullptr) return not_instance<DetectResult>(object, ResultClass::DetectResult);
  // Only the record is copied; the model id and input path stored beside it are not part of the
  // answer.
  return copying<DetectResult>([&] { return data->record; });
}

std::optional<ClassifyResult> classify_result_from_python(PyObject* object) noexcept {
  const auto* data = data_if<ClassifyResultData>(object, ResultClass::ClassifyResult);
  if (data == nullptr) return not_instance<ClassifyResult>(object, ResultClass::ClassifyResult);
  return copying<ClassifyResult>([&] { return data->record; });
}

std::optional<PipelineResult> pipeline_result_from_python(PyObject* object) noexcept {
  const auto* data = data_if<PipelineResultData>(object, ResultClass::PipelineResult);
  if (data == nullptr) return not_instance<PipelineResult>(object, ResultClass::PipelineResult);
  // Rebuilds the result field by field instead of copying it whole. Each detection keeps its
  // detection and classification, while its last two members are left empty.
  return copying<PipelineResult>([&] {
    const PipelineResult& source = data->record;
    PipelineResult result;
    result.pipeline_id = source.pipeline_id;
    result.detections.reserve(source.detections.size());
    for (const PipelineDetection& detection : source.detections)
      result.detections.push_back(PipelineDetection{detection.detection, detection.classification, {}, {}});
    result.image_width = source.image_width;
    result.image_height = source.image_height;
    result.processing_time_ms = source.processing_time_ms;
    result.stage_provenance = source.stage_provenance;
    return result;
  });
}

std::optional<std::vector<AudioSegment>> audio_segments_from_python(PyObject* object) noexcept {
  const auto* data = data_if<AudioResultData>(object, ResultClass::AudioResult);
  if (data == nullptr) return not_instance<std::vector<AudioSegment>>(object, ResultClass::AudioResult);
  return copying<std::vector<AudioSegment>>([&] { return data->record.segments; });
}

// Unlike the converters above, nullopt here comes without a Python error, so a caller that wants
// one must set it.
std::optional<ModelType> detector_model_type_of(PyObject* object) noexcept {
  if (const auto* detect = data_if<DetectResultData>(object, ResultClass::DetectResult))
    return detect->detector_model_type;
  if (const auto* pipeline = data_if<PipelineResultData>(object, ResultClass::PipelineResult))
    return pipeline->detector_model_type;
  return std::nullopt;
}

// An empty sequence gives an empty vector, not a failure.
std::optional<std::vector<std::string>> arg_paths(PyObject* object, const char* name) noexcept {
  auto refuse = [&]() -> std::optional<std::vector<std::string>> {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of str or os.PathLike", name);
    add_argument_note(name);
    return std::nullopt;
  };
  // A str is itself a sequence: "ab" would otherwise become the two paths "a" and "b". Sets and
  // generators fail the sequence check.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return refuse();
  const Py_ssize_t count = PySequence_Size(object);
  if (count < 0) {
    add_argument_note(name);
    return std::nullopt;
  }
  return copying<std::vector<std::string>>([&]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(count));
    // The length is read once, yet converting an item can run Python code that changes the
    // sequence. If it shrinks, PySequence_GetItem fails and the whole conversion with it; items
    // added at the end are ignored.
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(object, i));
      if (!item) {
        add_argument_note(name);
        return std::nullopt;
      }
      auto path = arg_path(item.get(), name);
      // arg_path has already set the error and its note, so none is added here.
      if (!path) return std::nullopt;
      paths.push_back(std::move(*path));
    }
    return paths;
  });
}

}  // namespace zembrel::py
