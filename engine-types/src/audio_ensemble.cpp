/*
 * Loads an audio ensemble manifest from a TOML file into an AudioEnsembleManifest. Each record is
 * described by a list of TomlField entries whose callbacks write straight into the record being
 * filled, and read_fields runs them in the order the keys stand in the file. Nested tables and
 * arrays of tables go through read_record and read_records, which call back into the key list of
 * the inner record. The first error at any depth ends the load and is returned unchanged. The
 * loader checks the kind of manifest before the typed read, and validates the finished record
 * last.
 */
#include "zembrel/types/audio_ensemble.h"

#include <array>

#include "audio_ensemble_rules.h"
#include "zembrel/types/manifest.h"
#include "zembrel/types/text_file.h"
#include "zembrel/types/toml_read.h"

namespace zembrel {
namespace {

// In these tables the position of a text is the value of its enumerator, because read_enum casts
// the matched index to the enum: "skip" is at index 1 and becomes the enumerator with value 1.
// Keep the order in step with the enum declarations.
constexpr std::array<std::string_view, 1> kCombineTexts = {"mean"};
constexpr std::array<std::string_view, 1> kMergeOpTexts = {"max"};
constexpr std::array<std::string_view, 2> kChannelSelectionTexts = {"average", "lower_spectrogram_energy"};
constexpr std::array<std::string_view, 2> kShortWindowTexts = {"stop", "skip"};

template <class T>
using ValueReader = Result<T> (*)(const TomlValue&);

// Describes a required key. The callback keeps a reference to `out`, so the record must stay alive
// and in place until read_fields has run.
template <class T>
TomlField field(std::string_view key, T& out, ValueReader<T> read) {
  return {key, true, [&out, read](const TomlValue& value) -> Result<void> {
            // Assigns to the captured target instead of declaring a variable; when the read fails,
            // the macro returns first and the target keeps its old value.
            ZEMBREL_ASSIGN(out, read(value));
            return Ok{};
          }};
}

// The callback runs only for a key that is present, so a missing key leaves the optional as it
// was, while a present key of the wrong type is still an error.
template <class T>
TomlField optional_field(std::string_view key, std::optional<T>& out, ValueReader<T> read) {
  return {key, false, [&out, read](const TomlValue& value) -> Result<void> {
            ZEMBREL_ASSIGN(out, read(value));
            return Ok{};
          }};
}

// A key that may be left out, its record keeping the default.
TomlField defaulted(TomlField field) {
  field.required = false;
  return field;
}

TomlField text(std::string_view key, std::string& out) { return field<std::string>(key, out, read_string); }
TomlField count(std::string_view key, std::uint64_t& out) { return field<std::uint64_t>(key, out, read_u64); }
TomlField real(std::string_view key, float& out) { return field<float>(key, out, read_f32); }
TomlField flag(std::string_view key, bool& out) { return field<bool>(key, out, read_bool); }

// Captures `names` by reference as well, so the table must outlive the field; the constants above
// have static storage.
template <class E, std::size_t N>
TomlField enumeration(std::string_view key, E& out, const std::array<std::string_view, N>& names) {
  return {key, true, [&out, &names](const TomlValue& value) -> Result<void> {
            ZEMBREL_ASSIGN(out, read_enum<E>(value, names));
            return Ok{};
          }};
}

// A record read by `read_record(table, out)` from a value that must be a table.
template <class Record>
using RecordReader = Result<void> (*)(const TomlTable&, Record&);

// Rejects a value that is not a table, with `expected` naming the record in the message, then lets
// `read` fill a fresh record. A half-filled record is dropped on error.
template <class Record>
Result<Record> read_record(const TomlValue& value, std::string_view expected, RecordReader<Record> read) {
  ZEMBREL_ASSIGN(TomlTable table, read_struct(value, expected));
  Record record;
  ZEMBREL_TRY(read(table, record));
  return record;
}

// Every element of an array must be a record of the same kind.
template <class Record>
Result<std::vector<Record>> read_records(const TomlValue& value, std::string_view expected,
                                         RecordReader<Record> read) {
  ZEMBREL_ASSIGN(std::vector<TomlValue> elements, read_array(value));
  std::vector<Record> records;
  records.reserve(elements.size());
  // Stops at the first bad element and returns no partial list; an empty array gives an empty
  // vector.
  for (const TomlValue& element : elements) {
    ZEMBREL_ASSIGN(Record record, read_record(element, expected, read));
    records.push_back(std::move(record));
  }
  return records;
}

// Every key here is required. sample_rate is read as 32 bits and the counts as 64, so a
// sample_rate of 4294967296 is refused as out of range. How the values fit together is not checked
// at this point.
Result<void> read_frontend_keys(const TomlTable& table, CachedSpectrogramConfig& out) {
  const TomlField fields[] = {
      field<std::uint32_t>("sample_rate", out.sample_rate, read_u32),
      count("n_fft", out.n_fft),
      count("win_length", out.win_length),
      count("hop_length", out.hop_length),
      count("filter_rows", out.filter_rows),
      count("filter_columns", out.filter_columns),
      count("chunk_samples", out.chunk_samples),
      count("chunk_columns", out.chunk_columns),
      real("window_duration_s", out.window_duration_s),
      count("window_columns", out.window_columns),
      count("min_coverage_columns", out.min_coverage_columns),
      real("audio_power", out.audio_power),
      enumeration("channel_selection", out.channel_selection, kChannelSelectionTexts),
      real("channel_check_seconds", out.channel_check_seconds),
      enumeration("short_window", out.short_window, kShortWindowTexts),
      text("window_file", out.window_file),
      text("window_sha256", out.window_sha256),
      text("filterbank_file", out.filterbank_file),
      text("filterbank_sha256", out.filterbank_sha256),
  };
  return read_fields(table, fields, TomlKeyOrder::File);
}

Result<CachedSpectrogramConfig> read_frontend(const TomlValue& value) {
  return read_record<CachedSpectrogramConfig>(value, "struct CachedSpectrogramConfig", read_frontend_keys);
}

// The keys that members and the auxiliary model share, naming a model file and its tensors.
template <class Model>
std::vector<TomlField> model_file_fields(Model& out) {
  return {text("id", out.id),
          text("file", out.file),
          text("sha256", out.sha256),
          count("size_bytes", out.size_bytes),
          text("input_name", out.input_name),
          text("output_name", out.output_name)};
}

Result<void> read_member_keys(const TomlTable& table, AudioEnsembleMember& out) {
  std::vector<TomlField> fields = model_file_fields(out);
  fields.push_back(real("offset_s", out.offset_s));
  fields.push_back(flag("lead_window", out.lead_window));
  return read_fields(table, fields, TomlKeyOrder::File);
}

Result<std::vector<AudioEnsembleMember>> read_members(const TomlValue& value) {
  return read_records<AudioEnsembleMember>(value, "struct AudioEnsembleMember", read_member_keys);
}

Result<void> read_merge_keys(const TomlTable& table, AuxiliaryMerge& out) {
  const TomlField fields[] = {text("from", out.from), text("to", out.to)};
  return read_fields(table, fields, TomlKeyOrder::File);
}

Result<std::vector<AuxiliaryMerge>> read_merges(const TomlValue& value) {
  return read_records<AuxiliaryMerge>(value, "struct AuxiliaryMerge", read_merge_keys);
}

// Joins the shared keys with the auxiliary model's own. Only "merge" may be left out, which keeps
// the record's default list.
Result<void> read_auxiliary_keys(const TomlTable& table, AudioEnsembleAuxiliary& out) {
  std::vector<TomlField> fields = model_file_fields(out);
  const TomlField own[] = {
      text("labels_file", out.labels_file),
      text("labels_sha256", out.labels_sha256),
      count("class_count", out.class_count),
      count("frames_per_window", out.frames_per_window),
      real("frame_rate_hz", out.frame_rate_hz),
      real("offset_s", out.offset_s),
      flag("lead_window", out.lead_window),
      enumeration("operation", out.operation, kMergeOpTexts),
      field<CachedSpectrogramConfig>("frontend", out.frontend, read_frontend),
      defaulted(field<std::vector<AuxiliaryMerge>>("merge", out.merge, read_merges)),
  };
  // The shared keys come first, and that decides which missing key is reported: if both "id" and
  // "labels_file" are absent, the error names "id".
  fields.insert(fields.end(), std::begin(own), std::end(own));
  return read_fields(table, fields, TomlKeyOrder::File);
}

Result<AudioEnsembleAuxiliary> read_auxiliary(const TomlValue& value) {
  return read_record<AudioEnsembleAuxiliary>(value, "struct AudioEnsembleAuxiliary", read_auxiliary_keys);
}

// The table holds one required key, a map from names to numbers that read_f32_map converts to
// floats.
Result<void> read_drift_keys(const TomlTable& table, AudioEnsembleDriftReference& out) {
  const TomlField fields[] = {field<DriftReference>("class_distribution", out.class_distribution, read_f32_map)};
  return read_fields(table, fields, TomlKeyOrder::File);
}

Result<AudioEnsembleDriftReference> read_drift_reference(const TomlValue& value) {
  return read_record<AudioEnsembleDriftReference>(value, "struct DriftReference", read_drift_keys);
}

// Adapts the shared table reader to the value-based signature that field() expects;
// read_provenance does the same.
Result<CatalogMetadata> read_catalog(const TomlValue& value) {
  ZEMBREL_ASSIGN(TomlTable table, read_table(value));
  return read_catalog_metadata(table);
}

Result<ProvenanceRecord> read_provenance(const TomlValue& value) {
  ZEMBREL_ASSIGN(TomlTable table, read_table(value));
  return read_provenance_record(table);
}

Result<void> read_header_keys(const TomlTable& table, AudioEnsembleManifest& out) {
  // Read into optionals first so that absence can be told from a given value. The callbacks refer
  // to these locals, which therefore must outlive the read_fields call below.
  std::optional<bool> is_default;
  std::optional<std::uint64_t> batch_size;
  const TomlField fields[] = {
      text("id", out.id),
      text("kind", out.kind),
      optional_field<std::string>("version", out.version, read_string),
      optional_field<std::string>("description", out.description, read_string),
      optional_field<bool>("default", is_default, read_bool),
      real("frame_rate_hz", out.frame_rate_hz),
      count("frames_per_window", out.frames_per_window),
      count("class_count", out.class_count),
      real("confidence_threshold", out.confidence_threshold),
      count("max_classes", out.max_classes),
      optional_field<std::uint64_t>("inference_batch_size", batch_size, read_u64),
      enumeration("combine", out.combine, kCombineTexts),
      text("labels_file", out.labels_file),
      text("labels_sha256", out.labels_sha256),
  };
  ZEMBREL_TRY(read_fields(table, fields, TomlKeyOrder::File));
  out.is_default = is_default.value_or(false);
  // 200 replaces only a missing key; an explicit 0 stays 0 here.
  out.inference_batch_size = batch_size.value_or(200);
  return Ok{};
}

// Only "ensemble" and "frontend" are required at the top level. Without "member" or "catalog" the
// manifest keeps its defaults for them, and the other absent tables stay nullopt.
Result<void> read_manifest_keys(const TomlTable& root, AudioEnsembleManifest& out) {
  const TomlField fields[] = {
      {"ensemble", true,
       [&out](const TomlValue& value) -> Result<void> {
         // The header keys live directly in the manifest, so this fills `out` itself instead of
         // building a separate record.
         ZEMBREL_ASSIGN(TomlTable table, read_struct(value, "struct RawAudioEnsembleHeader"));
         return read_header_keys(table, out);
       }},
      field<CachedSpectrogramConfig>("frontend", out.frontend, read_frontend),
      defaulted(field<std::vector<AudioEnsembleMember>>("member", out.members, read_members)),
      optional_field<AudioEnsembleAuxiliary>("auxiliary", out.auxiliary, read_auxiliary),
      optional_field<ProvenanceRecord>("provenance", out.provenance, read_provenance),
      optional_field<AudioEnsembleDriftReference>("drift_reference", out.drift_reference, read_drift_reference),
      defaulted(field<CatalogMetadata>("catalog", out.catalog, read_catalog)),
  };
  // A bad value in [frontend] is reported before one in [ensemble] if it stands first in the file;
  // a missing [ensemble] is reported only after all present keys have been read.
  return read_fields(root, fields, TomlKeyOrder::File);
}

}  // namespace

// Returns a manifest only after every step has passed. Strings are copied out of the tree during
// the read, so the result does not depend on `document`, which is destroyed on return.
Result<AudioEnsembleManifest> load_audio_ensemble_manifest(const std::filesystem::path& path) {
  // Tested before reading so that a missing file gives ManifestNotFound with its path rather than
  // the Io error of read_utf8_file.
  if (!path_has_metadata(path)) return Error::of(ErrorKind::ManifestNotFound, path.string());
  ZEMBREL_ASSIGN(std::string text, read_utf8_file(path));
  ZEMBREL_ASSIGN(TomlDocument document, parse_toml(text));
  const TomlTable root = document.root();
  // Another kind of manifest is told apart before any error of the typed read.
  if (root.has("model") || root.has("pipeline")) return Error::of(ErrorKind::ExpectedEnsembleManifest);
  AudioEnsembleManifest manifest;
  ZEMBREL_TRY(read_manifest_keys(root, manifest));
  // Must follow the typed read, since a key counts as read only once a reader has asked for it.
  // Standing before validation, it also runs for a manifest that validation then refuses.
  warn_unread_keys(document, path);
  ZEMBREL_TRY(validate_audio_ensemble(manifest));
  return manifest;
}

}  // namespace zembrel
