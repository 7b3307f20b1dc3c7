#include "zembrel/python/py_errors.h"

#include <array>
#include <string>

#include "zembrel/python/py_ref.h"

namespace zembrel::py {
namespace {

struct ExceptionSpec {
  const char* dotted_name;
  bool derives_from_engine_error;
};

constexpr std::array<ExceptionSpec, 4> kExceptions = {{
    {"_zembrel_engine_core.ZembrelEngineError", false},
    {"_zembrel_engine_core.TrtUnsupportedHardware", true},
    {"_zembrel_engine_core.EmbedPartialFailureError", true},
    {"_zembrel_engine_core.EmbedAllFailedError", true},
}};

// Process-wide, never released; guarded by the interpreter lock.
std::array<PyObject*, 4> g_types{};

}  // namespace

PyObject* exception_type(ExceptionType type) noexcept {
  auto index = static_cast<std::size_t>(type);
  if (g_types[index] != nullptr) return g_types[index];
  PyObject* base = PyExc_Exception;
  if (kExceptions[index].derives_from_engine_error) {
    base = exception_type(ExceptionType::ZembrelEngineError);
    if (base == nullptr) return nullptr;
  }
  PyObject* created = PyErr_NewException(kExceptions[index].dotted_name, base, nullptr);
  if (created == nullptr) {
    PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
    return nullptr;
  }
  g_types[index] = created;
  return created;
}

PyObject* raise(PyObject* type, std::string_view message) noexcept {
  if (type == nullptr) return nullptr;
  PyRef text_value = text(message);
  if (!text_value) return nullptr;
  PyErr_SetObject(type, text_value.get());
  return nullptr;
}

PyObject* raise_engine_error(std::string_view message) noexcept {
  return raise(exception_type(ExceptionType::ZembrelEngineError), message);
}

PyObject* to_pyerr(Error error) noexcept {
  if (error.kind() != ErrorKind::TrtWarmupRejected || !error.rejection()) return raise_engine_error(error.message());
  const TrtWarmupRejection& rejection = *error.rejection();
  const std::string message =
      "TensorRT warm-up rejected (" + std::string(rejection.code()) + "): " + rejection.message();
  switch (rejection.kind()) {
    case TrtWarmupRejection::Kind::HardwareUnsupported:
    case TrtWarmupRejection::Kind::RuntimeMissing:
    case TrtWarmupRejection::Kind::CpuBuild:
      return raise(exception_type(ExceptionType::TrtUnsupportedHardware), message);
    case TrtWarmupRejection::Kind::NotEligible:
    case TrtWarmupRejection::Kind::Disabled:
      return raise(PyExc_ValueError, message);
  }
  return raise_engine_error(message);
}

}  // namespace zembrel::py
