// BBox, Detection, DetectResult, Classification, ClassifyResult and EmbedResult.
#include <cmath>
#include <cstdint>
#include <limits>

#include "py_result_object.h"

namespace zembrel::py {
namespace {

// ---- BBox ----

// Halves away from zero, then saturating into i64; NaN gives 0.
std::int64_t round_to_i64(float value) noexcept {
  // NaN compares false with both limits below, so it would otherwise reach the cast, where
  // converting it to an integer is undefined.
  if (std::isnan(value)) return 0;
  const float rounded = std::round(value);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr float kLimit = 9223372036854775808.0f;
  // The largest float below 2^63 is 2^63 - 2^39, which fits an i64, so this test leaves nothing
  // too large for the cast.
  if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 is itself a valid i64 and may be cast.
  if (rounded < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// Returns (x_min, y_min, x_max, y_max) as Python integers, scaling x by width and y by height.
// With width 640, an x_min of 0.25 gives 160; with width 5, 0.5 gives 2.5 and rounds to 3. Nothing
// is clamped to the image, so a coordinate of 1.5 at width 640 gives 960.
PyObject* bbox_to_pixels(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"width", "height", nullptr};
  PyObject* width_object = nullptr;
  PyObject* height_object = nullptr;
  // The "O" format hands out borrowed references, so neither object is released here; `args` and
  // `kwargs` keep them alive for the call.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:to_pixels", const_cast<char**>(keywords), &width_object,
                                   &height_object))
    return nullptr;
  auto width = arg_u32(width_object, "width");
  if (!width) return nullptr;
  auto height = arg_u32(height_object, "height");
  if (!height) return nullptr;
  // A float holds whole numbers exactly only up to 2^24, so a larger size may be rounded here:
  // 16777217 becomes 16777216.
  const float w = static_cast<float>(*width);
  const float h = static_cast<float>(*height);
  const BBox& box = data_of<BBox>(self);
  const std::int64_t pixels[4] = {round_to_i64(box.x_min * w), round_to_i64(box.y_min * h),
                                  round_to_i64(box.x_max * w), round_to_i64(box.y_max * h)};
  PyRef tuple = PyRef::steal(PyTuple_New(4));
  if (!tuple) return nullptr;
  // If an integer can't be created, the PyRef drops the tuple with some slots still null, which
  // tuple deallocation accepts. Filling it in place is allowed because no other code has seen the
  // new tuple yet.
  for (Py_ssize_t i = 0; i < 4; ++i) {
    PyObject* item = PyLong_FromLongLong(pixels[i]);
    if (item == nullptr) return nullptr;
    PyTuple_SetItem(tuple.get(), i, item);  // steals `item`
  }
  return tuple.release();
}

// Also used inside detection_text, so a change of format here shows in the repr of Detection too.
std::string bbox_text(const BBox& box) {
  return "BBox(x_min=" + fixed_text(box.x_min, 4) + ", y_min=" + fixed_text(box.y_min, 4) +
         ", x_max=" + fixed_text(box.x_max, 4) + ", y_max=" + fixed_text(box.y_max, 4) + ")";
}

PyGetSetDef kBBoxGetSet[] = {
    {"x_min", attr<BBox, [](const BBox& b) { return py_float(b.x_min); }>, nullptr, nullptr, nullptr},
    {"y_min", attr<BBox, [](const BBox& b) { return py_float(b.y_min); }>, nullptr, nullptr, nullptr},
    {"x_max", attr<BBox, [](const BBox& b) { return py_float(b.x_max); }>, nullptr, nullptr, nullptr},
    {"y_max", attr<BBox, [](const BBox& b) { return py_float(b.y_max); }>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_KEYWORDS makes CPython call the function with three arguments, so the flags and the real
// signature must change together. The cast goes through `void (*)()` because PyCFunction has only
// two parameters and a direct cast draws compiler warnings. In the doc string, the "--" line
// separates the signature that `inspect` reads from the help text.
PyMethodDef kBBoxMethods[] = {
    {"to_pixels", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bbox_to_pixels)),
     METH_VARARGS | METH_KEYWORDS,
     "to_pixels($self, width, height)\n--\n\nConvert normalized [0,1] bbox to pixel coordinates."},
    {nullptr, nullptr, 0, nullptr},
};

const char kBBoxDoc[] = "Axis-aligned bounding box in normalized [0,1] coordinates.";

// The zero slot ends the list; CPython reads entries until it meets it.
PyType_Slot kBBoxSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<BBox>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<BBox, bbox_text>)},
    {Py_tp_getset, kBBoxGetSet},
    {Py_tp_methods, kBBoxMethods},
    {Py_tp_doc, const_cast<char*>(kBBoxDoc)},
    {0, nullptr},
};

PyType_Spec kBBoxSpec = {"zembrel_engine._zembrel_engine_core.BBox", sizeof(ResultObject<BBox>), 0, kResultFlags,
                         kBBoxSlots};

// ---- Detection ----

std::string detection_text(const Detection& d) {
  // Leaves out label_id, so two detections that differ only there have the same repr.
  return "Detection(label='" + d.label + "', confidence=" + fixed_text(d.confidence, 4) +
         ", bbox=" + bbox_text(d.bbox) + ")";
}

// The "bbox" getter passes a copy of the box to to_python at each read, so the BBox handed out
// does not point into this detection and can outlive it.
PyGetSetDef kDetectionGetSet[] = {
    {"label", attr<Detection, [](const Detection& d) { return py_text(d.label); }>, nullptr, nullptr, nullptr},
    {"label_id", attr<Detection, [](const Detection& d) { return py_u32(d.label_id); }>, nullptr, nullptr, nullptr},
    {"confidence", attr<Detection, [](const Detection& d) { return py_float(d.confidence); }>, nullptr, nullptr,
     nullptr},
    {"bbox", attr<Detection, [](const Detection& d) { return to_python(d.bbox); }>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDetectionDoc[] = "A single detection (bbox + label + confidence).";

PyType_Slot kDetectionSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<Detection>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<Detection, detection_text>)},
    {Py_tp_getset, kDetectionGetSet},
    {Py_tp_doc, const_cast<char*>(kDetectionDoc)},
    {0, nullptr},
};

PyType_Spec kDetectionSpec = {"zembrel_engine._zembrel_engine_core.Detection", sizeof(ResultObject<Detection>), 0,
                              kResultFlags, kDetectionSlots};

// ---- DetectResult ----

using DR = DetectResultData;

// Gives the number of detections rather than their text, so the repr stays short for a crowded
// image.
std::string detect_result_text(const DR& d) {
  return "DetectResult(model_id='" + d.model_id + "', image_size=" +
         image_size_text(d.record.image_width, d.record.image_height) +
         ", detections=" + std::to_string(d.record.detections.size()) + ")";
}

// With no separate truth slot, Python also uses this length for truth tests: a result without
// detections is false in `if result:`.
Py_ssize_t detect_result_len(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(data_of<DR>(self).record.detections.size());
}

// The list getter runs py_list over the const record each time the attribute is read, so a loop
// should keep the list in a variable rather than read `detections` again for every index.
// path_getset adds the entry for the input path and must come before the null entry.
PyGetSetDef kDetectResultGetSet[] = {
    {"model_id", attr<DR, [](const DR& d) { return py_text(d.model_id); }>, nullptr, nullptr, nullptr},
    {"image_size", attr<DR, [](const DR& d) { return py_image_size(d.record.image_width, d.record.image_height); }>,
     nullptr, nullptr, nullptr},
    {"processing_time_ms", attr<DR, [](const DR& d) { return py_float(d.record.processing_time_ms); }>, nullptr,
     nullptr, nullptr},
    {"detections", attr<DR, [](const DR& d) { return py_list(d.record.detections); }>, nullptr, nullptr, nullptr},
    path_getset<DR>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDetectResultDoc[] = "Full detection output for a single image.";

// Py_sq_length is what makes `len(result)` work; Detection and BBox have no such slot and so no
// length.
PyType_Slot kDetectResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<DR>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<DR, detect_result_text>)},
    {Py_tp_getset, kDetectResultGetSet},
    {Py_sq_length, reinterpret_cast<void*>(detect_result_len)},
    {Py_tp_doc, const_cast<char*>(kDetectResultDoc)},
    {0, nullptr},
};

PyType_Spec kDetectResultSpec = {"zembrel_engine._zembrel_engine_core.DetectResult", sizeof(ResultObject<DR>), 0,
                                 kResultFlags, kDetectResultSlots};

// ---- Classification ----

using Cls = Classification;

// Like detection_text, shows the label and confidence but not label_id.
std::string classification_text(const Cls& c) {
  return "Classification(label='" + c.label + "', confidence=" + fixed_text(c.confidence, 4) + ")";
}

PyGetSetDef kClassificationGetSet[] = {
    {"label", attr<Cls, [](const Cls& c) { return py_text(c.label); }>, nullptr, nullptr, nullptr},
    {"label_id", attr<Cls, [](const Cls& c) { return py_u32(c.label_id); }>, nullptr, nullptr, nullptr},
    {"confidence", attr<Cls, [](const Cls& c) { return py_float(c.confidence); }>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kClassificationDoc[] = "A single classification prediction.";

PyType_Slot kClassificationSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<Cls>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<Cls, classification_text>)},
    {Py_tp_getset, kClassificationGetSet},
    {Py_tp_doc, const_cast<char*>(kClassificationDoc)},
    {0, nullptr},
};

PyType_Spec kClassificationSpec = {"zembrel_engine._zembrel_engine_core.Classification", sizeof(ResultObject<Cls>),
                                   0, kResultFlags, kClassificationSlots};

// ---- ClassifyResult ----

using CR = ClassifyResultData;

std::string classify_result_text(const CR& d) {
  return "ClassifyResult(model_id='" + d.model_id + "', image_size=" +
         image_size_text(d.record.image_width, d.record.image_height) +
         ", classifications=" + std::to_string(d.record.classifications.size()) + ")";
}

// Also decides the truth value, so an empty classification result is false, which matches `top1`
// being None.
Py_ssize_t classify_result_len(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(data_of<CR>(self).record.classifications.size());
}

// Takes the first entry without comparing confidences, so it is the best one only if the record is
// already sorted that way. The empty check must come first, since front() on an empty vector is
// undefined.
PyObject* classify_result_top1(const CR& d) noexcept {
  if (d.record.classifications.empty()) Py_RETURN_NONE;
  return to_python(d.record.classifications.front());
}

// `top1` converts the first record on its own, so reading it does not build the whole
// `classifications` list.
PyGetSetDef kClassifyResultGetSet[] = {
    {"model_id", attr<CR, [](const CR& d) { return py_text(d.model_id); }>, nullptr, nullptr, nullptr},
    {"image_size", attr<CR, [](const CR& d) { return py_image_size(d.record.image_width, d.record.image_height); }>,
     nullptr, nullptr, nullptr},
    {"processing_time_ms", attr<CR, [](const CR& d) { return py_float(d.record.processing_time_ms); }>, nullptr,
     nullptr, nullptr},
    {"classifications", attr<CR, [](const CR& d) { return py_list(d.record.classifications); }>, nullptr, nullptr,
     nullptr},
    {"top1", attr<CR, classify_result_top1>, nullptr, "First classification (highest confidence) or None when empty.",
     nullptr},
    path_getset<CR>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kClassifyResultDoc[] = "Full classification output for a single image.";

PyType_Slot kClassifyResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<CR>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<CR, classify_result_text>)},
    {Py_tp_getset, kClassifyResultGetSet},
    {Py_sq_length, reinterpret_cast<void*>(classify_result_len)},
    {Py_tp_doc, const_cast<char*>(kClassifyResultDoc)},
    {0, nullptr},
};

PyType_Spec kClassifyResultSpec = {"zembrel_engine._zembrel_engine_core.ClassifyResult", sizeof(ResultObject<CR>), 0,
                                   kResultFlags, kClassifyResultSlots};

// ---- EmbedResult and the buffer that owns its vector ----

// Owns an embedding vector and exports it, writable, through the buffer
// protocol, so that NumPy can wrap it without a copy and keep it alive as the
// array's base.
struct EmbeddingBuffer {
  // The object header must stay the first member, since the code casts between PyObject* and
  // EmbeddingBuffer*.
  PyObject_HEAD
  std::vector<float> values;
};

// Null until set_embedding_buffer_type runs; embedding_array reports an error rather than allocate
// from a null type.
PyTypeObject* g_embedding_buffer_type = nullptr;

// Lends the vector's storage to a consumer such as NumPy. PyBuffer_FillInfo stores a new reference
// to `self` in the view, so the vector outlives each view. The address is handed out raw, so
// `values` must never be resized or replaced once the object has been exported.
int embedding_buffer_get(PyObject* self, Py_buffer* view, int flags) noexcept {
  std::vector<float>& values = reinterpret_cast<EmbeddingBuffer*>(self)->values;
  // An empty vector has no storage; lend a valid address of zero length.
  static float empty_storage = 0.0f;
  // data() of an empty vector may be null, and a consumer could take that for a missing buffer.
  float* data = values.empty() ? &empty_storage : values.data();
  // The view counts bytes, not elements: 512 floats give 2048. The element type travels
  // separately, as the `dtype` that embedding_array passes.
  const auto bytes = static_cast<Py_ssize_t>(values.size() * sizeof(float));
  // The 0 before `flags` means "not read-only", which is what makes the resulting array writable.
  return PyBuffer_FillInfo(view, self, data, bytes, 0, flags);
}

PyType_Slot kEmbeddingBufferSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc<EmbeddingBuffer, &EmbeddingBuffer::values>)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(embedding_buffer_get)},
    {0, nullptr},
};

PyType_Spec kEmbeddingBufferSpec = {"zembrel_engine._zembrel_engine_core._EmbeddingBuffer", sizeof(EmbeddingBuffer),
                                    0, kResultFlags, kEmbeddingBufferSlots};

// numpy.ndarray and numpy.float32, imported once on first use.
struct NumpyNames {
  // Both are owned references that are never dropped, so callers may use them without counting
  // references.
  PyObject* ndarray = nullptr;
  PyObject* float32 = nullptr;
};

// Returns null with the Python error set when NumPy can't be imported or lacks a name. A failure
// stores nothing, so the next call tries again.
const NumpyNames* numpy_names() noexcept {
  static NumpyNames names;
  // `ndarray` doubles as the "ready" mark, which is why it is the last field to be stored below.
  if (names.ndarray != nullptr) return &names;
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  PyRef ndarray = PyRef::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
  if (!ndarray) return nullptr;
  PyRef float32 = PyRef::steal(PyObject_GetAttrString(numpy.get(), "float32"));
  if (!float32) return nullptr;
  // Kept for the life of the process.
  names.float32 = float32.release();
  // Both lookups have succeeded by this point, so a caller never sees one name without the other.
  names.ndarray = ndarray.release();
  return &names;
}

// A 1-D float32 array over `values` without copying; the array's base owns them.
PyObject* embedding_array(std::vector<float> values) noexcept {
  // Fetched before the vector is moved anywhere, so a missing NumPy fails early with nothing half
  // built.
  const NumpyNames* numpy = numpy_names();
  if (numpy == nullptr) return nullptr;
  if (g_embedding_buffer_type == nullptr) {
    set_no_type_error();
    return nullptr;
  }
  // PyType_GetSlot reads the allocator without touching the type's fields, so it also works under
  // the limited API. The 0 asks for no variable-length items.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_embedding_buffer_type, Py_tp_alloc));
  PyRef holder = PyRef::steal(alloc(g_embedding_buffer_type, 0));
  // The new memory is zeroed but holds no constructed vector yet. Nothing that can fail or release
  // `holder` may come between here and the construct_at call, because deallocation acts on
  // `values`.
  if (!holder) return nullptr;
  // Moving keeps the storage that NumPy will see.
  const std::size_t count = values.size();
  // construct_at starts the vector's lifetime in raw memory; a plain assignment would treat the
  // zeroed bytes as an existing vector.
  std::construct_at(&reinterpret_cast<EmbeddingBuffer*>(holder.get())->values, std::move(values));

  PyRef length = PyRef::steal(PyLong_FromSize_t(count));
  if (!length) return nullptr;
  // PyTuple_Pack takes its own reference, so `length` still releases the one held here.
  PyRef shape = PyRef::steal(PyTuple_Pack(1, length.get()));
  if (!shape) return nullptr;
  PyRef kwargs = PyRef::steal(PyDict_New());
  // Amounts to `numpy.ndarray(shape=(count,), dtype=float32, buffer=holder)`. The shape must match
  // the buffer: for 512 values it is (512,) over 2048 bytes, and NumPy raises an error if the
  // buffer is too small.
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "shape", shape.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "dtype", numpy->float32) < 0 ||
      PyDict_SetItemString(kwargs.get(), "buffer", holder.get()) < 0)
    return nullptr;
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (!no_args) return nullptr;
  // On success the array holds its own reference to `holder`, so dropping the local one is fine.
  // On failure `holder` goes away here and frees the vector.
  return PyObject_Call(numpy->ndarray, no_args.get(), kwargs.get());
}

using ER = EmbedResultData;

// The dimension comes from the record, not from the array's shape, and the values themselves are
// not printed.
std::string embed_result_text(const ER& d) {
  return "EmbedResult(model_id='" + d.record.model_id + "', dim=" + std::to_string(d.record.dim) +
         ", normalized=" + bool_text(d.record.normalized) + ", metric='" +
         std::string(embedding_metric_text(d.record.metric)) + "')";
}

// Reports the record's `dim` without looking at the array. The other two length functions count
// elements in memory, but this is a stored 64-bit number that can also come from a pickled state,
// so its range is checked.
Py_ssize_t embed_result_len(PyObject* self) noexcept {
  const std::uint64_t dim = data_of<ER>(self).record.dim;
  if (dim > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, "embedding dimension does not fit in a signed 64-bit length");
    // A length slot signals failure with -1 and an exception set; a `dim` above the limit cast
    // directly would turn negative.
    return -1;
  }
  return static_cast<Py_ssize_t>(dim);
}

// Gives the same array at each read, not a copy. Since it is writable, an edit made through
// `result.vector` is seen by later reads and by pickling. The getter must return an owned
// reference, hence the increment.
PyObject* embed_result_vector(const ER& d) noexcept {
  PyObject* array = d.array.get();
  Py_INCREF(array);
  return array;
}

// `embed_schema_version` is a constant of the code, held neither in the record nor in the pickled
// state, so an unpickled object reports the version of the code that loaded it.
PyGetSetDef kEmbedResultGetSet[] = {
    {"vector", attr<ER, embed_result_vector>, nullptr, nullptr, nullptr},
    {"dim", attr<ER, [](const ER& d) { return py_u64(d.record.dim); }>, nullptr, nullptr, nullptr},
    {"normalized", attr<ER, [](const ER& d) { return py_bool(d.record.normalized); }>, nullptr, nullptr, nullptr},
    {"metric", attr<ER, [](const ER& d) { return py_text(embedding_metric_text(d.record.metric)); }>, nullptr, nullptr,
     nullptr},
    {"model_id", attr<ER, [](const ER& d) { return py_text(d.record.model_id); }>, nullptr, nullptr, nullptr},
    {"embedding_version", attr<ER, [](const ER& d) { return py_text(d.record.embedding_version); }>, nullptr, nullptr,
     nullptr},
    {"model_hash", attr<ER, [](const ER& d) { return py_text(d.record.model_hash); }>, nullptr, nullptr, nullptr},
    {"embed_schema_version", attr<ER, [](const ER&) { return py_text("1.0"); }>, nullptr, nullptr, nullptr},
    {"image_width", attr<ER, [](const ER& d) { return py_u32(d.record.image_width); }>, nullptr, nullptr, nullptr},
    {"image_height", attr<ER, [](const ER& d) { return py_u32(d.record.image_height); }>, nullptr, nullptr, nullptr},
    {"processing_time_ms", attr<ER, [](const ER& d) { return py_float(d.record.processing_time_ms); }>, nullptr,
     nullptr, nullptr},
    path_getset<ER>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kEmbedResultDoc[] = "Full image-embedding output for a single image.";

PyType_Slot kEmbedResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<ER>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<ER, embed_result_text>)},
    {Py_tp_getset, kEmbedResultGetSet},
    {Py_sq_length, reinterpret_cast<void*>(embed_result_len)},
    {Py_tp_doc, const_cast<char*>(kEmbedResultDoc)},
    {0, nullptr},
};

PyType_Spec kEmbedResultSpec = {"zembrel_engine._zembrel_engine_core.EmbedResult", sizeof(ResultObject<ER>), 0,
                                kResultFlags, kEmbedResultSlots};

}  // namespace

PyType_Spec& bbox_spec() noexcept { return kBBoxSpec; }
PyType_Spec& detection_spec() noexcept { return kDetectionSpec; }
PyType_Spec& detect_result_spec() noexcept { return kDetectResultSpec; }
PyType_Spec& classification_spec() noexcept { return kClassificationSpec; }
PyType_Spec& classify_result_spec() noexcept { return kClassifyResultSpec; }
PyType_Spec& embed_result_spec() noexcept { return kEmbedResultSpec; }
PyType_Spec& embedding_buffer_spec() noexcept { return kEmbeddingBufferSpec; }

// Tells whether the type has been stored; until then, converting an EmbedResult fails in
// embedding_array.
bool embedding_buffer_type_ready() noexcept { return g_embedding_buffer_type != nullptr; }

// Takes its own reference, so the caller keeps and must still release its own. This has to run
// before the first EmbedResult is converted, whether from an engine call or from unpickling.
void set_embedding_buffer_type(PyTypeObject* type) noexcept {
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  g_embedding_buffer_type = type;
}

PyObject* to_python(BBox box) noexcept { return make_result(ResultClass::BBox, std::move(box)); }

PyObject* to_python(Detection detection) noexcept {
  // The pixel box has no Python attribute here. Clearing it also means that a pickled Detection
  // carries just the one-byte "absent" flag for it.
  detection.pixel_bbox.reset();
  return make_result(ResultClass::Detection, std::move(detection));
}

PyObject* to_python(DetectResult result, std::string_view model_id, ModelType detector_model_type,
                    std::string_view path) noexcept {
  // Copying the strings can throw, and an exception leaving a noexcept function would end the
  // process, so the work runs inside guarded.
  return guarded([&] {
    // Same clearing as for a lone Detection, so that one taken from a result and one converted
    // directly hold the same data.
    for (Detection& detection : result.detections) detection.pixel_bbox.reset();
    return make_result(ResultClass::DetectResult, DetectResultData{std::move(result), std::string(model_id),
                                                                   detector_model_type, std::string(path)});
  });
}

PyObject* to_python(Classification classification) noexcept {
  return make_result(ResultClass::Classification, std::move(classification));
}

PyObject* to_python(ClassifyResult result, std::string_view model_id, std::string_view path) noexcept {
  return guarded([&] {
    return make_result(ResultClass::ClassifyResult,
                       ClassifyResultData{std::move(result), std::string(model_id), std::string(path)});
  });
}

// Splits the result in two: the vector moves into the buffer behind the NumPy array, the remaining
// fields move into EmbedResultData next to that array.
PyObject* to_python(EmbedResult result, std::string_view path) noexcept {
  return guarded([&]() -> PyObject* {
    // The array must be built before `result` is moved below, as it takes the vector out of it.
    // Its errors are already set, so a null is just passed on.
    PyRef array = PyRef::steal(embedding_array(std::move(result.vector)));
    if (!array) return nullptr;
    // A moved-from vector has unspecified contents; this makes it empty for certain, leaving the
    // array as the one holder of the values.
    result.vector = {};
    return make_result(ResultClass::EmbedResult,
                       EmbedResultData{std::move(result), std::move(array), std::string(path)});
  });
}

}  // namespace zembrel::py
