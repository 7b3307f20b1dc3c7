// summarize, visualize and export_results: results a caller holds turned into statistics,
// annotated pictures and export text, without an engine.
#include "zembrel/python/py_functions_output.h"

#include <filesystem>
#include <string_view>
#include <utility>

#include "py_result_object.h"
#include "zembrel/core/export.h"
#include "zembrel/core/output_files.h"
#include "zembrel/core/stats.h"
#include "zembrel/core/viz_image.h"
#include "zembrel/core/viz_paths.h"
#include "zembrel/python/py_batch.h"
#include "zembrel/python/py_errors.h"
#include "zembrel/python/py_visualize_audio.h"
#include "zembrel/types/log.h"
#include "zembrel/types/text_file.h"

namespace zembrel::py {
namespace {

// For problems with a single picture: the cause is logged when it happens, because the exception
// raised at the end of the batch carries only a count.
void warn(std::string message) { ZEMBREL_WARN(kPythonTarget, log_message(std::move(message))); }

// Calls `take(item)` for each element of a sequence (a str refused with `refusal`); false
// with the error set and the argument note added.
template <class Take>
bool for_each_element(PyObject* object, const char* name, const char* refusal, Take&& take) noexcept {
  // A str passes PySequence_Check and would be walked character by character, so it is refused
  // before that test.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, refusal);
    add_argument_note(name);
    return false;
  }
  // PySequence_Size runs the object's own __len__, which may raise; that exception is kept and
  // gets the argument note.
  const Py_ssize_t count = PySequence_Size(object);
  if (count < 0) {
    add_argument_note(name);
    return false;
  }
  // The function is noexcept, so an allocation failure inside take would otherwise end the
  // process; here it becomes MemoryError. Other C++ exceptions are not caught, so take must not
  // throw them.
  try {
    // The length is read once. If the sequence shrinks while its items are converted,
    // PySequence_GetItem fails and the call reports that error. An empty sequence returns true
    // without calling take.
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(object, i));
      // When take returns false it must have set a Python error, since only the note is added
      // here.
      if (!item || !take(item.get())) {
        add_argument_note(name);
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// ---- summarize ----

std::optional<std::vector<DetectResult>> arg_detect_results(PyObject* object, const char* name) noexcept {
  // Copies the records into native values, so that the statistics can later be computed without
  // the interpreter lock. If an element fails, the records gathered so far are discarded.
  std::vector<DetectResult> results;
  const bool ok = for_each_element(object, name, "expected a sequence of DetectResult", [&](PyObject* item) {
    auto record = detect_result_from_python(item);
    if (!record) return false;
    results.push_back(std::move(*record));
    return true;
  });
  if (!ok) return std::nullopt;
  return results;
}

// Takes ownership of value, whether or not the insertion works, so a freshly created object can be
// passed inline. A null value returns false and leaves the exception of the call that produced it.
bool put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// Returns a new reference, which per_category_dict takes over with PyRef::steal. If a value cannot
// be created or inserted, the partial dict is freed and null is returned.
PyObject* category_dict(const CategoryStats& stats) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !put(dict.get(), "count", py_u64(stats.count)) ||
      !put(dict.get(), "confidence_mean", py_float(stats.confidence_mean)) ||
      !put(dict.get(), "confidence_min", py_float(stats.confidence_min)) ||
      !put(dict.get(), "confidence_max", py_float(stats.confidence_max)))
    return nullptr;
  return dict.release();
}

PyObject* per_category_dict(const DetectionSummary& summary) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [label, stats] : summary.per_category) {
    PyRef key = text(label);
    PyRef value = PyRef::steal(category_dict(stats));
    // PyDict_SetItem does not steal references, so key and value are released by their PyRefs at
    // the end of the pass.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* summary_dict(const DetectionSummary& summary) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The operands run from left to right and stop at the first failure, so the nested per_category
  // dict is built only when the scalar entries are in place.
  const bool ok = put(d, "total_images", py_u64(summary.total_images)) &&
                  put(d, "images_with_detections", py_u64(summary.images_with_detections)) &&
                  put(d, "empty_images", py_u64(summary.empty_images)) &&
                  put(d, "total_detections", py_u64(summary.total_detections)) &&
                  put(d, "confidence_min", py_float(summary.confidence_min)) &&
                  put(d, "confidence_max", py_float(summary.confidence_max)) &&
                  put(d, "confidence_mean", py_float(summary.confidence_mean)) &&
                  put(d, "per_category", per_category_dict(summary));
  return ok ? dict.release() : nullptr;
}

PyObject* module_summarize(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* results_object = nullptr;
  if (!one_argument(args, kwargs, "O:summarize", "results", &results_object)) return nullptr;
  auto results = arg_detect_results(results_object, "results");
  if (!results) return nullptr;
  // The native copy of the results is all that is read here, so other Python threads can run
  // meanwhile. The lock is back when the lambda returns, before summary_dict creates objects.
  const DetectionSummary summary = [&] {
    GilRelease unlocked;
    return summarize_detections(*results);
  }();
  return summary_dict(summary);
}

// ---- visualize ----

struct Drawing {
  // Holds native data only, so the renderer can use it while the interpreter lock is released.
  std::vector<viz::BboxAnnotation> annotations;
  ModelType model_type = ModelType::Detector;
};

// What to draw for one result; nullopt with the error set for a type that has no picture.
std::optional<Drawing> drawing_of(PyObject* result) {
  if (is_result(result, ResultClass::DetectResult)) {
    auto record = detect_result_from_python(result);
    if (!record) return std::nullopt;
    // A result for which detector_model_type_of gives no value is drawn as a plain detector
    // result.
    return Drawing{viz::detections_to_annotations(*record), detector_model_type_of(result).value_or(ModelType::Detector)};
  }
  if (is_result(result, ResultClass::ClassifyResult)) {
    auto record = classify_result_from_python(result);
    if (!record) return std::nullopt;
    // A classification result has no detector type to look up, so the model type is fixed.
    return Drawing{viz::classifications_to_annotations(*record), ModelType::Detector};
  }
  if (is_result(result, ResultClass::PipelineResult)) {
    auto record = pipeline_result_from_python(result);
    if (!record) return std::nullopt;
    return Drawing{viz::pipeline_to_annotations(*record), detector_model_type_of(result).value_or(ModelType::Detector)};
  }
  // Audio results get a message naming the function to use instead; other unsupported objects get
  // the general one. Both are engine errors, not TypeError.
  if (is_result(result, ResultClass::AudioResult)) {
    raise_engine_error("visualize() does not support AudioResult \u2014 use visualize_audio() for audio");
  } else {
    raise_engine_error("visualize() expects DetectResult, ClassifyResult, or PipelineResult");
  }
  return std::nullopt;
}

}  // namespace

// Joins the directory names with "/" under the output directory: "out" with {"a", "b"} first
// builds "a/b" and then "out/a/b". With no names, joining an empty path gives "out/" with a
// trailing separator.
std::string dir_text(const std::string& output_dir, const std::vector<std::string>& dirs) {
  std::filesystem::path dir(output_dir);
  std::string below;
  for (const std::string& name : dirs) below += below.empty() ? name : "/" + name;
  return (dir / below).string();
}

namespace {

// Writes one picture below the output directory; false when that counts as a failure.
bool save_picture(Destination& out, const std::string& path, const viz::EncodedPicture& picture) {
  // The output name comes from the input's path relative to the batch's common prefix, so inputs
  // with the same file name in different folders can be kept apart. A stem "cat" and an extension
  // "png" would give "cat_viz.png".
  const viz::OutputLocation location = viz::output_location(viz::visualization_relative_path(path, out.prefix));
  const std::string name = location.stem + "_viz." + std::string(viz::picture_extension(picture.format));
  // Used only in the warnings below; the real writes go through out.dir with the separate
  // directory names.
  const std::string directory = dir_text(out.dir_text, location.dirs);
  // Two inputs that map to one file: the second would silently replace the first's picture.
  if (auto first = out.claims.claim(location.dirs, name, path)) {
    warn("failed to save visualization for " + path + ": " + (std::filesystem::path(directory) / name).string() +
         " was already written for " + *first);
    return false;
  }
  // A failure here is only logged. The write below is still attempted, and its result decides
  // whether the picture counts as failed.
  if (auto made = out.dir.create_dirs(location.dirs); !made) {
    warn("failed to create dir " + directory + ": " + made.error().message());
  }
  if (auto written = out.dir.write_file(location.dirs, name, picture.bytes); !written) {
    warn("failed to save visualization for " + path + ": " + written.error().message());
    return false;
  }
  return true;
}

}  // namespace

// Creates the output directory before a picture is rendered, so an unusable directory fails the
// call early. Returns nullopt with an exception set in that case.
std::optional<Destination> destination(const std::string& output_dir, const std::vector<PathItem>& items) {
  auto created = OutputDir::create(output_dir);
  if (!created) {
    raise_engine_error("cannot create output directory '" + output_dir + "': " + created.error().message());
    return std::nullopt;
  }
  // The prefix is computed over the whole batch, so adding or removing one input can change where
  // the other pictures are placed.
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (const PathItem& item : items) paths.push_back(item.path);
  // The claims start empty and live as long as this Destination, so name collisions are detected
  // within one call, not between calls.
  return Destination{std::move(*created), output_dir, viz::longest_common_prefix(paths), {}};
}

namespace {

PyObject* module_visualize(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"items", "output_dir", "show_labels", nullptr};
  PyObject *items_object = nullptr, *dir_object = Py_None, *labels_object = Py_False;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:visualize", const_cast<char**>(keywords), &items_object,
                                   &dir_object, &labels_object))
    return nullptr;
  auto items = arg_path_items(items_object, "items");
  if (!items) return nullptr;
  auto output_dir = arg_opt_path(dir_object, "output_dir");
  if (!output_dir) return nullptr;
  auto show_labels = arg_bool(labels_object, "show_labels");
  if (!show_labels) return nullptr;
  std::optional<Destination> out;
  // The outer optional was checked above; an empty inner one means no directory was given, and out
  // stays empty so that nothing is written.
  if (*output_dir) {
    out = destination(**output_dir, *items);
    if (!out) return nullptr;
  }
  PyRef pictures = PyRef::steal(PyList_New(0));
  if (!pictures) return nullptr;
  // Rendering and saving failures are counted while the loop goes on. An unsupported result type,
  // a pending signal or a failed Python allocation ends the call at once instead.
  std::size_t failures = 0;
  for (const PathItem& item : *items) {
    // Between pictures the lock is held: Ctrl-C is looked for here.
    if (PyErr_CheckSignals() < 0) return nullptr;
    // Reads the Python result into native annotations, which must happen before the lock is
    // released for drawing.
    std::optional<Drawing> drawing = drawing_of(item.result.get());
    if (!drawing) return nullptr;
    viz::RenderOpts opts;
    opts.show_labels = *show_labels;
    opts.model_type = drawing->model_type;
    // The lock is released for one picture at a time and is held again when the lambda returns, so
    // the next pass can check signals and read the next result.
    Result<viz::EncodedPicture> picture = [&] {
      GilRelease unlocked;
      return viz::annotate_image_file(item.path, drawing->annotations, opts);
    }();
    if (!picture) {
      warn("visualization failed for " + item.path + ": " + picture.error().message());
      ++failures;
      // Skips the save step, so one item adds at most one to the failure count.
      continue;
    }
    if (out && !save_picture(*out, item.path, *picture)) ++failures;
    const auto& bytes = picture->bytes;
    PyRef encoded = PyRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
    // PyList_Append takes its own reference, so encoded can release its one at the end of the
    // pass.
    if (!encoded || PyList_Append(pictures.get(), encoded.get()) < 0) return nullptr;
  }
  // Any failure discards the list, including the pictures that were rendered. Two failures among
  // five items give "2 of 5 visualization(s) failed"; the details are in the log.
  if (failures > 0) {
    return raise_engine_error(std::to_string(failures) + " of " + std::to_string(items->size()) +
                              " visualization(s) failed");
  }
  return pictures.release();
}

// ---- export_results ----

enum class ExportFormat : std::uint8_t { Kolvane, Coco, Csv };

// The match is exact and case-sensitive, so "CSV" gives nullopt and the caller raises.
std::optional<ExportFormat> export_format(std::string_view name) {
  if (name == "kolvane") return ExportFormat::Kolvane;
  if (name == "coco") return ExportFormat::Coco;
  if (name == "csv") return ExportFormat::Csv;
  return std::nullopt;
}

// One entry per item, in order; nullopt with the error set at the first item that is
// neither a DetectResult nor a PipelineResult.
std::optional<std::vector<ExportEntry>> export_entries(const std::vector<PathItem>& items) {
  std::vector<ExportEntry> entries;
  entries.reserve(items.size());
  for (const PathItem& item : items) {
    PyObject* result = item.result.get();
    if (is_result(result, ResultClass::DetectResult)) {
      auto record = detect_result_from_python(result);
      if (!record) return std::nullopt;
      // The path is copied because items is const, while the converted record is a local and can
      // be moved.
      entries.push_back(ExportEntry{item.path, std::move(*record)});
    } else if (is_result(result, ResultClass::PipelineResult)) {
      auto record = pipeline_result_from_python(result);
      if (!record) return std::nullopt;
      // The conversion to detection entries takes a list, so a list of one is built for each item.
      // Taking front() relies on one input pair giving at least one entry.
      std::vector<std::pair<std::string, PipelineResult>> pair;
      pair.emplace_back(item.path, std::move(*record));
      entries.push_back(std::move(pipeline_results_to_detect_entries(pair).front()));
    } else {
      raise_engine_error(
          "export() supports DetectResult and PipelineResult only \u2014 AudioResult and ClassifyResult are not "
          "exportable");
      return std::nullopt;
    }
  }
  return entries;
}

// Carries the failures out of the unlocked section as plain data, because a Python exception can
// be set only with the interpreter lock held. write_error is filled only when the text is valid
// and an output path was given.
struct ExportOutcome {
  std::string text;
  bool valid_utf8 = true;
  std::optional<Error> write_error;
};

// Native work, without the interpreter lock: the text, then the file when it is valid.
ExportOutcome write_export(const std::vector<ExportEntry>& entries, ExportFormat format, const std::string& model_id,
                           const std::optional<std::string>& output) {
  ExportOutcome outcome;
  switch (format) {
    case ExportFormat::Kolvane: to_kolvane(entries, model_id, outcome.text); break;
    case ExportFormat::Coco: to_coco(entries, outcome.text); break;
    case ExportFormat::Csv: to_csv(entries, outcome.text); break;
  }
  // Checked before the file is touched, so text that is not valid UTF-8 never replaces an existing
  // export.
  outcome.valid_utf8 = is_valid_utf8(outcome.text);
  if (outcome.valid_utf8 && output) {
    if (auto written = replace_file(*output, outcome.text); !written) outcome.write_error = std::move(written).error();
  }
  return outcome;
}

// The text of the pending exception, which is cleared.
std::string take_error_text() {
  // PyErr_Fetch clears the pending exception and hands over its references, so the three pointers
  // must be owned and released here.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched value may be null or not yet an exception instance; normalizing makes it one, so
  // that PyObject_Str gives the usual message.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_traceback = PyRef::steal(traceback);
  PyRef text_object = PyRef::steal(owned_value ? PyObject_Str(owned_value.get()) : nullptr);
  std::optional<std::string> message = text_object ? utf8_of(text_object.get()) : std::nullopt;
  // Turning the exception into text can itself fail and leave a new error. It is dropped so that
  // the caller can raise its own, and the fixed text below stands in for the message.
  PyErr_Clear();
  return message.value_or("invalid UTF-8");
}

// Runs with the interpreter lock held and turns the outcome into a str or an exception. Invalid
// text is reported first, then a failed write, so the string is returned only when both steps
// succeeded.
PyObject* export_text(const ExportOutcome& outcome, const std::optional<std::string>& output) {
  PyRef decoded = PyRef::steal(
      PyUnicode_DecodeUTF8(outcome.text.data(), static_cast<Py_ssize_t>(outcome.text.size()), "strict"));
  // Either check can reject the text. If only the native one did, no Python exception is pending
  // and the fixed reason is used; otherwise the decoder's message is taken, which also clears it.
  if (!decoded || !outcome.valid_utf8) {
    std::string reason = decoded ? "invalid UTF-8" : take_error_text();
    return raise_engine_error("export produced invalid UTF-8: " + reason);
  }
  if (outcome.write_error) {
    // Dereferencing output is valid here because write_export sets write_error only after it has
    // seen an output path.
    return raise_engine_error("failed to write export to '" + *output + "': " + outcome.write_error->message());
  }
  return decoded.release();
}

PyObject* module_export_results(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"items", "format", "output", "model_id", nullptr};
  PyObject *items_object = nullptr, *format_object = nullptr, *output_object = Py_None, *model_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:export_results", const_cast<char**>(keywords),
                                   &items_object, &format_object, &output_object, &model_object))
    return nullptr;
  auto items = arg_path_items(items_object, "items");
  if (!items) return nullptr;
  auto format_text = arg_str(format_object, "format");
  if (!format_text) return nullptr;
  auto output = arg_opt_path(output_object, "output");
  if (!output) return nullptr;
  auto model_id = arg_opt_str(model_object, "model_id");
  if (!model_id) return nullptr;
  // Tested after the argument types, so a format that is not a str fails in arg_str, while an
  // unknown name is reported as an engine error.
  const std::optional<ExportFormat> format = export_format(*format_text);
  if (!format) {
    return raise_engine_error("unsupported export format '" + *format_text +
                              "' \u2014 expected 'kolvane', 'coco', or 'csv'");
  }
  auto entries = export_entries(*items);
  if (!entries) return nullptr;
  // Only a missing model_id is refused; an empty string passes. The check comes after the items
  // are converted, so an unsupported result type is reported first.
  if (*format == ExportFormat::Kolvane && !*model_id) {
    return raise_engine_error("model_id is required for kolvane format");
  }
  // Formatting and writing use native copies only, so the lock can be released for both. The
  // fallback to an empty model_id affects no output: kolvane has required one above, and the other
  // two formats do not receive it.
  const ExportOutcome outcome = [&] {
    GilRelease unlocked;
    return write_export(*entries, *format, model_id->value_or(""), *output);
  }();
  return export_text(outcome, *output);
}

// Static because function objects keep pointers into it, and handed out through output_functions
// as a span without a terminating entry. A change to a function's keywords or defaults has to be
// repeated in the signature at the start of its docstring.
PyMethodDef kOutputFunctions[] = {
    {"summarize", entry_point<module_summarize>(), METH_VARARGS | METH_KEYWORDS,
     "summarize(results)\n--\n\nSummarize detection results. No engine initialization required.\n\nresults is "
     "a sequence of DetectResult or PipelineResult. Returns dict: total_images, images_with_detections, "
     "empty_images, total_detections, confidence_min, confidence_max, confidence_mean, per_category."},
    {"visualize", entry_point<module_visualize>(), METH_VARARGS | METH_KEYWORDS,
     "visualize(items, output_dir=None, show_labels=False)\n--\n\nRender bounding box visualizations. No engine "
     "initialization required.\n\nEvery item is processed before the function raises: the failures are counted "
     "and reported together after the last item.\n\nWith output_dir, pictures already written stay on disk when "
     "the call raises; a caller that needs all or nothing omits output_dir and writes the returned bytes itself, "
     "or cleans the directory after a raise.\n\nitems is a sequence of (path, result) with path a str or "
     "os.PathLike; output_dir=None writes nothing. Returns list[bytes], one encoded picture per item."},
    {"visualize_audio", entry_point<module_visualize_audio>(), METH_VARARGS | METH_KEYWORDS, kVisualizeAudioDoc},
    {"export_results", entry_point<module_export_results>(), METH_VARARGS | METH_KEYWORDS,
     "export_results(items, format, output=None, model_id=None)\n--\n\nExport detection/pipeline results to "
     "kolvane, coco, or csv. No engine initialization required.\n\nitems is a sequence of (path, result) with "
     "path a str or os.PathLike; output=None writes no file; model_id=None takes each result's own. Returns "
     "str, the exported text."},
};

}  // namespace

// The span refers to the static table itself, not a copy, so it stays valid for the life of the
// process.
std::span<PyMethodDef> output_functions() noexcept { return kOutputFunctions; }

std::optional<std::vector<PathItem>> arg_path_items(PyObject* object, const char* name) noexcept {
  // Collects the path and result pairs shared by visualize and export_results. The lambda sets the
  // Python error before it returns false, and for_each_element then adds the note naming the
  // argument.
  std::vector<PathItem> items;
  const bool ok = for_each_element(object, name, "expected a sequence of (str, result) tuples", [&](PyObject* item) {
    // A list of two elements is refused as well: only tuples and their subclasses are accepted.
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of (str, result) tuples", name);
      return false;
    }
    const Py_ssize_t size = PyTuple_Size(item);
    // A tuple of the wrong length raises ValueError, whereas an element of the wrong type raises
    // TypeError.
    if (size != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
      return false;
    }
    PyObject* path_object = PyTuple_GetItem(item, 0);
    // The attribute is looked up on the type, as Python does for special methods, so an __fspath__
    // set on one instance does not count. The comparison with 1 also treats a failed lookup as
    // absent.
    if (!PyUnicode_Check(path_object) &&
        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(path_object)), "__fspath__") != 1) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of (str, result) tuples", name);
      return false;
    }
    auto path = arg_path(path_object, name);
    if (!path) return false;
    // PyTuple_GetItem returns a borrowed reference, so borrow is used here instead of steal. The
    // PathItem holds its own reference, because the tuple may be gone before the result is read.
    items.push_back(PathItem{std::move(*path), PyRef::borrow(PyTuple_GetItem(item, 1))});
    return true;
  });
  if (!ok) return std::nullopt;
  return items;
}

std::optional<std::optional<std::string>> arg_opt_str(PyObject* object, const char* name) noexcept {
  // Builds a filled outer optional with an empty inner one, meaning "not given". Returning nullopt
  // here would signal failure to callers, who would then return null without an exception set.
  if (object == nullptr || object == Py_None) return std::optional<std::optional<std::string>>(std::in_place);
  auto value = arg_str(object, name);
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

}  // namespace zembrel::py
