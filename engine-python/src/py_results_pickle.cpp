// Pickling of the result classes: `__reduce__` gives (cls._from_state, (bytes,)), the bytes
// being the object's native record written field by field; `_from_state` reads them back. Classes
// that keep their input path give (bytes, path); a state without the path, as pickles made before
// results had one were written, reads back with an empty path.
#include <concepts>
#include <cstring>
#include <type_traits>

#include "py_result_object.h"

namespace zembrel::py {
namespace {

// Every field of a record, in one list that both directions walk (`s` is the record).
#define ZEMBREL_STATE_FIELDS(Type, ...)                     \
  template <class V, class T>                               \
    requires std::same_as<std::remove_const_t<T>, Type>     \
  void fields(V& v, T& s) {                                 \
    v.all(__VA_ARGS__);                                     \
  }

// These lists are the byte format. Nothing in a state names or tags its fields, so reordering,
// adding, removing or retyping one makes earlier pickles fail or read wrongly. Nested records are
// written in place: a BBox is four raw floats, 16 bytes, wherever it occurs. The path is left out
// of the Data types because it travels as a separate argument.
ZEMBREL_STATE_FIELDS(BBox, s.x_min, s.y_min, s.x_max, s.y_max)
ZEMBREL_STATE_FIELDS(Detection, s.label, s.label_id, s.confidence, s.bbox, s.pixel_bbox)
ZEMBREL_STATE_FIELDS(DetectResult, s.detections, s.image_width, s.image_height, s.processing_time_ms)
ZEMBREL_STATE_FIELDS(DetectResultData, s.record, s.model_id, s.detector_model_type)
ZEMBREL_STATE_FIELDS(Classification, s.label, s.label_id, s.confidence)
ZEMBREL_STATE_FIELDS(ClassifyResult, s.classifications, s.image_width, s.image_height, s.processing_time_ms)
ZEMBREL_STATE_FIELDS(ClassifyResultData, s.record, s.model_id)
// The vector is not here: it lives in the NumPy array and is written from there.
ZEMBREL_STATE_FIELDS(EmbedResult, s.dim, s.normalized, s.metric, s.model_id, s.embedding_version, s.model_hash,
                     s.image_width, s.image_height, s.processing_time_ms)
ZEMBREL_STATE_FIELDS(PipelineCropRegion, s.bbox, s.width_px, s.height_px, s.coordinate_source)
ZEMBREL_STATE_FIELDS(PipelineFailure, s.stage, s.code, s.model_id, s.message)
ZEMBREL_STATE_FIELDS(PipelineStageProvenance, s.model_id, s.model_version, s.model_hash)
ZEMBREL_STATE_FIELDS(PipelineProvenance, s.detector, s.classifier)
ZEMBREL_STATE_FIELDS(PipelineDetection, s.detection, s.classification, s.crop, s.failure)
ZEMBREL_STATE_FIELDS(PipelineResult, s.pipeline_id, s.detections, s.image_width, s.image_height,
                     s.processing_time_ms, s.stage_provenance)
ZEMBREL_STATE_FIELDS(PipelineResultData, s.record, s.detector_model_type)
ZEMBREL_STATE_FIELDS(AudioClass, s.class_idx, s.label, s.probability)
ZEMBREL_STATE_FIELDS(AudioSegment, s.start_time_s, s.end_time_s, s.confidence, s.classes)
ZEMBREL_STATE_FIELDS(AudioDetectResult, s.segments, s.duration_s, s.sample_rate, s.processing_time_ms)
ZEMBREL_STATE_FIELDS(AudioResultData, s.record, s.model_id, s.window_s, s.stride_s)
ZEMBREL_STATE_FIELDS(AudioEvent, s.start_time_s, s.end_time_s, s.low_freq_hz, s.high_freq_hz, s.peak_time_s,
                     s.peak_freq_hz, s.confidence, s.classes)
ZEMBREL_STATE_FIELDS(AudioEventResult, s.events, s.duration_s, s.analyzed_duration_s, s.sample_rate,
                     s.clip_duration_s, s.clip_stride_s, s.processing_time_ms)
ZEMBREL_STATE_FIELDS(AudioEventResultData, s.record, s.model_id)
ZEMBREL_STATE_FIELDS(ModelInfo, s.id, s.model_type, s.is_default, s.version, s.description, s.onnx_sha256,
                     s.onnx_size_bytes, s.embedding_version, s.embedding_dim, s.normalized, s.metric)

#undef ZEMBREL_STATE_FIELDS

// The values an enumeration may take: a state naming another is refused.
template <class E>
constexpr std::uint8_t enum_count() noexcept;
// One past the last enumerator, so valid bytes run from 0 to the result minus one. This relies on
// the named enumerator being the last; one added after it must be named here, or states that use
// it are refused. The primary template has no body, so each pickled enumeration needs its own
// specialization.
template <>
constexpr std::uint8_t enum_count<ModelType>() noexcept {
  return static_cast<std::uint8_t>(ModelType::ImageEncoder) + 1;
}
template <>
constexpr std::uint8_t enum_count<EmbeddingMetric>() noexcept {
  return static_cast<std::uint8_t>(EmbeddingMetric::Dot) + 1;
}
template <>
constexpr std::uint8_t enum_count<PipelineCoordinateSource>() noexcept {
  return static_cast<std::uint8_t>(PipelineCoordinateSource::NormalizedBbox) + 1;
}
template <>
constexpr std::uint8_t enum_count<PipelineFailureStage>() noexcept {
  return static_cast<std::uint8_t>(PipelineFailureStage::Classifier) + 1;
}
template <>
constexpr std::uint8_t enum_count<PipelineFailureCode>() noexcept {
  return static_cast<std::uint8_t>(PipelineFailureCode::ClassifierUnavailable) + 1;
}

// Matches exact types only. A field of type double or int finds no overload in StateReader and
// fails to compile, rather than being narrowed silently.
template <class T>
concept Scalar = std::same_as<T, float> || std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>;

// Appends fields with no padding, tags or separators, in this machine's byte order. A state
// therefore makes sense only to a reader with the same field lists and the same byte order.
class StateWriter {
 public:
  // A fold over the comma runs left to right, so the bytes follow the order of the field list;
  // StateReader::all relies on the same rule.
  template <class... A>
  void all(const A&... values) {
    (write(values), ...);
  }
  void write(bool value) { bytes_.push_back(value ? '\1' : '\0'); }
  template <Scalar T>
  void write(T value) {
    char raw[sizeof(T)];
    // Copies the bits, so floats come back exactly, NaN and negative zero included.
    std::memcpy(raw, &value, sizeof(T));
    bytes_.append(raw, sizeof(T));
  }
  template <class E>
    requires std::is_enum_v<E>
  void write(E value) {
    // One byte per enumeration, so enumerator values must stay below 256.
    bytes_.push_back(static_cast<char>(static_cast<std::uint8_t>(value)));
  }
  void write(const std::string& text) {
    // The length comes first as eight bytes: "cat" takes 8 + 3 = 11 bytes. Null characters inside
    // the text survive, as nothing looks for a terminator.
    write(static_cast<std::uint64_t>(text.size()));
    bytes_.append(text);
  }
  template <class T>
  void write(const std::optional<T>& value) {
    // An empty optional costs a single 0 byte; a present one is a 1 followed by its value.
    write(value.has_value());
    if (value) write(*value);
  }
  template <class T>
  void write(const std::vector<T>& items) {
    write(static_cast<std::uint64_t>(items.size()));
    for (const T& item : items) write(item);
  }
  template <class T>
    requires std::is_class_v<T>
  void write(const T& record) {
    // Strings, optionals and vectors are classes too, but their own overloads are more specific
    // and win, so just the records with a field list get here.
    fields(*this, record);
  }
  // Exposed so that write_state can append an embedding's raw values after its record.
  std::string& bytes() noexcept { return bytes_; }

 private:
  std::string bytes_;
};

// Reads what StateWriter wrote; any shortfall or unknown value marks the state bad.
class StateReader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader.
  explicit StateReader(std::string_view bytes) : rest_(bytes) {}

  template <class... A>
  void all(A&... values) {
    (read(values), ...);
  }
  void read(bool& value) {
    std::uint8_t raw = 0;
    if (take(&raw, 1) && raw > 1) ok_ = false;
    value = raw == 1;
  }
  template <Scalar T>
  void read(T& value) {
    // When too few bytes are left, take() marks the state bad and `value` keeps what it had.
    take(&value, sizeof(T));
  }
  template <class E>
    requires std::is_enum_v<E>
  void read(E& value) {
    std::uint8_t raw = 0;
    // Values the enumeration doesn't have are refused here, and the line below then stores 0, so
    // no out-of-range enumerator reaches a record.
    if (take(&raw, 1) && raw >= enum_count<E>()) ok_ = false;
    value = static_cast<E>(ok_ ? raw : 0);
  }
  void read(std::string& text) {
    const std::uint64_t size = count();
    if (!ok_) return;
    // count() has already checked that `size` bytes remain. The text is copied out before the view
    // moves past it.
    text.assign(rest_.substr(0, size));
    rest_.remove_prefix(size);
  }
  template <class T>
  void read(std::optional<T>& value) {
    bool present = false;
    read(present);
    // `present` is false as well when its own byte was missing or invalid, so the optional stays
    // empty on a bad state.
    if (!ok_ || !present) return;
    read(value.emplace());
  }
  template <class T>
  void read(std::vector<T>& items) {
    const std::uint64_t size = count();
    // Grows one element at a time and stops at the first failure, so a large count over short data
    // does not allocate for elements that aren't there.
    for (std::uint64_t i = 0; ok_ && i < size; ++i) read(items.emplace_back());
  }
  template <class T>
    requires std::is_class_v<T>
  void read(T& record) {
    fields(*this, record);
  }
  // The float32 values that fill what is left.
  std::vector<float> floats() {
    // Takes everything left without a stored length, so the vector must be the last thing in a
    // state. 2048 bytes left give 512 floats; 2047 are not a multiple of 4 and mark the state bad.
    if (rest_.size() % sizeof(float) != 0) ok_ = false;
    std::vector<float> values(ok_ ? rest_.size() / sizeof(float) : 0);
    if (!values.empty()) std::memcpy(values.data(), rest_.data(), values.size() * sizeof(float));
    rest_ = {};
    return values;
  }
  // Leftover bytes count as an error too, which catches a state written from a longer field list.
  bool done() const noexcept { return ok_ && rest_.empty(); }

 private:
  // Failure sticks: once `ok_` is false nothing more is consumed, so callers can read a whole
  // record and check done() once at the end.
  bool take(void* out, std::size_t size) {
    if (!ok_ || rest_.size() < size) {
      ok_ = false;
      return false;
    }
    std::memcpy(out, rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
  }
  // A length, never more than the bytes left (every element takes at least one byte).
  std::uint64_t count() {
    std::uint64_t size = 0;
    // A stored length of 10 with 5 bytes left marks the state bad, and 0 is returned so that no
    // caller acts on the number.
    if (take(&size, sizeof size) && size > rest_.size()) ok_ = false;
    return ok_ ? size : 0;
  }

  std::string_view rest_;
  bool ok_ = true;
};

// Compares type identity, so a subclass is not recognised. The loop needs ResultClass to count up
// from 0 without gaps.
std::optional<ResultClass> class_of_type(PyObject* type) noexcept {
  for (std::size_t i = 0; i < kResultClassCount; ++i) {
    const auto cls = static_cast<ResultClass>(i);
    if (reinterpret_cast<PyObject*>(result_type(cls)) == type) return cls;
  }
  return std::nullopt;
}

// Calls `body(tag)` with a value of the class's native data type.
template <class F>
decltype(auto) with_data_type(ResultClass cls, F&& body) {
  // Each case must name the same type that the class's ResultObject holds, since result_reduce
  // casts the object by it. `body` must return one type for every case, or the deduced return type
  // won't compile.
  switch (cls) {
    case ResultClass::BBox: return body(BBox{});
    case ResultClass::Detection: return body(Detection{});
    case ResultClass::DetectResult: return body(DetectResultData{});
    case ResultClass::Classification: return body(Classification{});
    case ResultClass::ClassifyResult: return body(ClassifyResultData{});
    case ResultClass::EmbedResult: return body(EmbedResultData{});
    case ResultClass::PipelineCropRegion: return body(PipelineCropRegion{});
    case ResultClass::PipelineFailure: return body(PipelineFailure{});
    case ResultClass::PipelineStageProvenance: return body(PipelineStageProvenance{});
    case ResultClass::PipelineProvenance: return body(PipelineProvenance{});
    case ResultClass::PipelineDetection: return body(PipelineDetection{});
    case ResultClass::PipelineResult: return body(PipelineResultData{});
    case ResultClass::AudioClass: return body(AudioClass{});
    case ResultClass::AudioSegment: return body(AudioSegment{});
    case ResultClass::AudioResult: return body(AudioResultData{});
    case ResultClass::AudioEvent: return body(AudioEvent{});
    case ResultClass::AudioEventResult: return body(AudioEventResultData{});
    case ResultClass::ModelInfo: return body(ModelInfo{});
  }
  // Reached only for a value outside the enumeration; it gives the function a return on every
  // path.
  return body(BBox{});
}

// The record of an EmbedResult, then its vector's float32 values as they are now.
bool write_state(StateWriter& writer, const EmbedResultData& data) {
  writer.write(data.record);
  Py_buffer view;
  // PyBUF_SIMPLE asks for one contiguous block, so an array that can't supply it fails here with
  // Python's error set, and result_reduce returns null.
  if (PyObject_GetBuffer(data.array.get(), &view, PyBUF_SIMPLE) < 0) return false;
  writer.bytes().append(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  // The view holds a reference to the array, which would leak without this.
  PyBuffer_Release(&view);
  return true;
}

template <class Data>
bool write_state(StateWriter& writer, const Data& data) {
  writer.write(data);
  return true;
}

// Reads what write_state wrote for an EmbedResult: the record, then its vector.
PyObject* restored(ResultClass, StateReader& reader, EmbedResultData&& data, std::string path) {
  reader.read(data.record);
  // Puts the values back in the record's vector for now; to_python moves them out again into a new
  // array.
  data.record.vector = reader.floats();
  // Returns null without raising; result_from_state turns that into the ValueError.
  if (!reader.done()) return nullptr;
  return to_python(std::move(data.record), path);
}

template <class Data>
PyObject* restored(ResultClass cls, StateReader& reader, Data&& data, std::string path) {
  reader.read(data);
  if (!reader.done()) return nullptr;
  // The path is not among the state bytes, so it is set separately, and only for classes that have
  // the member.
  if constexpr (HasInputPath<Data>) data.path = std::move(path);
  return make_result(cls, std::move(data));
}

PyObject* result_reduce(PyObject* self, PyObject*) noexcept {
  return guarded([&]() -> PyObject* {
    // The exact type selects both the record layout and the class that `_from_state` will rebuild.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    const std::optional<ResultClass> cls = class_of_type(type);
    if (!cls) {
      PyErr_SetString(PyExc_TypeError, "not a result object");
      return nullptr;
    }
    StateWriter writer;
    // Empty means the class keeps no path. A class that does keep one passes it on even when it is
    // "", so its tuple still has two arguments.
    std::optional<std::string> path;
    const bool written = with_data_type(*cls, [&]<class Data>(Data&&) {
      // The cast is valid because class_of_type tied this object's type to Data; the tag argument
      // supplies only the type.
      const Data& data = *reinterpret_cast<ResultObject<Data>*>(self)->data;
      if constexpr (HasInputPath<Data>) path = data.path;
      return write_state(writer, data);
    });
    if (!written) return nullptr;
    // Looking it up on the class gives a method bound to that class, which pickle stores by name.
    PyRef restore = PyRef::steal(PyObject_GetAttrString(type, "_from_state"));
    PyRef state = PyRef::steal(
        PyBytes_FromStringAndSize(writer.bytes().data(), static_cast<Py_ssize_t>(writer.bytes().size())));
    if (!restore || !state) return nullptr;
    // "O" adds a reference for the tuple, so the PyRef owners still release theirs.
    if (!path) return Py_BuildValue("(O(O))", restore.get(), state.get());
    PyRef path_text = text(*path);
    if (!path_text) return nullptr;
    return Py_BuildValue("(O(OO))", restore.get(), state.get(), path_text.get());
  });
}

// True when the objects of `cls` keep their input path.
bool keeps_path(ResultClass cls) {
  return with_data_type(cls, []<class Data>(Data&&) { return HasInputPath<Data>; });
}

PyObject* result_from_state(PyObject* type, PyObject* args) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* state = nullptr;
    PyObject* path_object = nullptr;
    if (!PyArg_ParseTuple(args, "O|O:_from_state", &state, &path_object)) return nullptr;
    const std::optional<ResultClass> cls = class_of_type(type);
    // The order matters: `cls` is tested before it is dereferenced. A path given for a class that
    // keeps none is refused rather than ignored.
    const bool path_fits = path_object == nullptr || (cls && keeps_path(*cls) && PyUnicode_Check(path_object));
    if (!cls || !PyBytes_Check(state) || !path_fits) {
      PyErr_SetString(PyExc_TypeError, "_from_state takes the bytes (and path) that __reduce__ gave");
      return nullptr;
    }
    std::string path;
    if (path_object != nullptr) {
      auto path_text = utf8_of(path_object);
      if (!path_text) return nullptr;
      path = std::move(*path_text);
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Passing a size pointer allows zero bytes inside the state, which nearly every state has.
    // `data` points into the bytes object, which `args` keeps alive until the reader is finished.
    if (PyBytes_AsStringAndSize(state, &data, &size) < 0) return nullptr;
    StateReader reader(std::string_view(data, static_cast<std::size_t>(size)));
    // The default-made value becomes the object being filled, so a state that fails midway leaves
    // no Python object behind.
    PyObject* object = with_data_type(
        *cls, [&]<class Data>(Data&& fresh) { return restored(*cls, reader, std::move(fresh), std::move(path)); });
    // Keeps a more exact error, such as a failed NumPy import, if one is already set.
    if (object == nullptr && !PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "malformed result state");
    return object;
  });
}

// METH_CLASS makes Python pass the class as the first argument, which is how result_from_state
// learns what to rebuild.
PyMethodDef kPickleMethods[] = {
    {"__reduce__", result_reduce, METH_NOARGS, "Pickle support: the native record as bytes."},
    {"_from_state", result_from_state, METH_VARARGS | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Leaves the null entry out of the span, so that a caller can loop over real methods only.
std::span<PyMethodDef> pickle_methods() noexcept { return std::span(kPickleMethods, std::size(kPickleMethods) - 1); }

}  // namespace zembrel::py
