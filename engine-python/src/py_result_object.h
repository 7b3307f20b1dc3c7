// Shared machinery of the result classes: the object layout, the type table,
// and the value and text helpers their getters and reprs use.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_ref.h"
#include "zembrel/python/py_results.h"
#include "zembrel/types/text.h"

namespace zembrel::py {

// What each class keeps besides its native record. `path` is the input the batch method was
// given for this result, as the caller wrote it.
struct DetectResultData {
  DetectResult record;
  std::string model_id;
  ModelType detector_model_type = ModelType::Detector;
  std::string path;
};

struct ClassifyResultData {
  ClassifyResult record;
  std::string model_id;
  std::string path;
};

struct EmbedResultData {
  // The vector has moved into `array`; the record's own list is empty.
  EmbedResult record;
  PyRef array;
  std::string path;
};

struct PipelineResultData {
  PipelineResult record;
  ModelType detector_model_type = ModelType::Detector;
  std::string path;
};

struct AudioResultData {
  AudioDetectResult record;
  std::string model_id;
  float window_s = 0.0f;
  float stride_s = 0.0f;
  std::string path;
};

struct AudioEventResultData {
  AudioEventResult record;
  std::string model_id;
  std::string path;
};

// The classes whose objects say which input they came from.
template <class Data>
concept HasInputPath = std::same_as<decltype(Data::path), std::string>;

// Every result object: the header and one heap-owned native copy.
template <class Data>
struct ResultObject {
  PyObject_HEAD
  std::unique_ptr<Data> data;
};

template <class Data>
const Data& data_of(PyObject* self) noexcept {
  return *reinterpret_cast<ResultObject<Data>*>(self)->data;
}

// The registered class object; nullptr before registration.
PyTypeObject* result_type(ResultClass cls) noexcept;

// Frees the native copy; the dealloc slot of every class.
template <class Data>
inline constexpr auto result_dealloc = &native_dealloc<ResultObject<Data>, &ResultObject<Data>::data>;

void set_no_type_error() noexcept;

// A new instance holding `data`; nullptr with the error set.
template <class Data>
PyObject* make_result(ResultClass cls, Data&& data) noexcept {
  PyTypeObject* type = result_type(cls);
  if (type == nullptr) {
    set_no_type_error();
    return nullptr;
  }
  std::unique_ptr<Data> owned;
  try {
    owned = std::make_unique<Data>(std::move(data));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  std::construct_at(&reinterpret_cast<ResultObject<Data>*>(self)->data, std::move(owned));
  return self;
}

// The native copy of `object` when it is an instance of `cls`, else nullptr.
template <class Data>
const Data* data_if(PyObject* object, ResultClass cls) noexcept {
  if (!is_result(object, cls)) return nullptr;
  return &data_of<Data>(object);
}

// Python values, each a new reference or nullptr with the error set.
inline PyObject* py_float(float value) noexcept { return PyFloat_FromDouble(static_cast<double>(value)); }
inline PyObject* py_u32(std::uint32_t value) noexcept { return PyLong_FromUnsignedLong(value); }
inline PyObject* py_u64(std::uint64_t value) noexcept { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* py_bool(bool value) noexcept { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* py_text(std::string_view value) noexcept { return text(value).release(); }
PyObject* py_opt_text(const std::optional<std::string>& value) noexcept;
// (width, height).
PyObject* py_image_size(std::uint32_t width, std::uint32_t height) noexcept;

// A fresh list of fresh objects, one per native item.
template <class T>
PyObject* py_list(const std::vector<T>& items) noexcept {
  return guarded([&]() -> PyObject* {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* item = to_python(T(items[i]));
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
    }
    return list.release();
  });
}

// A fresh object from a copy of `item`, or None when absent.
template <class T>
PyObject* py_optional(const std::optional<T>& item) noexcept {
  if (!item) Py_RETURN_NONE;
  return guarded([&] { return to_python(T(*item)); });
}

inline std::string bool_text(bool value) { return value ? "true" : "false"; }
// "(640, 480)".
std::string image_size_text(std::uint32_t width, std::uint32_t height);

// A getter slot reading one attribute through `Read(const Data&)`.
template <class Data, auto Read>
PyObject* attr(PyObject* self, void*) noexcept {
  return guarded([&] { return Read(data_of<Data>(self)); });
}

// The `path` attribute of a class that keeps its input path.
template <HasInputPath Data>
constexpr PyGetSetDef path_getset() noexcept {
  return {"path", attr<Data, [](const Data& d) { return py_text(d.path); }>, nullptr, nullptr, nullptr};
}

// The repr slot from a function building the text.
template <class Data, std::string (*Render)(const Data&)>
PyObject* repr_slot(PyObject* self) noexcept {
  return guarded([&] { return py_text(Render(data_of<Data>(self))); });
}

// `__reduce__` and the `_from_state` class method that every result class carries.
std::span<PyMethodDef> pickle_methods() noexcept;

// Builds a class from its spec on `module`.
PyObject* make_result_type(PyObject* module, PyType_Spec& spec) noexcept;

// Flags of every result class: no construction from Python.
inline constexpr unsigned int kResultFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The specs, by concern, in the order of ResultClass within each file.
PyType_Spec& bbox_spec() noexcept;
PyType_Spec& detection_spec() noexcept;
PyType_Spec& detect_result_spec() noexcept;
PyType_Spec& classification_spec() noexcept;
PyType_Spec& classify_result_spec() noexcept;
PyType_Spec& embed_result_spec() noexcept;
// The holder that owns an embedding vector and lends it to NumPy.
PyType_Spec& embedding_buffer_spec() noexcept;
bool embedding_buffer_type_ready() noexcept;
// Keeps a reference to `type` for the life of the process.
void set_embedding_buffer_type(PyTypeObject* type) noexcept;
PyType_Spec& pipeline_crop_region_spec() noexcept;
PyType_Spec& pipeline_failure_spec() noexcept;
PyType_Spec& pipeline_stage_provenance_spec() noexcept;
PyType_Spec& pipeline_provenance_spec() noexcept;
PyType_Spec& pipeline_detection_spec() noexcept;
PyType_Spec& pipeline_result_spec() noexcept;
PyType_Spec& audio_class_spec() noexcept;
PyType_Spec& audio_segment_spec() noexcept;
PyType_Spec& audio_result_spec() noexcept;
PyType_Spec& audio_event_spec() noexcept;
PyType_Spec& audio_event_result_spec() noexcept;
PyType_Spec& model_info_spec() noexcept;

}  // namespace zembrel::py
