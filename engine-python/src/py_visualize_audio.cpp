/*
 * Renders a batch of audio results into PNG layers, returns them to Python as bytes and, if a
 * directory is given, writes them to disk too. The arguments are parsed into native values first,
 * then each item is copied into a request, rendered without the GIL, saved and converted. A failed
 * item is logged and counted, and the loop goes on, so one call reports every bad item. If
 * anything was counted, the call ends in an exception instead of the list. An interrupt or a
 * Python error stops the batch at once.
 */
#include "zembrel/python/py_visualize_audio.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "py_result_object.h"
#include "zembrel/cpu/visualize_audio.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_engine.h"
#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_functions_output.h"
#include "zembrel/types/interrupt.h"
#include "zembrel/types/log.h"

namespace zembrel::py {
namespace {

void warn(std::string message) { ZEMBREL_WARN(kPythonTarget, log_message(std::move(message))); }

// What the item's AudioResult carries; nullopt after logging when it is no AudioResult.
std::optional<AudioVisualizationItem> audio_item(const PathItem& item) {
  // The pointer refers to data inside item.result, so it is only good while the item lives. The
  // request below is built from it as a separate value.
  const auto* data = data_if<AudioResultData>(item.result.get(), ResultClass::AudioResult);
  if (data == nullptr) {
    warn("audio visualization failed for " + item.path + ": expected AudioResult");
    return std::nullopt;
  }
  // Copying the segments and strings can run out of memory. Catching that here costs one item and
  // lets the rest of the batch go on.
  try {
    return AudioVisualizationItem{item.path,         data->model_id,  data->record.segments,
                                  data->record.duration_s, data->window_s, data->stride_s};
  } catch (const std::bad_alloc&) {
    warn("audio visualization failed for " + item.path + ": out of memory");
    return std::nullopt;
  }
}

// Writes every layer of one item; false when any write failed (the item counts once).
bool save_layers(Destination& out, const std::string& path, const std::vector<EncodedLayer>& layers) {
  const viz::OutputLocation location = viz::output_location(viz::visualization_relative_path(path, out.prefix));
  const std::string directory = dir_text(out.dir_text, location.dirs);
  // One flag covers all layers. Three failed writes still give a single false, and the caller adds
  // one to its count.
  bool saved = true;
  for (const EncodedLayer& layer : layers) {
    // The stem comes from the item's path relative to the batch prefix. With stem "clip" and a
    // layer named "x" the file is clip_x.png.
    const std::string name = location.stem + "_" + std::string(layer.name) + ".png";
    // Two inputs that map to one file: the second would silently replace the first's layer.
    if (auto first = out.claims.claim(location.dirs, name, path)) {
      warn("failed to save audio visualization layer for " + path + ": " +
           (std::filesystem::path(directory) / name).string() + " was already written for " + *first);
      saved = false;
      continue;
    }
    // Directories are made only after the name has been claimed, so a colliding layer creates
    // nothing on disk.
    if (auto made = out.dir.create_dirs(location.dirs); !made) {
      warn("failed to create dir " + directory + ": " + made.error().message());
      saved = false;
      continue;
    }
    if (auto written = out.dir.write_file(location.dirs, name, layer.png); !written) {
      warn("failed to save audio visualization layer for " + path + ": " + written.error().message());
      saved = false;
    }
  }
  return saved;
}

PyObject* layer_list(const std::vector<EncodedLayer>& layers) {
  // The list starts with empty slots, and the loop must fill each one before the list is handed
  // out. An early return is fine, as a partly filled list can still be freed.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(layers.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& png = layers[i].png;
    PyObject* bytes =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(png.data()), static_cast<Py_ssize_t>(png.size()));
    if (bytes == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to bytes, so there is nothing to release here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), bytes);
  }
  return list.release();
}

struct Arguments {
  // Borrowed from the call's arguments, which keep the engine alive until the call returns.
  PyObject* engine = nullptr;
  std::vector<PathItem> items;
  std::optional<std::string> output_dir;
  AudioVisualizationOpts opts;
};

std::optional<Arguments> parse_arguments(PyObject* args, PyObject* kwargs) {
  // The order must match both the format string and the list of output pointers. Names after the
  // "|" are optional and keep the defaults set below.
  static const char* keywords[] = {"engine", "items", "output_dir", "smooth", "show_windows", "show_ranges", nullptr};
  PyObject *engine = nullptr, *items_object = nullptr, *dir_object = Py_None;
  PyObject *smooth_object = Py_False, *windows_object = Py_False, *ranges_object = Py_True;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:visualize_audio", const_cast<char**>(keywords), &engine,
                                   &items_object, &dir_object, &smooth_object, &windows_object, &ranges_object))
    return std::nullopt;
  // This check has to come before the caller passes the object to engine_of.
  if (!is_engine(engine)) {
    PyErr_SetString(PyExc_TypeError, "argument 'engine': expected PyEngine");
    add_argument_note("engine");
    return std::nullopt;
  }
  auto items = arg_path_items(items_object, "items");
  if (!items) return std::nullopt;
  auto output_dir = arg_opt_path(dir_object, "output_dir");
  // Two optionals are nested here. An empty outer one means the conversion failed, while an empty
  // inner one means that output_dir was None.
  if (!output_dir) return std::nullopt;
  auto smooth = arg_bool(smooth_object, "smooth");
  // Tests whether the conversion worked, not the flag itself: smooth=False gives a filled optional
  // and passes.
  if (!smooth) return std::nullopt;
  auto show_windows = arg_bool(windows_object, "show_windows");
  if (!show_windows) return std::nullopt;
  auto show_ranges = arg_bool(ranges_object, "show_ranges");
  if (!show_ranges) return std::nullopt;
  // The three flags are matched by position to the members of AudioVisualizationOpts.
  return Arguments{engine, std::move(*items), std::move(*output_dir), {*smooth, *show_windows, *show_ranges}};
}

}  // namespace

// The defaults in the signature text repeat those in parse_arguments, so the two must be changed
// together.
const char kVisualizeAudioDoc[] =
    "visualize_audio(engine, items, output_dir=None, smooth=False, show_windows=False, show_ranges=True)\n--\n\n"
    "Render audio detection visualization layers for a batch.\n\n"
    "Works like visualize() for AudioResult items, but needs an initialised engine: each result's audio "
    "preprocessing settings are recovered from its model_id. Each AudioResult carries the window and stride "
    "actually used in its detection.\n\nitems is a sequence of (path, AudioResult) with path a str or "
    "os.PathLike; output_dir=None writes nothing. Returns list[list[bytes]]: per item, its PNG layers.";

PyObject* module_visualize_audio(PyObject*, PyObject* args, PyObject* kwargs) {
  std::optional<Arguments> parsed = parse_arguments(args, kwargs);
  if (!parsed) return nullptr;
  const Engine& engine = engine_of(parsed->engine);
  std::optional<Destination> out;
  if (parsed->output_dir) {
    // Set up once for the batch and before any rendering. A bad directory then fails early, and
    // all items share one set of claims, which is how collisions between items are found.
    out = destination(*parsed->output_dir, parsed->items);
    if (!out) return nullptr;
  }
  PyRef pictures = PyRef::steal(PyList_New(0));
  if (!pictures) return nullptr;
  std::size_t failures = 0;
  for (const PathItem& item : parsed->items) {
    // Lets a pending Ctrl-C raise between items, even when each render is short.
    if (PyErr_CheckSignals() < 0) return nullptr;
    std::optional<AudioVisualizationItem> request = audio_item(item);
    if (!request) {
      ++failures;
      continue;
    }
    // The GIL is dropped only inside this lambda and is held again before the result is examined.
    // Code in here must not touch Python objects, which is why it works on the native request and
    // not on item.
    Result<std::vector<EncodedLayer>> layers = [&] {
      GilRelease unlocked;
      const interrupt::Scope interruptible;
      return render_audio_visualization(engine, *request, parsed->opts);
    }();
    // Must be tested before the general error case, which would count an interrupt as one more
    // failed item and carry on.
    if (!layers && layers.error().kind() == ErrorKind::Interrupted) return to_pyerr(std::move(layers).error());
    if (!layers) {
      warn("audio visualization failed for " + item.path + ": " + layers.error().message());
      ++failures;
      continue;
    }
    // A failed write is counted, but the layers are still converted and appended.
    if (out && !save_layers(*out, item.path, *layers)) ++failures;
    PyRef list = PyRef::steal(layer_list(*layers));
    if (!list || PyList_Append(pictures.get(), list.get()) < 0) return nullptr;
  }
  // Any failure discards the pictures, though files already written stay on disk. Two bad items
  // out of five give "2 of 5 audio visualization(s) failed". A returned list therefore has one
  // entry per item, in input order.
  if (failures > 0) {
    return raise_engine_error(std::to_string(failures) + " of " + std::to_string(parsed->items.size()) +
                              " audio visualization(s) failed");
  }
  return pictures.release();
}

}  // namespace zembrel::py
