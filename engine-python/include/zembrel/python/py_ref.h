// Owned Python references, the interpreter-lock guards and argument conversion.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zembrel::py {

// An owned reference: decref'd when it goes away.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(const PyRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Releases the interpreter lock for its scope; touch no Python object meanwhile.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock from any thread for its scope.
class GilAcquire {
 public:
  GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// The tp_dealloc of a heap type whose instances hold one native member constructed in place:
// destroys the member, frees the instance and drops the instance's reference to its type.
template <class Object, auto Member>
void native_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&(reinterpret_cast<Object*>(self)->*Member));
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// Adds "while processing '{name}'" to the pending exception.
void add_argument_note(const char* name) noexcept;
// Adds `note` to the pending exception (BaseException.add_note); nothing when none is pending.
void add_note(std::string_view note) noexcept;

// Conversions of one argument; on failure the Python error is set (with the
// argument note) and nullopt returned.
std::optional<std::string> arg_str(PyObject* object, const char* name) noexcept;
// A file or directory path: a str, or an os.PathLike whose __fspath__ gives a str (os.fspath);
// bytes paths are refused.
std::optional<std::string> arg_path(PyObject* object, const char* name) noexcept;
// None (or an absent argument) stays absent; anything else is read by arg_path.
std::optional<std::optional<std::string>> arg_opt_path(PyObject* object, const char* name) noexcept;
std::optional<bool> arg_bool(PyObject* object, const char* name) noexcept;
std::optional<std::uint64_t> arg_u64(PyObject* object, const char* name) noexcept;
// An int in 0..4294967295; OverflowError outside.
std::optional<std::uint32_t> arg_u32(PyObject* object, const char* name) noexcept;
// None gives an empty optional inside.
std::optional<std::optional<std::uint32_t>> arg_opt_u32(PyObject* object, const char* name) noexcept;
std::optional<std::optional<float>> arg_opt_f32(PyObject* object, const char* name) noexcept;

// Parses exactly one required argument, by position or keyword; false with the error set.
bool one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name, PyObject** out) noexcept;

// A keyword-taking C function as the PyCFunction a method table stores.
template <class F>
PyCFunction as_cfunction(F function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// UTF-8 text of a str object, nullopt with the error set when it has none.
std::optional<std::string> utf8_of(PyObject* text) noexcept;
PyRef text(std::string_view value) noexcept;

}  // namespace zembrel::py
