/*
 * Loads a model manifest from TOML by running a fixed list of steps over one Load object. The
 * first steps read and parse the file and copy it into raw structs, the middle ones check these
 * and store typed results, and the last moves the remaining raw values into the ModelManifest.
 * Steps rely on what earlier ones stored, so their order matters for correctness as well as for
 * which error is reported. The first failure ends the load, and no partial manifest is returned.
 */
#include "zembrel/types/manifest.h"

#include <array>
#include <utility>

#include "zembrel/types/log.h"
#include "zembrel/types/text.h"
#include "zembrel/types/text_file.h"
#include "zembrel/types/toml_read.h"

namespace zembrel {
namespace {

// [model] as read, with its catalog keys.
struct RawModel {
  std::string id;
  std::string format;
  std::string file;
  std::optional<std::string> file_fp16;
  // Kept optional here; assemble turns a missing key into false.
  std::optional<bool> is_default;
  std::optional<std::string> subtype;
  std::optional<std::string> onnx_sha256;
  std::optional<std::uint64_t> onnx_size_bytes;
  std::optional<std::string> version;
  std::optional<std::string> description;
  RawCatalog catalog;
};

// The whole document as read.
struct RawModelToml {
  RawModel model;
  RawPreprocessing preprocessing;
  RawInference inference;
  RawPostprocessing postprocessing;
  std::optional<RawLabels> labels;
  std::optional<RawProvenance> provenance;
  std::optional<RawDriftReference> drift_reference;
  std::optional<RawEmbedding> embedding;
  std::optional<RawCrop> crop;
};

// Only id, format and file are required. Their values are not judged yet: an empty id is read
// without complaint and refused later by check_id_and_file.
Result<RawModel> read_raw_model(const TomlTable& table) {
  RawModel raw;
  ZEMBREL_ASSIGN(raw.id, req_string(table, "id"));
  ZEMBREL_ASSIGN(raw.format, req_string(table, "format"));
  ZEMBREL_ASSIGN(raw.file, req_string(table, "file"));
  ZEMBREL_ASSIGN(raw.file_fp16, opt_string(table, "file_fp16"));
  ZEMBREL_ASSIGN(raw.is_default, opt_bool(table, "default"));
  ZEMBREL_ASSIGN(raw.subtype, opt_string(table, "subtype"));
  ZEMBREL_ASSIGN(raw.onnx_sha256, opt_string(table, "onnx_sha256"));
  ZEMBREL_ASSIGN(raw.onnx_size_bytes, opt_u64(table, "onnx_size_bytes"));
  ZEMBREL_ASSIGN(raw.version, opt_string(table, "version"));
  ZEMBREL_ASSIGN(raw.description, opt_string(table, "description"));
  ZEMBREL_ASSIGN(raw.catalog, read_raw_catalog(table));
  return raw;
}

// The first four tables must exist. The remaining readers receive the root itself and give
// optional results, so those parts may be left out.
Result<RawModelToml> read_raw_document(const TomlTable& root) {
  RawModelToml raw;
  ZEMBREL_ASSIGN(TomlTable model, req_table(root, "model"));
  ZEMBREL_ASSIGN(raw.model, read_raw_model(model));
  ZEMBREL_ASSIGN(TomlTable preprocessing, req_table(root, "preprocessing"));
  ZEMBREL_ASSIGN(raw.preprocessing, read_raw_preprocessing(preprocessing));
  ZEMBREL_ASSIGN(TomlTable inference, req_table(root, "inference"));
  ZEMBREL_ASSIGN(raw.inference, read_raw_inference(inference));
  ZEMBREL_ASSIGN(TomlTable postprocessing, req_table(root, "postprocessing"));
  ZEMBREL_ASSIGN(raw.postprocessing, read_raw_postprocessing(postprocessing));
  ZEMBREL_ASSIGN(raw.labels, read_raw_labels(root));
  ZEMBREL_ASSIGN(raw.provenance, read_raw_provenance(root));
  ZEMBREL_ASSIGN(raw.drift_reference, read_raw_drift_reference(root));
  ZEMBREL_ASSIGN(raw.embedding, read_raw_embedding(root));
  ZEMBREL_ASSIGN(raw.crop, read_raw_crop(root));
  return raw;
}

// Everything one load carries from step to step.
struct Load {
  explicit Load(const std::filesystem::path& manifest_path) : path(manifest_path) {}

  // A reference, so the path given to the constructor must outlive the Load. load_manifest ensures
  // this by keeping both within one call.
  const std::filesystem::path& path;
  std::string text;
  // Empty until refuse_pipeline_document has parsed the text, and still empty if the parse failed.
  std::optional<TomlDocument> document;
  // Carries a syntax error from refuse_pipeline_document to read_typed_document.
  std::optional<Error> parse_error;
  RawModelToml raw;
  // Filled by check_preprocessing and used by many later steps, until assemble moves the method
  // out.
  ValidatedPreprocessing preprocessing;
  ModelManifest manifest;
};

using Step = Result<void> (*)(Load&);

Result<void> read_file(Load& load) {
  // Tells a missing manifest apart from one that exists but cannot be read.
  if (!path_has_metadata(load.path)) return Error::of(ErrorKind::ManifestNotFound, load.path.string());
  ZEMBREL_ASSIGN(load.text, read_utf8_file(load.path));
  return Ok{};
}

// The untyped look: a pipeline manifest is told apart before any typed rule runs.
Result<void> refuse_pipeline_document(Load& load) {
  Result<TomlDocument> parsed = parse_toml(load.text);
  if (!parsed) {
    // The step still succeeds; the next one returns the stored error.
    load.parse_error = std::move(parsed).error();
    return Ok{};
  }
  load.document = std::move(parsed).value();
  // Checked before the typed read, so a pipeline manifest without [model] gives this error and not
  // one about a missing table.
  if (load.document->root().has("pipeline")) return Error::of(ErrorKind::ExpectedModelManifest);
  return Ok{};
}

Result<void> read_typed_document(Load& load) {
  // Stopping here is what allows the following steps to dereference load.document without a test.
  if (load.parse_error) return std::move(*load.parse_error);
  ZEMBREL_ASSIGN(load.raw, read_raw_document(load.document->root()));
  return Ok{};
}

Result<void> warn_legacy_trt(Load& load) {
  warn_on_legacy_trt_contradiction(load.document->root());
  return Ok{};
}

// Has to follow read_typed_document, since before the typed reads the known keys would count as
// unread too. It only warns and cannot fail the load.
Result<void> warn_unknown_keys(Load& load) {
  warn_unread_keys(*load.document, load.path);
  return Ok{};
}

Result<void> check_format(Load& load) {
  const std::string& format = load.raw.model.format;
  // Compared exactly, so "ONNX" is refused. Later steps can count on one of these two values.
  if (format != "onnx" && format != "tflite") return Error::of(ErrorKind::UnsupportedModelFormat, format);
  load.manifest.format = format;
  return Ok{};
}

Result<void> check_id_and_file(Load& load) {
  if (load.raw.model.id.empty()) return invalid_manifest("model id must not be empty");
  if (load.raw.model.file.empty()) return invalid_manifest("model file must not be empty");
  return Ok{};
}

// The raw format is passed along because the preprocessing rules depend on it. The result supplies
// the method that the strategy and pairing checks need.
Result<void> check_preprocessing(Load& load) {
  ZEMBREL_ASSIGN(load.preprocessing, validate_preprocessing(load.raw.preprocessing, load.raw.model.format));
  return Ok{};
}

Result<void> check_strategy(Load& load) {
  ZEMBREL_ASSIGN(load.manifest.strategy, validate_strategy(load.raw.inference, load.preprocessing.method));
  return Ok{};
}

Result<void> check_precision(Load& load) {
  // Validation is told only whether an fp16 file is named; its path is checked in the next step.
  ZEMBREL_ASSIGN(load.manifest.precision, validate_precision(load.raw.inference, load.raw.model.format,
                                                             load.raw.model.file_fp16.has_value()));
  return Ok{};
}

Result<void> check_fp16_path(Load& load) {
  if (load.raw.model.file_fp16) ZEMBREL_TRY(reject_unsafe_path(*load.raw.model.file_fp16, "fp16 model file"));
  return Ok{};
}

Result<void> check_trt(Load& load) { return validate_trt_config(load.raw.inference.trt); }

Result<void> check_postprocessing(Load& load) {
  // Takes the batch size from [inference], so this rule spans two tables.
  ZEMBREL_ASSIGN(load.manifest.postprocess,
                 validate_postprocess_method(load.raw.postprocessing, load.raw.inference.batch_size));
  return Ok{};
}

Result<void> check_audio_pairing(Load& load) {
  return validate_audio_pairing(load.preprocessing.method, load.manifest.postprocess);
}

Result<void> check_tf_event_peaks(Load& load) {
  // Gathers results of earlier steps together with the raw TRT table, which is still in place
  // because only assemble moves it.
  const TfEventPeaksContext context{load.manifest.strategy, load.manifest.precision, load.raw.inference.trt,
                                    load.raw.labels.has_value()};
  return validate_tf_event_peaks(load.preprocessing.method, load.manifest.postprocess, context);
}

Result<void> check_multi_label(Load& load) {
  return validate_multi_label(load.preprocessing.method, load.manifest.postprocess, load.manifest.strategy);
}

Result<void> check_label_format(Load& load) {
  // Without [labels] the manifest keeps its default label_format.
  if (load.raw.labels) {
    ZEMBREL_ASSIGN(load.manifest.label_format, parse_label_format(load.raw.labels->format));
  }
  return Ok{};
}

Result<void> check_labels_present(Load& load) {
  // Asks whether the manifest has a [labels] table. The label file itself is not opened during the
  // load.
  return check_labels_required(load.preprocessing.method.is_image(), load.manifest.postprocess.name(),
                               load.raw.labels.has_value());
}

Result<void> check_tiled_geometry(Load& load) {
  // Needs the strategy, input size and postprocess method, so it must come after the three steps
  // that set them.
  return validate_tiled_geometry(load.manifest.strategy, load.preprocessing.input_size,
                                 load.manifest.postprocess.kind() == PostprocessKind::HeatmapPeaks);
}

Result<void> check_image_pairing(Load& load) {
  return validate_image_pairing(load.preprocessing.method, load.manifest.postprocess);
}

Result<void> check_image_encoder(Load& load) {
  const auto* embedding = load.manifest.postprocess.get_if<PostprocessMethod::Embedding>();
  // The encoder rules concern image models with embedding output. For others the step succeeds and
  // leaves the embedding fields of the manifest at their defaults.
  if (!embedding || !load.preprocessing.method.is_image()) return Ok{};
  // Reduces the earlier results to four yes-or-no facts, among them whether a hash is declared.
  // The hash is not compared with a file here.
  const ImageEncoderFacts facts{load.preprocessing.normalization == Normalization::None,
                                load.preprocessing.layout == Layout::Nhwc, load.raw.model.onnx_sha256.has_value(),
                                embedding->normalize};
  ZEMBREL_ASSIGN(EmbeddingSettings settings, validate_image_encoder(load.raw.embedding, facts));
  load.manifest.embedding_version = std::move(settings.version);
  load.manifest.embedding_dim = settings.dim;
  load.manifest.embedding_metric = settings.metric;
  return Ok{};
}

// The emptiness of this path was already ruled out by check_id_and_file, as reject_unsafe_path
// lets an empty string through.
Result<void> check_model_path(Load& load) { return reject_unsafe_path(load.raw.model.file, "model file"); }

Result<void> check_labels_path(Load& load) {
  if (load.raw.labels) ZEMBREL_TRY(reject_unsafe_path(load.raw.labels->file, "label file"));
  return Ok{};
}

Result<void> check_subtype(Load& load) {
  const std::optional<std::string>& subtype = load.raw.model.subtype;
  // A missing subtype means the same as "standard". The result must be set before check_crop,
  // which derives the model type from it.
  if (!subtype || *subtype == "standard") load.manifest.subtype = ModelSubtype::Standard;
  else if (*subtype == "overhead") load.manifest.subtype = ModelSubtype::Overhead;
  else
    return invalid_manifest(
        Error::render("Unknown model subtype: '{}' (expected 'standard' or 'overhead')", {*subtype}));
  return Ok{};
}

Result<void> check_provenance(Load& load) {
  if (load.raw.provenance) {
    ZEMBREL_ASSIGN(load.manifest.provenance, build_provenance_record(*load.raw.provenance));
  }
  return Ok{};
}

Result<void> check_catalog(Load& load) {
  ZEMBREL_ASSIGN(load.manifest.catalog, build_catalog_metadata(load.raw.model.catalog));
  // Only the class distribution is taken over. The move leaves the raw value spent, so no later
  // step may read it.
  if (load.raw.drift_reference) load.manifest.drift_reference = std::move(load.raw.drift_reference->class_distribution);
  return Ok{};
}

Result<void> check_interpolation(Load& load) {
  ZEMBREL_ASSIGN(load.manifest.interpolation, validate_interpolation(load.raw.preprocessing));
  return Ok{};
}

Result<void> check_crop(Load& load) {
  // The model type is not stored in the manifest; it is derived here from method, postprocess and
  // subtype to choose the crop rules.
  const ModelType type =
      derive_model_type(load.preprocessing.method, load.manifest.postprocess, load.manifest.subtype);
  ZEMBREL_ASSIGN(load.manifest.crop, validate_crop(load.raw.crop, type, load.raw.model.id));
  return Ok{};
}

Result<void> check_resize_crop(Load& load) {
  // Looks at the raw and the validated preprocessing together, so it has to run before assemble
  // moves the method away.
  ZEMBREL_ASSIGN(load.manifest.resize_crop, validate_resize_crop(load.raw.preprocessing, load.preprocessing));
  return Ok{};
}

// Must stay the last step. It moves strings, the method and the TRT table out of the raw data, and
// earlier checks such as check_crop and check_tf_event_peaks still read those. It performs no
// checks of its own.
Result<void> assemble(Load& load) {
  ModelManifest& out = load.manifest;
  RawModel& model = load.raw.model;
  out.id = std::move(model.id);
  out.file = std::move(model.file);
  out.file_fp16 = std::move(model.file_fp16);
  out.onnx_sha256 = std::move(model.onnx_sha256);
  out.onnx_size_bytes = model.onnx_size_bytes;
  out.version = std::move(model.version);
  out.description = std::move(model.description);
  out.is_default = model.is_default.value_or(false);
  out.preprocess = std::move(load.preprocessing.method);
  out.input_size = load.preprocessing.input_size;
  out.layout = load.preprocessing.layout;
  out.normalization = load.preprocessing.normalization;
  out.channel_order = load.preprocessing.channel_order;
  out.pad_value = load.preprocessing.pad_value;
  out.trt = std::move(load.raw.inference.trt);
  out.confidence_threshold = load.raw.postprocessing.confidence_threshold;
  // Without [labels] the manifest's labels_file is left untouched.
  if (load.raw.labels) out.labels_file = std::move(load.raw.labels->file);
  return Ok{};
}

// The one order of every rule of every table; the first failing step decides the error.
constexpr std::array<Step, 30> kSteps = {
    read_file, refuse_pipeline_document, read_typed_document, warn_legacy_trt, warn_unknown_keys, check_format,
    check_id_and_file, check_preprocessing, check_strategy, check_precision, check_fp16_path, check_trt,
    check_postprocessing, check_audio_pairing, check_tf_event_peaks, check_multi_label, check_label_format,
    check_labels_present, check_tiled_geometry, check_image_pairing, check_image_encoder, check_model_path,
    check_labels_path, check_subtype, check_provenance, check_catalog, check_interpolation, check_crop,
    check_resize_crop, assemble,
};

}  // namespace

std::string_view model_subtype_text(ModelSubtype subtype) noexcept {
  // Any value other than Overhead reads as "standard".
  return subtype == ModelSubtype::Overhead ? "overhead" : "standard";
}

Result<ModelManifest> load_manifest(const std::filesystem::path& path) {
  Load load(path);
  // The array's size is written out as 30. Dropping a step without lowering it would leave a null
  // pointer at the end, and this loop would call it.
  for (Step step : kSteps) ZEMBREL_TRY(step(load));
  // The explicit move is needed because a member of a local object is not moved automatically on
  // return.
  return std::move(load.manifest);
}

// Judges the text alone and does not touch the file system, so links are not followed and the file
// need not exist. The label names the offending field in the message. An empty path passes.
Result<void> reject_unsafe_path(std::string_view path, std::string_view label) {
  // A leading backslash counts as absolute on every platform, so a manifest gets the same answer
  // everywhere.
  if (!path.empty() && (path.front() == '/' || path.front() == '\\'))
    return Error::of(ErrorKind::PathTraversal,
                     Error::render("{}: absolute path not allowed: '{}'", {label, path}));
  // Refuses ".." as a path component wherever it stands, so "a/../b" fails even though it would
  // stay inside the directory.
  if (has_path_component(path, ".."))
    return Error::of(ErrorKind::PathTraversal,
                     Error::render("{}: parent directory traversal not allowed: '{}'", {label, path}));
  // The operating system would cut a name short at a NUL; no control character names a file we ship.
  if (has_control_character(path))
    return Error::of(ErrorKind::PathTraversal,
                     Error::render("{}: control character not allowed: {}", {label, debug_quote(path)}));
  return Ok{};
}

void warn_unread_keys(const TomlDocument& document, const std::filesystem::path& path) {
  const std::vector<std::string> keys = document.unread_keys();
  if (keys.empty()) return;
  std::string text = "ignoring unknown manifest keys: ";
  // Joins the keys with commas, so two unknown keys give "a, b" in a single warning instead of one
  // record each.
  for (std::size_t i = 0; i < keys.size(); ++i) text += (i > 0 ? ", " : "") + keys[i];
  ZEMBREL_WARN("zembrel_engine_types::manifest", log_message(std::move(text)), log_field("path", path.string()));
}

// A missing value is fine and stays missing; only a value that is present but blank is an error.
// Accepted text is returned as it was, without trimming.
Result<std::optional<std::string>> validate_opt_nonblank(const std::optional<std::string>& value,
                                                         std::string_view label, DetailErrorKind failure_kind) {
  if (value && is_blank(*value))
    return Error::of(failure_kind, std::string(label) + " must not be empty or whitespace");
  return value;
}

}  // namespace zembrel
