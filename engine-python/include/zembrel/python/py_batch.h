// The batch loop shared by the PyEngine inference methods, and the progress step.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_interrupt.h"
#include "zembrel/python/py_ref.h"
#include "zembrel/types/interrupt.h"
#include "zembrel/types/log.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel::py {

inline constexpr std::string_view kPythonTarget = "zembrel_engine::python";

// Calls `callback(index, total, filename)` under the interpreter lock (taken
// here, from any thread). False when it raised; the exception stays pending.
bool invoke_progress(PyObject* callback, std::size_t index, std::size_t total, const std::string& filename) noexcept;

// One file-path input per path text, exactly as given.
std::vector<ImageInput> path_inputs(std::span<const std::string> paths);

// What a batch ended with: the records (or, for a windowed batch, one slot per path), an engine
// error, or a pending Python exception.
template <class Slot>
struct BatchOutcome {
  std::vector<Slot> records;
  // The input path of each slot, in step with `records`.
  std::vector<std::string> sources;
  std::size_t failed = 0;
  // The lookup's error, or "All files failed processing." when `all_failed`, noted with the
  // first file that failed.
  std::optional<Error> error;
  bool all_failed = false;
  bool python_error = false;
};

namespace batch_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Logs "skipping {path}: {message}".
void log_skipped(const std::string& path, const Error& error);
// Logs the count of failed files, if any; the all-failed error, noted with `first_failure`, when
// every file of a non-empty batch failed.
std::optional<Error> finish(std::size_t failed, std::size_t total, const std::optional<std::string>& first_failure);

}  // namespace batch_detail

// Runs `per_window(paths)` over consecutive windows of up to `window` paths, with the interpreter
// lock released; it returns one Result<Record> per path of its window. Each failure is logged and
// counted; progress is reported for every path of a window after the whole window. A Slot of
// std::optional<Record> keeps one slot per path (empty where it failed); a Slot of Record leaves
// failed paths out. When every path failed, nothing is kept.
template <class Slot, class PerWindow>
BatchOutcome<Slot> run_batch_windows(const std::vector<std::string>& paths, PyObject* callback, std::uint64_t window,
                                     PerWindow&& per_window) {
  BatchOutcome<Slot> outcome;
  outcome.records.reserve(paths.size());
  outcome.sources.reserve(paths.size());
  const std::size_t total = paths.size();
  // "{path}: {message}" of the first file that failed.
  std::optional<std::string> first_failure;
  auto drop_records = [&] {
    outcome.records.clear();
    outcome.sources.clear();
  };
  // Ctrl-C ends the whole call, never only a file.
  auto interrupted = [&](Error error) {
    drop_records();
    outcome.error = std::move(error);
    return std::move(outcome);
  };
  for (std::size_t begin = 0; begin < total;) {
    if (auto go_on = interrupt::check(); !go_on) return interrupted(std::move(go_on).error());
    // Capped at the paths that remain, so a huge window cannot overflow its end.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(window, total - begin));
    auto results = per_window(std::span<const std::string>(paths).subspan(begin, count));
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& path = paths[begin + i];
      if (results[i]) {
        outcome.records.emplace_back(std::move(*results[i]));
        outcome.sources.push_back(path);
        continue;
      }
      if (results[i].error().kind() == ErrorKind::Interrupted) return interrupted(std::move(results[i]).error());
      batch_detail::log_skipped(path, results[i].error());
      if (!first_failure) first_failure = path + ": " + results[i].error().message();
      ++outcome.failed;
      if constexpr (batch_detail::is_optional<Slot>::value) {
        outcome.records.emplace_back(std::nullopt);
        outcome.sources.push_back(path);
      }
    }
    for (std::size_t i = begin; i < begin + count; ++i) {
      if (!invoke_progress(callback, i, total, paths[i])) {
        drop_records();
        outcome.python_error = true;
        return outcome;
      }
    }
    begin += count;
  }
  outcome.error = batch_detail::finish(outcome.failed, total, first_failure);
  if (outcome.error) {
    drop_records();
    outcome.all_failed = true;
  }
  return outcome;
}

// Runs `per_file(path)` over every path, in order, with the interpreter lock released:
// failures are logged and left out, progress reported after every file. An engine batch's
// next() fits here: it hands the records on in input order while it prepares the next files.
template <class Record, class PerFile>
BatchOutcome<Record> run_batch_loop(const std::vector<std::string>& paths, PyObject* callback, PerFile&& per_file) {
  return run_batch_windows<Record>(paths, callback, 1, [&](std::span<const std::string> one) {
    std::vector<Result<Record>> results;
    results.push_back(per_file(one.front()));
    return results;
  });
}

// A whole batch with the interpreter lock released: `lookup()` (a Result, typically the model's
// handle) once, then `loop(looked_up)`, which runs one of the loops above. A lookup error fails
// the call before any file.
template <class Slot, class Lookup, class Loop>
BatchOutcome<Slot> run_batch(Lookup&& lookup, Loop&& loop) {
  GilRelease unlocked;
  const interrupt::Scope interruptible;
  auto found = lookup();
  if (!found) {
    BatchOutcome<Slot> failed;
    failed.error = std::move(found).error();
    return failed;
  }
  return loop(*found);
}

// Builds the Python list from the outcome (interpreter lock held), each object by
// `to_python_one(record, its input path)`, None for an empty slot; nullptr with the error set.
// The all-failed error is raised as `all_failed_as`.
template <class Slot, class ToPython>
PyObject* batch_result(BatchOutcome<Slot> outcome, ToPython&& to_python_one,
                       ExceptionType all_failed_as = ExceptionType::ZembrelEngineError) {
  if (outcome.python_error) {
    drop_pending_interrupt();
    return nullptr;
  }
  // Ctrl-C wins over whatever the batch ended with.
  if (raise_pending_interrupt()) return nullptr;
  if (outcome.error) {
    if (outcome.all_failed) {
      raise(exception_type(all_failed_as), outcome.error->message());
      if (const auto& note = outcome.error->note()) add_note(*note);
      return nullptr;
    }
    return to_pyerr(std::move(*outcome.error));
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(outcome.records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < outcome.records.size(); ++i) {
    PyObject* item = nullptr;
    if constexpr (batch_detail::is_optional<Slot>::value) {
      item = outcome.records[i] ? to_python_one(std::move(*outcome.records[i]), outcome.sources[i])
                                : Py_NewRef(Py_None);
    } else {
      item = to_python_one(std::move(outcome.records[i]), outcome.sources[i]);
    }
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace zembrel::py
