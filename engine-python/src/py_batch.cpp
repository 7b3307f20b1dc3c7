/*
 * Holds the parts of a batch run that do not depend on the result type: the progress call, turning
 * paths into inputs, and the log lines and final error for failed files.
 */
#include "zembrel/python/py_batch.h"

namespace zembrel::py {

// False means a Python error is set, by the callback or by the file name's conversion. The
// callback's return value is ignored, and without a callback the interpreter lock is not taken.
bool invoke_progress(PyObject* callback, std::size_t index, std::size_t total, const std::string& filename) noexcept {
  if (callback == nullptr) return true;
  GilAcquire gil;
  PyRef name = text(filename);
  if (!name) return false;
  PyRef result = PyRef::steal(PyObject_CallFunction(callback, "nnO", static_cast<Py_ssize_t>(index),
                                                    static_cast<Py_ssize_t>(total), name.get()));
  return static_cast<bool>(result);
}

std::vector<ImageInput> path_inputs(std::span<const std::string> paths) {
  std::vector<ImageInput> inputs;
  inputs.reserve(paths.size());
  for (const std::string& path : paths) inputs.push_back(ImageInput{ImageInput::Path{path}});
  return inputs;
}

namespace batch_detail {

void log_skipped(const std::string& path, const Error& error) {
  ZEMBREL_WARN(kPythonTarget, log_message("skipping " + path + ": " + error.message()));
}

// One failure in three files logs a summary and gives no error; three in three gives the error. An
// empty batch has failed 0 and returns before the comparison with total.
std::optional<Error> finish(std::size_t failed, std::size_t total, const std::optional<std::string>& first_failure) {
  if (failed == 0) return std::nullopt;
  ZEMBREL_WARN(kPythonTarget, log_message(std::to_string(failed) + " file(s) skipped due to errors"));
  if (failed != total) return std::nullopt;
  Error error = Error::of(ErrorKind::Other, "All files failed processing.");
  return first_failure ? std::move(error).with_note("first failure: " + *first_failure) : std::move(error);
}

}  // namespace batch_detail

}  // namespace zembrel::py
