// PyEngine.embed and PyEngine.embed_aligned: windows of paths handed to the engine's batch
// embedding, one slot kept per input path.
#include <optional>
#include <string>
#include <vector>

#include "zembrel/cpu/embed.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_engine_methods.h"
#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_ref.h"
#include "zembrel/python/py_results.h"
#include "zembrel/types/engine_config.h"

namespace zembrel::py {
namespace {

// Complete refuses a result with gaps; Aligned lets it through with the gaps in place.
enum class Mode { Complete, Aligned };

using EmbedOutcome = BatchOutcome<std::optional<EmbedResult>>;

// Interpreter lock held again.
PyObject* embed_result_list(EmbedOutcome outcome, Mode mode) {
  // Read first, since outcome is moved from further down.
  const std::size_t total = outcome.records.size();
  // With 3 of 10 files failed, Complete raises here and the 7 good results are dropped; Aligned
  // goes on to batch_result. An outcome that already carries an engine or Python error skips this
  // branch, so that error is the one reported.
  if (mode == Mode::Complete && !outcome.error && !outcome.python_error && outcome.failed > 0)
    return raise(exception_type(ExceptionType::EmbedPartialFailureError),
                 std::to_string(outcome.failed) + " of " + std::to_string(total) +
                     " files failed; use PyEngine.embed_aligned() to preserve input positions");
  return batch_result(
      std::move(outcome),
      [](EmbedResult result, const std::string& path) { return to_python(std::move(result), path); },
      ExceptionType::EmbedAllFailedError);
}

PyObject* run_embed(PyObject* self, PyObject* args, PyObject* kwargs, Mode mode) {
  static const char* keywords[] = {"paths", "model", "progress_callback", nullptr};
  // The part after the colon is the method name that Python puts into its argument errors, so each
  // public method reports its own.
  const char* format = mode == Mode::Complete ? "OO|O:embed" : "OO|O:embed_aligned";
  PyObject *paths_object = nullptr, *model_object = nullptr, *callback_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &paths_object, &model_object,
                                   &callback_object))
    return nullptr;
  auto paths = arg_paths(paths_object, "paths");
  if (!paths) return nullptr;
  auto model = arg_str(model_object, "model");
  if (!model) return nullptr;
  // Null stands for no callback further on; invoke_progress returns at once for it.
  PyObject* callback = callback_object == Py_None ? nullptr : callback_object;
  // Read once per call, with the interpreter lock held.
  const std::uint64_t window = embed_window();

  const Engine& engine = engine_of(self);
  // The record type is an optional, so a failed path can keep its slot as an empty value and
  // positions still match the input.
  EmbedOutcome outcome = run_batch<std::optional<EmbedResult>>(
      [&] { return engine.get_or_load_model(*model); },
      [&](const ModelHandle& handle) {
        return run_batch_windows<std::optional<EmbedResult>>(
            *paths, callback, window, [&](std::span<const std::string> window_paths) {
              // The inputs are a temporary that lasts only until embed_each returns, so what it
              // returns must not refer to them.
              return embed::embed_each(handle, path_inputs(window_paths));
            });
      });
  return embed_result_list(std::move(outcome), mode);
}

}  // namespace

PyObject* engine_embed(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_embed(self, args, kwargs, Mode::Complete);
}

PyObject* engine_embed_aligned(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_embed(self, args, kwargs, Mode::Aligned);
}

}  // namespace zembrel::py
