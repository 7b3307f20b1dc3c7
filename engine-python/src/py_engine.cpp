#include "zembrel/python/py_engine.h"

#include <string>

#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_ref.h"
#include "zembrel/types/text.h"

namespace zembrel::py {
namespace {

struct PyEngineObject {
  PyObject_HEAD
  Engine* engine;
  std::string* model_dir_text;  // as given to the constructor, for repr
};

PyEngineObject* as_engine(PyObject* self) { return reinterpret_cast<PyEngineObject*>(self); }

std::optional<std::string> lower(PyObject* text) {
  PyRef lowered = PyRef::steal(PyObject_CallMethod(text, "lower", nullptr));
  if (!lowered) return std::nullopt;
  return utf8_of(lowered.get());
}

// nullopt with RuntimeError set for a device text we do not accept.
std::optional<Device> parse_device(PyObject* device_object, const std::string& given) {
  auto lowered = lower(device_object);
  if (!lowered) return std::nullopt;
  if (*lowered == "auto") return Device::automatic();
  if (*lowered == "cpu") return Device::cpu();
  if (*lowered == "gpu" || *lowered == "cuda" || *lowered == "cuda:0") return Device::cuda(0);
  constexpr std::string_view kCudaPrefix = "cuda:";
  if (lowered->starts_with(kCudaPrefix)) {
    std::uint32_t index = 0;
    if (parse_u32(std::string_view(*lowered).substr(kCudaPrefix.size()), index)) return Device::cuda(index);
    raise(PyExc_RuntimeError, "Invalid CUDA device index: " + *lowered);
    return std::nullopt;
  }
  raise(PyExc_RuntimeError, "Unknown device '" + given + "'. Use: auto, cpu, cuda, cuda:N");
  return std::nullopt;
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"device", "model_dir", nullptr};
  PyObject* device_object = nullptr;
  PyObject* model_dir_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:PyEngine", const_cast<char**>(keywords), &device_object,
                                   &model_dir_object))
    return nullptr;
  auto device_text = arg_str(device_object, "device");
  if (!device_text) return nullptr;
  auto model_dir = arg_str(model_dir_object, "model_dir");
  if (!model_dir) return nullptr;
  auto device = parse_device(device_object, *device_text);
  if (!device) return nullptr;

  auto engine = Engine::create(EngineConfig::make(*device, *model_dir));
  if (!engine) return to_pyerr(std::move(engine).error());

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;  // the engine is dropped here, releasing the one-engine rule
  as_engine(self)->engine = engine->release();
  as_engine(self)->model_dir_text = new std::string(std::move(*model_dir));
  return self;
}

void engine_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  delete as_engine(self)->engine;
  delete as_engine(self)->model_dir_text;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* engine_repr(PyObject* self) noexcept {
  const std::string repr = "PyEngine(device='" + engine_of(self).device().text() + "', model_dir='" +
                           *as_engine(self)->model_dir_text + "')";
  return text(repr).release();
}

PyObject* engine_active_device(PyObject* self, PyObject*) noexcept {
  return text(engine_of(self).device().text()).release();
}

PyMethodDef kMethods[] = {
    {"active_device", engine_active_device, METH_NOARGS,
     "active_device($self)\n--\n\nThe device the engine computes on."},
    {nullptr, nullptr, 0, nullptr},
};

const char kDoc[] = "PyEngine(device, model_dir)\n--\n\nORT inference engine. Thread-safe \xe2\x80\x94 GIL released during inference.";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "zembrel_engine._zembrel_engine_core.PyEngine",
    sizeof(PyEngineObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

PyObject* make_engine_type(PyObject* module) noexcept { return PyType_FromModuleAndSpec(module, &kSpec, nullptr); }

Engine& engine_of(PyObject* self) noexcept { return *as_engine(self)->engine; }

}  // namespace zembrel::py
