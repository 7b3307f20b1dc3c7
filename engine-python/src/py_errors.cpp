/*
 * Maps native errors to Python exceptions and owns the module's exception types. Types are created
 * on first request and cached in g_types, with the base engine error made before a type that
 * derives from it. to_pyerr picks the exception by error kind and then adds the error's note, if
 * it has one. The raising functions return null, so a caller can return their result directly as
 * its own failure.
 */
#include "zembrel/python/py_errors.h"

#include <array>
#include <string>

#include "zembrel/python/py_interrupt.h"
#include "zembrel/python/py_ref.h"

namespace zembrel::py {
namespace {

// The plain name becomes the module attribute, while the dotted one is what PyErr_NewException
// needs to split module from class. For ZembrelEngineError the macro below yields
// "_zembrel_engine_core.ZembrelEngineError".
struct ExceptionSpec {
  const char* name;
  const char* dotted_name;
  bool derives_from_engine_error;
};

// Indexed by the numeric value of ExceptionType, so both must keep the same order.
constexpr ExceptionSpec kExceptions[] = {
#define ZEMBREL_PY_EXCEPTION_SPEC(name, derived) {#name, "_zembrel_engine_core." #name, derived},
    ZEMBREL_PY_EXCEPTIONS(ZEMBREL_PY_EXCEPTION_SPEC)
#undef ZEMBREL_PY_EXCEPTION_SPEC
};

// Process-wide, never released; guarded by the interpreter lock.
std::array<PyObject*, std::size(kExceptions)> g_types{};

// Splits rejections by cause: missing hardware, runtime or build support gets its own exception
// type, while a model that is not eligible or a disabled warm-up becomes ValueError.
PyObject* raise_rejection(const TrtWarmupRejection& rejection) noexcept {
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

PyObject* raise_error(const Error& error) noexcept {
  // Every kind is listed, so that a new one is mapped on purpose.
  switch (error.kind()) {
    case ErrorKind::TrtWarmupRejected:
      // The detail is optional; without it the error can only be reported as a general engine
      // error.
      if (error.rejection()) return raise_rejection(*error.rejection());
      return raise_engine_error(error.message());
    case ErrorKind::EngineAlreadyCreated:
    case ErrorKind::EngineFreed:
    case ErrorKind::ManifestNotFound:
    case ErrorKind::InvalidManifest:
    case ErrorKind::UnsupportedModelFormat:
    case ErrorKind::OutputShapeMismatch:
    case ErrorKind::HashMismatch:
    case ErrorKind::PathTraversal:
    case ErrorKind::LabelFileNotFound:
    case ErrorKind::InvalidLabelFile:
    case ErrorKind::ModelUnloaded:
    case ErrorKind::IsClassifier:
    case ErrorKind::IsDetector:
    case ErrorKind::NotImageEncoder:
    case ErrorKind::EmbeddingNonFinite:
    case ErrorKind::EmbeddingZeroNorm:
    case ErrorKind::PipelineNotFound:
    case ErrorKind::PipelineModelsNotLoaded:
    case ErrorKind::InvalidPipelineManifest:
    case ErrorKind::IncompatiblePipeline:
    case ErrorKind::EmptyPipeline:
    case ErrorKind::AudioEnsembleNotFound:
    case ErrorKind::InvalidAudioEnsembleManifest:
    case ErrorKind::TiledMissingFields:
    case ErrorKind::ExpectedModelManifest:
    case ErrorKind::ExpectedPipelineManifest:
    case ErrorKind::ExpectedEnsembleManifest:
    case ErrorKind::AudioDecode:
    case ErrorKind::AudioPreprocess:
    case ErrorKind::AudioResample:
    case ErrorKind::NotAudioModel:
    case ErrorKind::IsAudioModel:
    case ErrorKind::NotAudioEventModel:
    case ErrorKind::IsAudioEventModel:
    case ErrorKind::ClipFrameMismatch:
    case ErrorKind::AudioTooLong:
    case ErrorKind::ImageDecode:
    case ErrorKind::InvalidStride:
    case ErrorKind::ImageNotFound:
    case ErrorKind::NvjpegUnavailable:
    case ErrorKind::Other:
    case ErrorKind::Ort:
    case ErrorKind::Io:
    case ErrorKind::Toml:
    case ErrorKind::Json:
      return raise_engine_error(error.message());
    case ErrorKind::Interrupted:
      // The exception the signal handler raised; a bare KeyboardInterrupt if none was kept.
      if (!raise_pending_interrupt()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
  }
  // Reached only by a value outside the listed kinds.
  return raise_engine_error(error.message());
}

}  // namespace

// Returns a borrowed reference that the cache keeps alive, or null with an error set. The caller
// must hold the interpreter lock, which also keeps two threads from creating the same type.
PyObject* exception_type(ExceptionType type) noexcept {
  auto index = static_cast<std::size_t>(type);
  if (g_types[index] != nullptr) return g_types[index];
  PyObject* base = PyExc_Exception;
  // ZembrelEngineError itself must not carry this flag, or the call below would recurse without
  // end.
  if (kExceptions[index].derives_from_engine_error) {
    base = exception_type(ExceptionType::ZembrelEngineError);
    if (base == nullptr) return nullptr;
  }
  PyObject* created = PyErr_NewException(kExceptions[index].dotted_name, base, nullptr);
  if (created == nullptr) {
    // Replaces whatever error PyErr_NewException left. The cache slot stays null, so a later call
    // tries again.
    PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
    return nullptr;
  }
  g_types[index] = created;
  return created;
}

PyObject* raise(PyObject* type, std::string_view message) noexcept {
  // A null type means exception_type failed and has already set an error, which is left in place.
  if (type == nullptr) return nullptr;
  PyRef text_value = text(message);
  if (!text_value) return nullptr;
  PyErr_SetObject(type, text_value.get());
  return nullptr;
}

PyObject* raise_engine_error(std::string_view message) noexcept {
  return raise(exception_type(ExceptionType::ZembrelEngineError), message);
}

// Creates the types in table order and stops at the first failure with -1. PyModule_AddObjectRef
// takes its own reference, so the cached one stays with g_types.
int add_exception_types(PyObject* module) noexcept {
  for (std::size_t i = 0; i < std::size(kExceptions); ++i) {
    PyObject* object = exception_type(static_cast<ExceptionType>(i));
    if (object == nullptr || PyModule_AddObjectRef(module, kExceptions[i].name, object) < 0) return -1;
  }
  return 0;
}

// The order matters: add_note receives only the text, so the exception has to be pending before
// the note can be attached.
PyObject* to_pyerr(Error error) noexcept {
  raise_error(error);
  if (error.note()) add_note(*error.note());
  return nullptr;
}

}  // namespace zembrel::py
