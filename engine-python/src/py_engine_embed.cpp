// PyEngine.embed and PyEngine.embed_aligned: windows of paths handed to the engine's batch
// embedding, a failed window retried path by path, one slot kept per input path.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zembrel/cpu/embed.h"
#include "zembrel/types/engine_config.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_ref.h"
#include "zembrel/python/py_results.h"

namespace zembrel::py {
namespace {

enum class Mode { Complete, Aligned };

struct EmbedOutcome {
  // One per input path: the record, or empty where the path failed.
  std::vector<std::optional<EmbedResult>> slots;
  std::size_t failed = 0;
  std::optional<Error> error;
  bool all_failed = false;
  bool python_error = false;
};

// Runs with the interpreter lock released.
EmbedOutcome run_windows(const Engine& engine, const std::string& model, const std::vector<std::string>& paths,
                         PyObject* callback, std::uint64_t window) {
  EmbedOutcome outcome;
  auto handle = engine.get_or_load_model(model);
  if (!handle) {
    outcome.error = std::move(handle).error();
    return outcome;
  }
  const std::size_t total = paths.size();
  outcome.slots.reserve(total);
  for (std::size_t begin = 0; begin < total;) {
    // Capped at the paths that remain, so a huge window cannot overflow its end.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(window, total - begin));
    std::vector<ImageInput> inputs;
    inputs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) inputs.push_back(ImageInput{ImageInput::Path{paths[begin + i]}});

    std::vector<Result<EmbedResult>> results;
    results.reserve(count);
    auto batch = embed::embed_batch(*handle, inputs);
    if (batch && batch->size() == count) {
      for (EmbedResult& result : *batch) results.emplace_back(std::move(result));
    } else {
      if (batch)
        ZEMBREL_WARN(kPythonTarget, log_message("embed_batch returned an unaligned result count; retrying per input"),
                     log_field("expected", count), log_field("returned", batch->size()));
      // One bad image costs only its own result.
      for (const ImageInput& input : inputs) results.push_back(embed::embed(*handle, input));
    }

    for (std::size_t i = 0; i < count; ++i) {
      if (results[i]) {
        outcome.slots.emplace_back(std::move(*results[i]));
      } else {
        ZEMBREL_WARN(kPythonTarget, log_message("skipping " + paths[begin + i] + ": " + results[i].error().message()));
        outcome.slots.emplace_back(std::nullopt);
        ++outcome.failed;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!invoke_progress(callback, begin + i, total, paths[begin + i])) {
        outcome.slots.clear();
        outcome.python_error = true;
        return outcome;
      }
    }
    begin += count;
  }
  if (outcome.failed > 0)
    ZEMBREL_WARN(kPythonTarget, log_message(std::to_string(outcome.failed) + " file(s) skipped due to errors"));
  if (outcome.failed > 0 && outcome.failed == total) {
    outcome.slots.clear();
    outcome.all_failed = true;
  }
  return outcome;
}

// Interpreter lock held again.
PyObject* embed_result_list(EmbedOutcome outcome, Mode mode) noexcept {
  if (outcome.python_error) return nullptr;
  if (outcome.error) return to_pyerr(std::move(*outcome.error));
  if (outcome.all_failed) return raise(exception_type(ExceptionType::EmbedAllFailedError), "All files failed processing.");
  const std::size_t total = outcome.slots.size();
  if (mode == Mode::Complete && outcome.failed > 0)
    return raise(exception_type(ExceptionType::EmbedPartialFailureError),
                 std::to_string(outcome.failed) + " of " + std::to_string(total) +
                     " files failed; use PyEngine.embed_aligned() to preserve input positions");
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(total)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < total; ++i) {
    PyObject* item = nullptr;
    if (outcome.slots[i]) {
      item = to_python(std::move(*outcome.slots[i]));
      if (item == nullptr) return nullptr;
    } else {
      item = Py_NewRef(Py_None);
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* run_embed(PyObject* self, PyObject* args, PyObject* kwargs, Mode mode) noexcept {
  static const char* keywords[] = {"paths", "model", "progress_callback", nullptr};
  const char* format = mode == Mode::Complete ? "OO|O:embed" : "OO|O:embed_aligned";
  PyObject *paths_object = nullptr, *model_object = nullptr, *callback_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &paths_object, &model_object,
                                   &callback_object))
    return nullptr;
  auto paths = arg_paths(paths_object, "paths");
  if (!paths) return nullptr;
  auto model = arg_str(model_object, "model");
  if (!model) return nullptr;
  PyObject* callback = callback_object == Py_None ? nullptr : callback_object;
  // Read once per call, with the interpreter lock held.
  const std::uint64_t window = embed_window();

  EmbedOutcome outcome = [&] {
    GilRelease unlocked;
    return run_windows(engine_of(self), *model, *paths, callback, window);
  }();
  return embed_result_list(std::move(outcome), mode);
}

}  // namespace

PyObject* engine_embed(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return run_embed(self, args, kwargs, Mode::Complete);
}

PyObject* engine_embed_aligned(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return run_embed(self, args, kwargs, Mode::Aligned);
}

}  // namespace zembrel::py
