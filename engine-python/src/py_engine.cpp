/*
 * Defines the Python type PyEngine, which owns one native Engine. Construction checks the
 * arguments, creates the engine with the interpreter lock released, and only then allocates the
 * Python object and moves the engine into it. Methods reach the engine through engine_of, which
 * relies on that order: an object handed to Python has its engine in place. The method table binds
 * the small methods defined here together with the inference methods, and the type spec gathers
 * table, constructor, destructor and repr for make_engine_type.
 */
#include "zembrel/python/py_engine.h"

#include <memory>
#include <string>

#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_functions.h"
#include "zembrel/python/py_results.h"
#include "zembrel/python/py_ref.h"
#include "zembrel/types/text.h"

namespace zembrel::py {
namespace {

// Holds no Python references, which is why the type needs no garbage collector support.
struct EngineState {
  std::unique_ptr<Engine> engine;
  std::string model_dir_text;  // as given to the constructor, for repr
};

// The object header must come first: the interpreter sees only a PyObject pointer, and as_engine
// casts it back to this layout.
struct PyEngineObject {
  PyObject_HEAD
  EngineState state;
};

PyEngineObject* as_engine(PyObject* self) { return reinterpret_cast<PyEngineObject*>(self); }

// Uses Python's own str.lower, so case is folded by Python's rules. When that call raises, the
// result is nullopt with the error left set.
std::optional<std::string> lower(PyObject* text) {
  PyRef lowered = PyRef::steal(PyObject_CallMethod(text, "lower", nullptr));
  if (!lowered) return std::nullopt;
  return utf8_of(lowered.get());
}

// nullopt with RuntimeError set for a device text we do not accept.
std::optional<Device> parse_device(PyObject* device_object, const std::string& given) {
  // Matching ignores case: "CUDA:1" is compared as "cuda:1". The unknown-device message quotes the
  // text as given, the bad-index message the lowered one.
  auto lowered = lower(device_object);
  if (!lowered) return std::nullopt;
  if (*lowered == "auto") return Device::automatic();
  if (*lowered == "cpu") return Device::cpu();
  if (*lowered == "gpu" || *lowered == "cuda" || *lowered == "cuda:0") return Device::cuda(0);
  constexpr std::string_view kCudaPrefix = "cuda:";
  if (lowered->starts_with(kCudaPrefix)) {
    std::uint32_t index = 0;
    // For "cuda:3" the prefix is five characters, so "3" is parsed and gives device index 3. A
    // suffix that parse_u32 rejects raises instead of falling back to device 0.
    if (parse_u32(std::string_view(*lowered).substr(kCudaPrefix.size()), index)) return Device::cuda(index);
    raise(PyExc_RuntimeError, "Invalid CUDA device index: " + *lowered);
    return std::nullopt;
  }
  raise(PyExc_RuntimeError, "Unknown device '" + given + "'. Use: auto, cpu, cuda, cuda:N");
  return std::nullopt;
}

// Every argument is converted before the engine is created, so a bad one is reported without
// loading anything. The conversions touch Python objects and so must come before the lock is
// released.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"device", "model_dir", nullptr};
  PyObject* device_object = nullptr;
  PyObject* model_dir_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:PyEngine", const_cast<char**>(keywords), &device_object,
                                   &model_dir_object))
    return nullptr;
  auto device_text = arg_str(device_object, "device");
  if (!device_text) return nullptr;
  auto model_dir = arg_path(model_dir_object, "model_dir");
  if (!model_dir) return nullptr;
  // Comes after model_dir, so when both arguments are bad the error about model_dir is the one
  // raised.
  auto device = parse_device(device_object, *device_text);
  if (!device) return nullptr;

  // Without the interpreter lock: loading ONNX Runtime may log, from any of its threads.
  auto engine = [&] {
    // Only the converted C++ values are used from here to the end of the lambda. The lock is taken
    // back as the lambda returns, before to_pyerr builds an exception.
    GilRelease unlocked;
    return Engine::create(EngineConfig::make(*device, *model_dir));
  }();
  if (!engine) return to_pyerr(std::move(engine).error());

  // The slot table names no allocator, so this is the inherited one. It returns zeroed memory and
  // runs no C++ constructor.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;  // the engine is dropped here, releasing the one-engine rule
  // Constructs the state in that raw memory. Plain assignment would be wrong here, as it would act
  // on members whose lifetime never began. Both moves come after the last early return, so a
  // failed allocation leaves engine and text to their local owners.
  std::construct_at(&as_engine(self)->state, EngineState{std::move(*engine), std::move(*model_dir)});
  return self;
}

// In the child of a fork made mid-call the engine's locks may be held by threads that are
// gone: the engine is left alone, never torn down.
void engine_dealloc(PyObject* self) noexcept {
  // release gives up the pointer without deleting it, so whatever destroys the state later finds
  // an empty unique_ptr.
  if (forked_while_busy()) (void)as_engine(self)->state.engine.release();
  native_dealloc<PyEngineObject, &PyEngineObject::state>(self);
}

// The interpreter calls this through a C function pointer, and a C++ exception must not cross that
// boundary. Its address also serves is_engine as the mark of the type.
PyObject* guarded_engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return engine_new(type, args, kwargs); });
}

PyObject* engine_repr(PyObject* self) noexcept {
  return guarded([&] {
    // The device text comes from the engine, not from the constructor argument, so it shows the
    // engine's own device; model_dir is shown as it was given.
    const std::string repr = "PyEngine(device='" + engine_of(self).device().text() + "', model_dir='" +
                             as_engine(self)->state.model_dir_text + "')";
    return text(repr).release();
  });
}

PyObject* engine_active_device(PyObject* self, PyObject*) {
  return text(engine_of(self).device().text()).release();
}

PyObject* engine_trt_warmup(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"id", "wait", nullptr};
  // The default is the borrowed Py_True, so an omitted wait goes through the same check as one the
  // caller passed.
  PyObject *id_object = nullptr, *wait_object = Py_True;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:trt_warmup", const_cast<char**>(keywords), &id_object,
                                   &wait_object))
    return nullptr;
  auto id = arg_str(id_object, "id");
  if (!id) return nullptr;
  if (!arg_bool(wait_object, "wait")) return nullptr;
  // Both forms are refused alike on the CPU; only the refusal differs by identifier.
  Result<void> outcome = [&] {
    // id is already converted and the caller's reference keeps self alive, so no Python object is
    // changed while the lock is released. It is taken back before the outcome becomes a Python
    // error.
    GilRelease unlocked;
    return engine_of(self).trt_warmup(*id);
  }();
  if (!outcome) return to_pyerr(std::move(outcome).error());
  return trt_state_dict("unsupported", std::nullopt);
}

// Takes no notice of the engine: id is only checked to be text, and an identifier that names no
// model gets the same "unsupported" answer as one that does.
PyObject* engine_trt_state(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* id_object = nullptr;
  if (!one_argument(args, kwargs, "O:trt_state", "id", &id_object)) return nullptr;
  if (!arg_str(id_object, "id")) return nullptr;
  return trt_state_dict("unsupported", std::nullopt);
}

PyObject* engine_list_models(PyObject* self, PyObject*) {
  return to_python(engine_of(self).list_available_models());
}

PyObject* engine_model_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* id_object = nullptr;
  if (!one_argument(args, kwargs, "O:model_info", "model_id", &id_object)) return nullptr;
  auto model_id = arg_str(id_object, "model_id");
  if (!model_id) return nullptr;
  // A linear search by exact, case-sensitive identifier; the first match is returned. When the
  // list has no match the loop falls through to the error, which quotes the identifier as it was
  // asked for.
  for (ModelInfo& info : engine_of(self).list_available_models())
    if (info.id == *model_id) return to_python(std::move(info));
  return raise_engine_error("Model not found: " + *model_id);
}

PyObject* engine_verify_model(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* id_object = nullptr;
  if (!one_argument(args, kwargs, "O:verify_model", "model_id", &id_object)) return nullptr;
  auto model_id = arg_str(id_object, "model_id");
  // The catalog is not consulted first; the directory and identifier go straight to
  // verify_model_value. A null pointer here means the identifier's conversion failed and its error
  // is already set.
  return model_id ? verify_model_value(engine_of(self).model_dir(), *model_id) : nullptr;
}

// The shared tail of the batch methods' docstrings; returns names the result type.
#define ZEMBREL_BATCH_DOC(returns)                                                                                \
  "paths is a sequence of str or os.PathLike. progress_callback(index, total, filename), when given, is called " \
  "after each file. A file that fails is logged and left out; when every file fails, ZembrelEngineError(\"All " \
  "files failed processing.\") is raised with the first failure as its note. Returns list[" returns           \
  "] in input order."

// With these flags CPython passes a tuple and a dictionary, and the dictionary pointer is null
// when no keyword was used.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// Each docstring starts with the method's name, its parameters and a "--" line, which CPython cuts
// off and offers as the signature for inspect and help. The name must equal the entry's name, and
// the parameters must be kept in step with the keywords array of the function by hand, since
// nothing compares them. The type keeps pointers into this table, so it must stay static, and the
// null entry ends it.
PyMethodDef kMethods[] = {
    {"load_model", entry_point<engine_load_model>(), kArgs,
     "load_model($self, id, trt_warmup=False)\n--\n\nLoad a model or audio frame ensemble ahead of use; with "
     "trt_warmup, also require a TensorRT warm-up (refused by the CPU engine, and for ensembles). Returns None."},
    {"trt_warmup", entry_point<engine_trt_warmup>(), kArgs,
     "trt_warmup($self, id, wait=True)\n--\n\nWarm up TensorRT for a model (refused by the CPU engine: raises "
     "TrtUnsupportedHardware for a known model). Returns None."},
    {"trt_state", entry_point<engine_trt_state>(), kArgs,
     "trt_state($self, id)\n--\n\nThe TensorRT warm-up state of a model. Returns dict {\"state\": str, "
     "\"detail\": str or None}."},
    {"detect", entry_point<engine_detect>(), kArgs,
     "detect($self, paths, model, threshold=None, max_detections=None, progress_callback=None)\n--\n\nDetect "
     "objects in images. Models are loaded automatically on first use.\n\nthreshold=None takes the manifest's "
     "[postprocessing] confidence_threshold, else the decoder's default; max_detections=None keeps every "
     "detection the decoder gives. "
     ZEMBREL_BATCH_DOC("DetectResult")},
    {"classify", entry_point<engine_classify>(), kArgs,
     "classify($self, paths, model, top_k=None, progress_callback=None)\n--\n\nClassify images.\n\n"
     "top_k=None keeps the best class only. "
     ZEMBREL_BATCH_DOC("ClassifyResult")},
    {"embed", entry_point<engine_embed>(), kArgs,
     "embed($self, paths, model, progress_callback=None)\n--\n\nRun image embedding on a list of image paths.\n\n"
     "On success returns one EmbedResult per input path, in input order. Partial failures are surfaced rather "
     "than dropped, so a shorter, position-shifted result can never be mistaken for a complete one: if some but "
     "not all files fail, EmbedPartialFailureError is raised (embed_aligned keeps one slot per input, with None "
     "for a failed path); if every file fails, EmbedAllFailedError is raised. Both exceptions subclass "
     "ZembrelEngineError, so existing handlers for it keep working.\n\npaths is a sequence of str or "
     "os.PathLike; progress_callback=None reports nothing. Returns list[EmbedResult]."},
    {"embed_aligned", entry_point<engine_embed_aligned>(), kArgs,
     "embed_aligned($self, paths, model, progress_callback=None)\n--\n\nRun image embedding while preserving one "
     "output slot per input path.\n\nA failed file produces None at its own position in the list. If every file "
     "fails, EmbedAllFailedError is raised, so that a systemic model or device failure cannot be mistaken for a "
     "collection of ordinary corrupt files.\n\npaths is a sequence of str or os.PathLike; "
     "progress_callback=None reports nothing. Returns list[EmbedResult | None], one per path."},
    {"detect_audio", entry_point<engine_detect_audio>(), kArgs,
     "detect_audio($self, paths, model, threshold=None, stride_s=None, segment_duration_s=None, "
     "progress_callback=None)\n--\n\nRun an audio model over recordings in sliding windows.\n\nstride_s and "
     "segment_duration_s override the manifest's defaults. The segment duration is honoured by mel-spectrogram "
     "models with a dynamic time axis and ignored by raw-audio classifiers, whose input length is fixed; audio "
     "frame ensembles reject both overrides.\n\nthreshold=None takes the manifest's confidence_threshold "
     "(sigmoid and multi-label models); softmax models give one segment per window and ignore it. "
     ZEMBREL_BATCH_DOC("AudioResult")},
    {"detect_audio_events", entry_point<engine_detect_audio_events>(), kArgs,
     "detect_audio_events($self, paths, model, detection_threshold=None, classification_threshold=None, "
     "max_events=None, progress_callback=None)\n--\n\nDetect time-frequency sound events in recordings with an "
     "audio event model.\n\nEach None takes the manifest's value. "
     ZEMBREL_BATCH_DOC("AudioEventResult")},
    {"pipeline", entry_point<engine_pipeline>(), kArgs,
     "pipeline($self, paths, detector=None, classifier=None, threshold=None, top_k=None, progress_callback=None, "
     "pipeline_id=None)\n--\n\nRun a named or ad hoc detect+classify pipeline on a list of image paths.\n\n"
     "Give pipeline_id (a directory with pipeline.toml) or detector and classifier. threshold=None and "
     "top_k=None take the models' defaults as in detect() and classify(). "
     ZEMBREL_BATCH_DOC("PipelineResult")},
    {"list_models", entry_point<engine_list_models>(), METH_NOARGS,
     "list_models($self)\n--\n\nThe models and audio frame ensembles of the model directory. Returns "
     "list[ModelInfo]."},
    {"model_info", entry_point<engine_model_info>(), kArgs,
     "model_info($self, model_id)\n--\n\nThe catalog entry of one model. Returns ModelInfo."},
    {"active_device", entry_point<engine_active_device>(), METH_NOARGS,
     "active_device($self)\n--\n\nThe device the engine computes on. Returns str (\"cpu\")."},
    {"hash_file", entry_point<py_hash_file>(), kArgs,
     "hash_file($self, path)\n--\n\nCompute SHA-256 hash of a file (str or os.PathLike). Returns str, "
     "64 lower-case hexadecimal digits."},
    {"day_night", entry_point<py_day_night>(), kArgs,
     "day_night($self, path)\n--\n\nClassify an image (str or os.PathLike) as day or night. Returns dict "
     "with \"classification\" (\"day\" or \"night\") and \"mean_brightness\" (float)."},
    {"verify_model", entry_point<engine_verify_model>(), kArgs,
     "verify_model($self, model_id)\n--\n\nVerify a model of the model directory against its manifest "
     "checksums. Returns dict with \"status\" (\"ok\", \"no_checksum\", \"size_mismatch\" or "
     "\"checksum_mismatch\") and the expected and actual values of a mismatch."},
    {nullptr, nullptr, 0, nullptr},
};
#undef ZEMBREL_BATCH_DOC

// The first line is the constructor's signature and is split off like those of the methods; its
// name must equal the last part of the name in kSpec. The three escaped bytes are a dash in UTF-8,
// the encoding CPython expects of docstrings.
const char kDoc[] = "PyEngine(device, model_dir)\n--\n\nORT inference engine. Thread-safe \xe2\x80\x94 GIL released during inference."
    "\n\ndevice is \"cpu\", \"auto\" or \"cuda:N\" (served on the CPU); model_dir (str or os.PathLike) holds one "
    "directory per model identifier. One engine may exist per process.";

// Every function with a fixed C signature is cast to void pointer, so the compiler cannot check it
// against its slot; a changed signature must be compared with CPython's by hand. The zero entry
// ends the table.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(guarded_engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// The dotted name supplies both __module__ and __name__. The size must be that of the whole
// object, since the allocator reserves just this much. Leaving out the base type flag forbids
// subclasses, on which is_engine relies.
PyType_Spec kSpec = {
    "zembrel_engine._zembrel_engine_core.PyEngine",
    sizeof(PyEngineObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

// Returns a new reference tied to the module, or null with a Python error set; the caller owns it.
// The null bases make object the only base.
PyObject* make_engine_type(PyObject* module) noexcept { return PyType_FromModuleAndSpec(module, &kSpec, nullptr); }

// Does not check its argument: self must be a PyEngine. The reference is good only while self is
// alive, which the caller's own reference ensures during a method call.
Engine& engine_of(PyObject* self) noexcept { return *as_engine(self)->state.engine; }

// The class cannot be subclassed, and its constructor slot is ours alone.
bool is_engine(PyObject* object) noexcept {
  // Comparing the constructor's address needs no stored type pointer, and it also holds when the
  // module is executed more than once and has made several PyEngine types.
  return PyType_GetSlot(Py_TYPE(object), Py_tp_new) == reinterpret_cast<void*>(guarded_engine_new);
}

}  // namespace zembrel::py
