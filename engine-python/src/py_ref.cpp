/*
 * Converts Python call arguments into native values and attaches notes to pending Python errors. A
 * converter that fails returns nullopt with an exception set, with a note naming the argument. The
 * arg_opt_ converters nest two optionals: an empty outer one means failure, an empty inner one
 * means the argument was None or left out.
 */
#include "zembrel/python/py_ref.h"

#include <string>

namespace zembrel::py {

// Does nothing unless an exception is pending. Fetching it clears the error indicator, so the
// calls below run without an error set, and normalizing turns a bare message into an exception
// instance that has methods to call.
void add_note(std::string_view note) noexcept {
  if (!PyErr_Occurred()) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyRef note_text = text(note);
    // Exceptions on older interpreters have no add_note method; the AttributeError is then dropped
    // below and the first exception survives.
    PyRef result = note_text ? PyRef::steal(PyObject_CallMethod(value, "add_note", "O", note_text.get())) : PyRef{};
    // Without a note the exception is raised unchanged.
    if (!result) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

void add_argument_note(const char* name) noexcept { add_note(std::string("while processing '") + name + "'"); }

// The buffer belongs to the str object, so it is copied. Passing the size keeps embedded NUL
// characters. A string with lone surrogates has no UTF-8 form and gives nullopt with the error
// set.
std::optional<std::string> utf8_of(PyObject* object) noexcept {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// Bytes that are not valid UTF-8 become lone surrogates instead of an error: 0xFF turns into
// U+DCFF.
PyRef text(std::string_view value) noexcept {
  return PyRef::steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "surrogateescape"));
}

namespace {

std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  return utf8_of(name.get()).value_or("object");
}

// Passing 1.5 for `k` where "PyInt" is expected gives "argument 'k': 'float' object cannot be
// converted to 'PyInt'", plus the note "while processing 'k'".
template <class T>
std::optional<T> type_error(PyObject* object, const char* name, const char* expected) {
  std::string message = "argument '" + std::string(name) + "': '" + type_name(object) +
                        "' object cannot be converted to '" + expected + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  add_argument_note(name);
  return std::nullopt;
}

// Recognises the type by module and name, which needs no NumPy import. Both spellings are accepted
// because the scalar's name differs between NumPy releases.
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!module || !qualname) {
    PyErr_Clear();
    return false;
  }
  auto module_text = utf8_of(module.get());
  auto type_text = utf8_of(qualname.get());
  if (!module_text || !type_text) {
    PyErr_Clear();
    return false;
  }
  return *module_text == "numpy" && (*type_text == "bool" || *type_text == "bool_");
}

}  // namespace

std::optional<std::string> arg_str(PyObject* object, const char* name) noexcept {
  if (!PyUnicode_Check(object)) return type_error<std::string>(object, name, "PyString");
  auto value = utf8_of(object);
  if (!value) add_argument_note(name);
  return value;
}

std::optional<std::string> arg_path(PyObject* object, const char* name) noexcept {
  constexpr const char* kExpected = "str or os.PathLike";
  if (PyUnicode_Check(object)) return arg_str(object, name);
  // bytes is refused up front, and `__fspath__` is looked up on the type, as os.fspath does.
  const bool path_like = !PyBytes_Check(object) &&
                         PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__") == 1;
  if (!path_like) return type_error<std::string>(object, name, kExpected);
  PyRef path = PyRef::steal(PyOS_FSPath(object));
  if (!path) {
    add_argument_note(name);
    return std::nullopt;
  }
  // `__fspath__` may legally return bytes; the error then names that returned type.
  if (!PyUnicode_Check(path.get())) return type_error<std::string>(path.get(), name, kExpected);
  return arg_str(path.get(), name);
}

std::optional<std::optional<std::string>> arg_opt_path(PyObject* object, const char* name) noexcept {
  if (object == nullptr || object == Py_None) return std::optional<std::optional<std::string>>(std::in_place);
  auto value = arg_path(object, name);
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

// Strict: an int such as 1 is refused, and only a Python or NumPy bool passes.
std::optional<bool> arg_bool(PyObject* object, const char* name) noexcept {
  if (PyBool_Check(object)) return object == Py_True;
  if (is_numpy_bool(object)) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) {
      add_argument_note(name);
      return std::nullopt;
    }
    return truth == 1;
  }
  return type_error<bool>(object, name, "PyBool");
}

std::optional<std::uint64_t> arg_u64(PyObject* object, const char* name) noexcept {
  if (!PyLong_Check(object)) return type_error<std::uint64_t>(object, name, "PyInt");
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // The error marker equals the valid value 2^64 - 1, so only PyErr_Occurred tells them apart.
  // Negative numbers fail here with OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_argument_note(name);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint32_t> arg_u32(PyObject* object, const char* name) noexcept {
  auto value = arg_u64(object, name);
  if (!value) return std::nullopt;
  // 4294967295 still passes; 4294967296 raises.
  if (*value > 0xFFFFFFFFull) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_argument_note(name);
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::optional<std::uint32_t>> arg_opt_u32(PyObject* object, const char* name) noexcept {
  // An absent value converts successfully to "none" (spelled out: GCC misreads {} here).
  if (object == nullptr || object == Py_None) return std::optional<std::optional<std::uint32_t>>(std::in_place);
  auto value = arg_u32(object, name);
  if (!value) return std::nullopt;
  return std::optional<std::uint32_t>(*value);
}

// With an "O" format `*out` is a borrowed reference. An omitted optional argument leaves it
// untouched, so the caller must set it to nullptr beforehand, which the arg_opt_ converters read
// as absent.
bool one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name, PyObject** out) noexcept {
  const char* keywords[] = {name, nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), out) != 0;
}

std::optional<std::optional<float>> arg_opt_f32(PyObject* object, const char* name) noexcept {
  if (object == nullptr || object == Py_None) return std::optional<std::optional<float>>(std::in_place);
  double value = PyFloat_AsDouble(object);
  // -1.0 is also a legitimate value, hence the second test. Ints are accepted and become floats.
  if (value == -1.0 && PyErr_Occurred()) {
    add_argument_note(name);
    return std::nullopt;
  }
  return std::optional<float>(static_cast<float>(value));
}

}  // namespace zembrel::py
