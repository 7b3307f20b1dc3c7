// Runs the binding's error mapping inside an embedded interpreter.
#include <Python.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_ref.h"

namespace zembrel::py {
namespace {

class EmbeddedPython : public ::testing::Environment {
 public:
  // Passing 0 leaves Python's signal handlers uninstalled. The interpreter is not finalized here,
  // so it lasts for the rest of the process.
  void SetUp() override { Py_InitializeEx(0); }
};
// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest takes ownership of the pointer, which is why nothing here deletes it.
const auto* const kPython = ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

struct Raised {
  PyRef type;
  PyRef value;
};

Raised raise_and_fetch(Error error) {
  // to_pyerr returns null with the Python error indicator set, the usual way for a C API function
  // to report failure.
  EXPECT_EQ(to_pyerr(std::move(error)), nullptr);
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching clears the indicator and hands over owned references, which the returned PyRefs take
  // on. Normalizing is needed because the fetched value may not yet be an instance of the
  // exception class.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback may be null when no Python frame was involved, hence the X form.
  Py_XDECREF(traceback);
  return {PyRef::steal(type), PyRef::steal(value)};
}

std::string only_argument(PyObject* exception) {
  PyRef args = PyRef::steal(PyObject_GetAttrString(exception, "args"));
  EXPECT_TRUE(args && PyTuple_Check(args.get()));
  EXPECT_EQ(PyTuple_Size(args.get()), 1);
  // PyTuple_GetItem returns a borrowed reference, so unlike args it must not be passed to
  // PyRef::steal.
  return utf8_of(PyTuple_GetItem(args.get(), 0)).value_or("<not text>");
}

// One error of every kind, in declared order, its placeholders filled with "a", "b", "c", "d".
template <std::size_t Kind>
Error sample_error() {
  constexpr auto kind = static_cast<ErrorKind>(Kind);
  constexpr std::string_view kArgs[] = {"a", "b", "c", "d"};
  // Expands to as many arguments as the kind has placeholders: a kind with two calls
  // Error::of(kind, "a", "b").
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Error::of(kind, kArgs[I]...);
  }(std::make_index_sequence<error_table::placeholder_count(kind)>{});
}

std::vector<Error> sample_errors() {
  // K runs from 0 to kErrorKindCount - 1, so an error's position equals the number of its kind.
  // The test below relies on that when it indexes by i.
  return [&]<std::size_t... K>(std::index_sequence<K...>) {
    return std::vector<Error>{sample_error<K>()...};
  }(std::make_index_sequence<kErrorKindCount>{});
}

TEST(ToPyErr, EveryKindButWarmupAndInterruptionRaisesZembrelEngineErrorWithItsMessage) {
  PyObject* engine_error = exception_type(ExceptionType::ZembrelEngineError);
  ASSERT_NE(engine_error, nullptr);
  for (std::size_t i = 0; i < kErrorKindCount; ++i) {
    auto kind = static_cast<ErrorKind>(i);
    // These two kinds raise other exceptions and have tests of their own below.
    if (kind == ErrorKind::TrtWarmupRejected || kind == ErrorKind::Interrupted) continue;
    SCOPED_TRACE(error_kind_name(kind));
    Error error = sample_errors()[i];
    // Copied before the error is moved into raise_and_fetch.
    const std::string message = error.message();
    Raised raised = raise_and_fetch(std::move(error));
    // Compares identity, so a subclass of the engine error would fail here.
    EXPECT_EQ(raised.type.get(), engine_error);
    EXPECT_EQ(only_argument(raised.value.get()), message);
  }
}

TEST(ToPyErr, AnInterruptionWithoutAKeptExceptionRaisesKeyboardInterrupt) {
  Raised raised = raise_and_fetch(Error::of(ErrorKind::Interrupted));
  EXPECT_EQ(raised.type.get(), PyExc_KeyboardInterrupt);
}

TEST(ToPyErr, WarmupRejectionsPickTheirExceptionByCode) {
  using Kind = TrtWarmupRejection::Kind;
  PyObject* hardware = exception_type(ExceptionType::TrtUnsupportedHardware);
  // Every case passes "sm_50" as the detail, yet the cpu_build and trt_disabled messages leave it
  // out. Hardware, runtime and build problems raise the TrtUnsupportedHardware type, the other two
  // Python's ValueError.
  const struct {
    Kind kind;
    PyObject* expected;
    const char* message;
  } cases[] = {
      {Kind::HardwareUnsupported, hardware,
       "TensorRT warm-up rejected (hardware_unsupported_sm): hardware does not support TensorRT warm-up: sm_50"},
      {Kind::RuntimeMissing, hardware,
       "TensorRT warm-up rejected (trt_runtime_missing): TensorRT runtime is unavailable for warm-up: sm_50"},
      {Kind::CpuBuild, hardware,
       "TensorRT warm-up rejected (cpu_build): TensorRT warm-up is unavailable in the CPU build"},
      {Kind::NotEligible, PyExc_ValueError,
       "TensorRT warm-up rejected (trt_not_eligible): model is not eligible for TensorRT warm-up: sm_50"},
      {Kind::Disabled, PyExc_ValueError, "TensorRT warm-up rejected (trt_disabled): TensorRT warm-up is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Raised raised = raise_and_fetch(Error::trt_rejected(TrtWarmupRejection(c.kind, "sm_50")));
    EXPECT_EQ(raised.type.get(), c.expected);
    EXPECT_EQ(only_argument(raised.value.get()), c.message);
  }
}

TEST(ExceptionTypes, SubclassesDeriveFromTheEngineError) {
  PyObject* engine_error = exception_type(ExceptionType::ZembrelEngineError);
  // Compared with 1 because PyObject_IsSubclass returns -1 on failure, which would pass as true.
  EXPECT_EQ(PyObject_IsSubclass(engine_error, PyExc_Exception), 1);
  for (auto type : {ExceptionType::TrtUnsupportedHardware, ExceptionType::EmbedPartialFailureError,
                    ExceptionType::EmbedAllFailedError}) {
    EXPECT_EQ(PyObject_IsSubclass(exception_type(type), engine_error), 1);
    // Both calls must give the same object, since an except clause naming one class would not
    // catch an instance of a second copy.
    EXPECT_EQ(exception_type(type), exception_type(type)) << "created once";
  }
}

PyObject* throws_bad_alloc(PyObject*, PyObject*, PyObject*) { throw std::bad_alloc(); }
PyObject* throws_runtime_error(PyObject*, PyObject*) { throw std::runtime_error("broken invariant"); }
// An int is not a std::exception, so this reaches the handling for anything else.
PyObject* throws_other(PyObject*, PyObject*) { throw 7; }

TEST(EntryPoints, CppExceptionsBecomePythonExceptions) {
  const struct {
    const char* name;
    // Lambdas without captures convert to this pointer type, so one table can hold guards that
    // take different arguments.
    PyObject* (*call)();
    PyObject* expected;
    const char* message;
  } cases[] = {
      {"bad_alloc", [] { return guarded_keywords<throws_bad_alloc>(nullptr, nullptr, nullptr); }, PyExc_MemoryError,
       nullptr},
      {"std::exception", [] { return guarded_noargs<throws_runtime_error>(nullptr, nullptr); }, PyExc_RuntimeError,
       "broken invariant"},
      {"anything else", [] { return guarded_noargs<throws_other>(nullptr, nullptr); }, PyExc_RuntimeError,
       "unexpected C++ exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), nullptr);
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // From here the PyRefs own the references. The raw pointers stay usable below because the
    // owners live until the end of the iteration.
    PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_traceback = PyRef::steal(traceback);
    EXPECT_EQ(type, c.expected);
    // The MemoryError case has a null message, so only its type is checked.
    if (c.message) {
      EXPECT_EQ(only_argument(value), c.message);
    }
  }
}

}  // namespace
}  // namespace zembrel::py
