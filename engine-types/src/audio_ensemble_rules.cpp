/*
 * Checks a manifest that has already been read and reports the first rule it breaks.
 * validate_audio_ensemble drives the order: header, frontend, the relation between frame count and
 * window length, the members, the auxiliary model when there is one, and last the catalog family
 * names. Later steps lean on earlier ones, since the frame relation and the auxiliary rate
 * comparison work on numbers that the header and frontend steps have proven finite and positive.
 * The checks look at the manifest's values alone and keep no state between calls.
 */
#include "audio_ensemble_rules.h"

#include <cmath>
#include <set>

#include "zembrel/types/text.h"

namespace zembrel {
namespace {

// The 32-bit floats nearest 1e-4 and 1e-6.
constexpr float kFrameRelationTolerance = 1e-4f;
// An absolute tolerance in hertz. When both rates are 16 or more, neighbouring floats lie at least
// 1.9e-6 apart, so only equal rates pass; between 8 and 16 they may differ by one float step.
constexpr float kFrameRateTolerance = 1e-6f;

// The error kind of each rule here except the unsafe path, which reports PathTraversal instead.
Error invalid(std::string_view text) { return Error::of(ErrorKind::InvalidAudioEnsembleManifest, text); }

std::string in_quotes(std::string_view text) {
  std::string out(1, '\'');
  out += text;
  out += '\'';
  return out;
}

// Comparing NaN with 0 gives false and infinity is greater than 0, so the isfinite test is what
// refuses infinity.
bool finite_positive(float value) { return std::isfinite(value) && value > 0.0f; }
// Zero passes, negative zero included, because -0.0 < 0.0 is false.
bool finite_non_negative(float value) { return std::isfinite(value) && !(value < 0.0f); }

// Judges the text of the path without touching the file system. A blank path is a plain manifest
// error and is tested first; an absolute path, a backslash, a control character or a ".."
// component is a PathTraversal error.
Result<void> validate_relative_file(std::string_view path, std::string_view label) {
  if (is_blank(path)) return invalid(std::string(label) + " must not be empty");
  // A NUL would cut the name short at the operating system, so control characters are refused too.
  const bool unsafe = path.starts_with('/') || path.find('\\') != std::string_view::npos ||
                      has_control_character(path) || has_path_component(path, "..");
  if (unsafe) return Error::of(ErrorKind::PathTraversal, std::string(label) + ": " + in_quotes(path));
  return Ok{};
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 64 hexadecimal characters spell the 32 bytes of a SHA-256 digest. Upper and lower case both pass
// and the text is not normalised, so code that compares digests has to allow for either case.
Result<void> validate_sha256(std::string_view digest, std::string_view label) {
  bool ok = digest.size() == 64;
  for (char c : digest) ok = ok && is_hex_digit(c);
  if (!ok) return invalid(std::string(label) + " must be exactly 64 hexadecimal characters");
  return Ok{};
}

// frames_per_window against frame_rate_hz × window_duration_s, all in single precision.
bool frame_relation_holds(float frame_rate_hz, float window_duration_s, std::uint64_t frames_per_window) {
  // At 50 Hz and 5 s the product is 250, so a count of 250 passes and 249 misses by 1. From 1024
  // up, neighbouring floats are more than 1e-4 apart, so there the product must round to exactly
  // the count.
  const float product = frame_rate_hz * window_duration_s;
  const float difference = std::fabs(product - static_cast<float>(frames_per_window));
  // A product that overflows to infinity gives an infinite difference and fails here.
  return difference <= kFrameRelationTolerance;
}

// The order matters where one bound uses another: n_fft is checked before win_length,
// filter_columns and chunk_samples are measured against it.
Result<void> validate_frontend_numbers(const CachedSpectrogramConfig& c, const std::string& label) {
  if (c.sample_rate == 0) return invalid(label + ".sample_rate must be greater than 0");
  if (c.n_fft < 2) return invalid(label + ".n_fft must be at least 2");
  if (c.win_length == 0 || c.win_length > c.n_fft) return invalid(label + ".win_length must be in 1..=n_fft");
  if (c.hop_length == 0) return invalid(label + ".hop_length must be greater than 0");
  // A real transform of n_fft points has n_fft / 2 + 1 distinct bins, and the filterbank needs one
  // column for each: 512 points give 257 columns.
  if (c.filter_rows == 0 || c.filter_columns != c.n_fft / 2 + 1)
    return invalid(label + ".filter_columns must equal n_fft / 2 + 1 and filter_rows must be positive");
  // A chunk shorter than n_fft could not fill even one transform.
  if (c.chunk_samples < c.n_fft || c.chunk_columns == 0)
    return invalid(label + ".chunk_samples must be >= n_fft and chunk_columns must be positive");
  if (!finite_positive(c.window_duration_s)) return invalid(label + ".window_duration_s must be finite and positive");
  if (c.window_columns == 0 || c.min_coverage_columns == 0 || c.min_coverage_columns > c.window_columns)
    return invalid(label + ".window_columns must be positive and min_coverage_columns must be in 1..=window_columns");
  if (!finite_positive(c.audio_power)) return invalid(label + ".audio_power must be finite and positive");
  if (!finite_positive(c.channel_check_seconds))
    return invalid(label + ".channel_check_seconds must be finite and positive");
  // With the positive check above, this leaves 1 as the smallest accepted value; 0.5 is refused.
  // Infinity equals its own trunc, so it has to be refused before this line.
  if (c.channel_check_seconds != std::trunc(c.channel_check_seconds))
    return invalid(label + ".channel_check_seconds must be a whole number of seconds");
  return Ok{};
}

// Serves both the primary and the auxiliary frontend; the label puts the right table name in front
// of each field in the message.
Result<void> validate_frontend(const CachedSpectrogramConfig& config, const std::string& label) {
  ZEMBREL_TRY(validate_frontend_numbers(config, label));
  ZEMBREL_TRY(validate_relative_file(config.window_file, label + ".window_file"));
  ZEMBREL_TRY(validate_sha256(config.window_sha256, label + ".window_sha256"));
  ZEMBREL_TRY(validate_relative_file(config.filterbank_file, label + ".filterbank_file"));
  return validate_sha256(config.filterbank_sha256, label + ".filterbank_sha256");
}

Result<void> validate_member(const AudioEnsembleMember& member) {
  if (is_blank(member.id)) return invalid("ensemble member id must not be empty");
  ZEMBREL_TRY(validate_relative_file(member.file, "ensemble member file"));
  ZEMBREL_TRY(validate_sha256(member.sha256, "ensemble member sha256"));
  // Built only after the id is known not to be blank, so the messages below can name the member.
  const std::string named = "ensemble member " + in_quotes(member.id);
  if (member.size_bytes == 0) return invalid(named + " size_bytes must be greater than 0");
  if (is_blank(member.input_name) || is_blank(member.output_name))
    return invalid(named + " input_name and output_name must not be empty");
  if (!finite_non_negative(member.offset_s)) return invalid(named + " offset_s must be finite and non-negative");
  return Ok{};
}

// A member passes its own rules before its id and file are compared with those of the members
// before it. A repeat in the second member is therefore reported ahead of a bad value in the
// third.
Result<void> validate_members(const std::vector<AudioEnsembleMember>& members) {
  if (members.empty()) return invalid("audio frame ensemble must contain at least one member");
  // Both sets hold views into the members' own strings, which stay unchanged for the whole loop.
  // Names are compared byte by byte.
  std::set<std::string_view> ids;
  std::set<std::string_view> files;
  for (const AudioEnsembleMember& member : members) {
    ZEMBREL_TRY(validate_member(member));
    if (!ids.insert(member.id).second) return invalid("duplicate ensemble member id " + in_quotes(member.id));
    if (!files.insert(member.file).second) return invalid("duplicate ensemble member file " + in_quotes(member.file));
  }
  return Ok{};
}

Result<void> validate_auxiliary_model(const AudioEnsembleAuxiliary& aux) {
  if (is_blank(aux.id)) return invalid("auxiliary id must not be empty");
  ZEMBREL_TRY(validate_relative_file(aux.file, "auxiliary file"));
  ZEMBREL_TRY(validate_sha256(aux.sha256, "auxiliary sha256"));
  if (aux.size_bytes == 0) return invalid("auxiliary size_bytes must be greater than 0");
  if (is_blank(aux.input_name) || is_blank(aux.output_name))
    return invalid("auxiliary input_name and output_name must not be empty");
  ZEMBREL_TRY(validate_relative_file(aux.labels_file, "auxiliary labels_file"));
  return validate_sha256(aux.labels_sha256, "auxiliary labels_sha256");
}

// A target may occur once, while a source may feed several targets: A to X with A to Y passes, A
// to X with B to X is refused.
Result<void> validate_merge_list(const std::vector<AuxiliaryMerge>& merge) {
  if (merge.empty()) return invalid("auxiliary merge list must not be empty");
  std::set<std::string_view> targets;
  for (const AuxiliaryMerge& entry : merge) {
    if (is_blank(entry.from) || is_blank(entry.to)) return invalid("auxiliary merge names must not be empty");
    if (!targets.insert(entry.to).second)
      return invalid("auxiliary merge target " + in_quotes(entry.to) + " appears more than once");
  }
  return Ok{};
}

// primary_frame_rate_hz must already be validated, which validate_header does before this is
// reached.
Result<void> validate_auxiliary(const AudioEnsembleAuxiliary& aux, float primary_frame_rate_hz) {
  ZEMBREL_TRY(validate_auxiliary_model(aux));
  if (aux.class_count == 0) return invalid("auxiliary class_count must be greater than 0");
  if (aux.frames_per_window == 0) return invalid("auxiliary frames_per_window must be greater than 0");
  if (!finite_positive(aux.frame_rate_hz)) return invalid("auxiliary frame_rate_hz must be finite and positive");
  // Written as a negated <= so that a NaN difference would be refused as well.
  if (!(std::fabs(aux.frame_rate_hz - primary_frame_rate_hz) <= kFrameRateTolerance))
    return invalid("auxiliary frame_rate_hz must match the primary frame_rate_hz");
  if (!finite_non_negative(aux.offset_s)) return invalid("auxiliary offset_s must be finite and non-negative");
  ZEMBREL_TRY(validate_frontend(aux.frontend, "auxiliary.frontend"));
  // Runs after validate_frontend, which proves window_duration_s finite and positive. The bytes
  // \xc3\x97 in the message are the UTF-8 multiplication sign.
  if (!frame_relation_holds(aux.frame_rate_hz, aux.frontend.window_duration_s, aux.frames_per_window))
    return invalid("auxiliary frames_per_window must equal frame_rate_hz \xc3\x97 window_duration_s");
  return validate_merge_list(aux.merge);
}

// An empty list passes; only the entries that are present are checked.
Result<void> validate_catalog_metadata(const std::vector<std::string>& family) {
  std::set<std::string_view> seen;
  for (const std::string& name : family)
    if (is_blank(name) || !seen.insert(name).second)
      return invalid("[catalog].family entries must be non-empty and unique");
  return Ok{};
}

Result<void> validate_header(const AudioEnsembleManifest& m) {
  if (is_blank(m.id)) return invalid("[ensemble].id must not be empty");
  if (m.kind != "audio_frame_ensemble")
    return invalid("[ensemble].kind must be 'audio_frame_ensemble', got " + in_quotes(m.kind));
  if (!finite_positive(m.frame_rate_hz)) return invalid("[ensemble].frame_rate_hz must be finite and positive");
  if (m.frames_per_window == 0) return invalid("[ensemble].frames_per_window must be greater than 0");
  if (m.class_count == 0) return invalid("[ensemble].class_count must be greater than 0");
  const float threshold = m.confidence_threshold;
  // NaN would slip through both range comparisons, so isfinite is tested first. The bounds 0 and 1
  // themselves are allowed.
  if (!std::isfinite(threshold) || threshold < 0.0f || threshold > 1.0f)
    return invalid("[ensemble].confidence_threshold must be finite and in [0,1]");
  // class_count is known to be positive here, so the range 1..=class_count in the message is never
  // empty.
  if (m.max_classes == 0 || m.max_classes > m.class_count)
    return invalid("[ensemble].max_classes must be in 1..=" + std::to_string(m.class_count) + ", got " +
                   std::to_string(m.max_classes));
  if (m.inference_batch_size == 0) return invalid("[ensemble].inference_batch_size must be greater than 0");
  ZEMBREL_TRY(validate_relative_file(m.labels_file, "[ensemble].labels_file"));
  return validate_sha256(m.labels_sha256, "[ensemble].labels_sha256");
}

}  // namespace

Result<void> validate_audio_ensemble(const AudioEnsembleManifest& m) {
  ZEMBREL_TRY(validate_header(m));
  ZEMBREL_TRY(validate_frontend(m.frontend, "frontend"));
  // Needs both the header and the frontend to have passed, as it combines a rate and a count from
  // one with a duration from the other.
  if (!frame_relation_holds(m.frame_rate_hz, m.frontend.window_duration_s, m.frames_per_window))
    return invalid("frames_per_window " + std::to_string(m.frames_per_window) + " must equal frame_rate_hz " +
                   float_text(m.frame_rate_hz) + " \xc3\x97 window_duration_s " +
                   float_text(m.frontend.window_duration_s));
  ZEMBREL_TRY(validate_members(m.members));
  if (m.auxiliary) ZEMBREL_TRY(validate_auxiliary(*m.auxiliary, m.frame_rate_hz));
  return validate_catalog_metadata(m.catalog.family);
}

}  // namespace zembrel
