// ModelInfo, the catalog entry, and the TensorRT state dictionary.
#include "py_result_object.h"

namespace zembrel::py {
namespace {

using MI = ModelInfo;

// Only OverheadDetector gets its own word; every other model type, the image encoder included,
// reads as "standard".
std::string_view subtype_text(ModelType type) noexcept {
  return type == ModelType::OverheadDetector ? "overhead" : "standard";
}

// Builds strings by concatenation, which can throw, so it is not noexcept and reaches Python only
// through repr_slot in the slot table.
std::string model_info_text(const MI& m) {
  return "ModelInfo(id='" + m.id + "', model_type='" + std::string(model_type_text(m.model_type)) + "', subtype='" +
         std::string(subtype_text(m.model_type)) + "', default=" + bool_text(m.is_default) + ")";
}

// Keeps "not known" apart from zero: an empty optional becomes None, while a stored 0 becomes the
// integer 0.
PyObject* opt_u64(const std::optional<std::uint64_t>& value) noexcept {
  if (!value) Py_RETURN_NONE;
  return py_u64(*value);
}

// The null setter in each entry makes the attribute read-only from Python. The all-null entry ends
// the table and must stay last. CPython's descriptors keep pointing into this array, so it needs
// static storage.
PyGetSetDef kModelInfoGetSet[] = {
    {"id", attr<MI, [](const MI& m) { return py_text(m.id); }>, nullptr, nullptr, nullptr},
    {"model_type", attr<MI, [](const MI& m) { return py_text(model_type_text(m.model_type)); }>, nullptr, nullptr,
     nullptr},
    {"subtype", attr<MI, [](const MI& m) { return py_text(subtype_text(m.model_type)); }>, nullptr,
     "Manifest [model].subtype hint: \"overhead\" or \"standard\", derived from model_type.", nullptr},
    {"default", attr<MI, [](const MI& m) { return py_bool(m.is_default); }>, nullptr, nullptr, nullptr},
    {"version", attr<MI, [](const MI& m) { return py_opt_text(m.version); }>, nullptr, nullptr, nullptr},
    {"description", attr<MI, [](const MI& m) { return py_opt_text(m.description); }>, nullptr, nullptr, nullptr},
    {"onnx_sha256", attr<MI, [](const MI& m) { return py_opt_text(m.onnx_sha256); }>, nullptr, nullptr, nullptr},
    {"onnx_size_bytes", attr<MI, [](const MI& m) { return opt_u64(m.onnx_size_bytes); }>, nullptr, nullptr, nullptr},
    {"embedding_version", attr<MI, [](const MI& m) { return py_opt_text(m.embedding_version); }>, nullptr, nullptr,
     nullptr},
    {"embedding_dim", attr<MI, [](const MI& m) { return opt_u64(m.embedding_dim); }>, nullptr, nullptr, nullptr},
    {"normalized",
     attr<MI, [](const MI& m) { return m.normalized ? py_bool(*m.normalized) : Py_NewRef(Py_None); }>, nullptr,
     nullptr, nullptr},
    {"metric",
     attr<MI, [](const MI& m) { return m.metric ? py_text(embedding_metric_text(*m.metric)) : Py_NewRef(Py_None); }>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kModelInfoDoc[] = "Model metadata (id, type, default status).";

PyType_Slot kModelInfoSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<MI>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<MI, model_info_text>)},
    {Py_tp_getset, kModelInfoGetSet},
    {Py_tp_doc, const_cast<char*>(kModelInfoDoc)},
    {0, nullptr},
};

// CPython splits this name at the last dot: the front becomes `__module__`, the rest the class
// name. Pickle finds classes by those two, so renaming either part stops earlier pickles from
// loading. The 0 is the item size, as instances have no variable-length part.
PyType_Spec kModelInfoSpec = {"zembrel_engine._zembrel_engine_core.ModelInfo", sizeof(ResultObject<MI>), 0,
                              kResultFlags, kModelInfoSlots};

}  // namespace

PyType_Spec& model_info_spec() noexcept { return kModelInfoSpec; }

PyObject* to_python(ModelInfo info) noexcept { return make_result(ResultClass::ModelInfo, std::move(info)); }

PyObject* to_python(std::vector<ModelInfo> infos) noexcept { return py_list(infos); }

// Both keys are set on success: "detail" holds None when there is no text, so callers can index it
// without a check. PyDict_SetItemString takes its own references, hence the PyRef owners here. On
// a failure the half-filled dictionary is dropped with them.
PyObject* trt_state_dict(std::string_view state, const std::optional<std::string>& detail) noexcept {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef state_text = PyRef::steal(py_text(state));
  if (!state_text || PyDict_SetItemString(dict.get(), "state", state_text.get()) < 0) return nullptr;
  PyRef detail_text = PyRef::steal(py_opt_text(detail));
  if (!detail_text || PyDict_SetItemString(dict.get(), "detail", detail_text.get()) < 0) return nullptr;
  return dict.release();
}

}  // namespace zembrel::py
