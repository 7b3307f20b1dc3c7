// The batch loop shared by the PyEngine inference methods, and the progress step.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_ref.h"
#include "zembrel/types/log.h"
#include "zembrel/types/result.h"

namespace zembrel::py {

inline constexpr std::string_view kPythonTarget = "zembrel_engine::python";

// Calls `callback(index, total, filename)` under the interpreter lock (taken
// here, from any thread). False when it raised; the exception stays pending.
bool invoke_progress(PyObject* callback, std::size_t index, std::size_t total, const std::string& filename) noexcept;

// What a batch ended with: the records, an engine error, or a pending Python exception.
template <class Record>
struct BatchOutcome {
  std::vector<Record> records;
  std::optional<Error> error;
  bool python_error = false;
};

// Runs `per_file(path)` over every path with the interpreter lock released:
// failures are logged and left out, progress reported after every file.
template <class Record, class PerFile>
BatchOutcome<Record> run_batch_loop(const std::vector<std::string>& paths, PyObject* callback, PerFile&& per_file) {
  BatchOutcome<Record> outcome;
  outcome.records.reserve(paths.size());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Result<Record> record = per_file(paths[i]);
    if (record) {
      outcome.records.push_back(std::move(*record));
    } else {
      ZEMBREL_WARN(kPythonTarget, log_message("skipping " + paths[i] + ": " + record.error().message()));
      ++failed;
    }
    if (!invoke_progress(callback, i, paths.size(), paths[i])) {
      outcome.records.clear();
      outcome.python_error = true;
      return outcome;
    }
  }
  if (failed > 0) ZEMBREL_WARN(kPythonTarget, log_message(std::to_string(failed) + " file(s) skipped due to errors"));
  if (failed > 0 && failed == paths.size()) {
    outcome.records.clear();
    outcome.error = Error::of(ErrorKind::Other, "All files failed processing.");
  }
  return outcome;
}

// Builds the Python list from the outcome (interpreter lock held); nullptr with the error set.
template <class Record, class ToPython>
PyObject* batch_result(BatchOutcome<Record> outcome, ToPython&& to_python_one) noexcept {
  if (outcome.python_error) return nullptr;
  if (outcome.error) return to_pyerr(std::move(*outcome.error));
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(outcome.records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < outcome.records.size(); ++i) {
    PyObject* item = to_python_one(std::move(outcome.records[i]));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace zembrel::py
