/*
 * Turns the catalog, provenance and drift reference tables of a TOML document into records, by two
 * routes. The raw route keeps enumerations as text, and the build functions later check the values
 * and convert them, failing with an error kind the caller picks. The direct route reads
 * enumerations at once and does not run the build functions' rules. Both routes share the same key
 * lists through templates, so a key added there reaches the raw and the direct record alike.
 */
#include "zembrel/types/catalog_meta.h"

#include <algorithm>
#include <array>
#include <set>

#include "zembrel/types/manifest.h"
#include "zembrel/types/text.h"

namespace zembrel {
namespace {

// The position of each text must equal the numeric value of its GeoScope enumerator, because the
// code casts between index and enumerator in both directions. Reordering either side alone would
// silently change meanings.
constexpr std::array<std::string_view, 3> kGeoScopeTexts = {"global", "regional", "foundational"};
// Tied to the values of JyraRelationship in the same way.
constexpr std::array<std::string_view, 3> kRelationshipTexts = {"first_party", "third_party", "unverified"};

// Whether some text occurs twice (exact, byte-wise comparison).
bool has_repeat(const std::vector<std::string>& values) {
  // Views suffice because the strings in values outlive the set.
  std::set<std::string_view> seen;
  for (const std::string& value : values)
    if (!seen.insert(value).second) return true;
  return false;
}

// A slug starts with 'a'..'z' and holds only 'a'..'z', '0'..'9' and '_'.
bool is_slug(std::string_view text) {
  // The empty test comes first because front() on an empty view is undefined. "north_sea2" is a
  // slug; "2north", "North" and "north-sea" are not.
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The catalog rules in order; the scope as an enumeration when they pass.
Result<std::optional<GeoScope>> check_catalog(const RawCatalog& raw, DetailErrorKind kind) {
  // The caller picks the error kind, so the same rules can report under different kinds.
  auto fail = [kind](std::string_view text) { return Error::of(kind, text); };
  ZEMBREL_TRY(validate_opt_nonblank(raw.display_name, "display_name", kind));
  for (const std::string& value : raw.family)
    if (is_blank(value)) return fail("family values must not be empty or whitespace");
  if (has_repeat(raw.family)) return fail("family values must be unique");
  ZEMBREL_TRY(validate_opt_nonblank(raw.detector_gate_class, "detector_gate_class", kind));
  std::optional<GeoScope> scope;
  if (raw.geo_scope) {
    // The match is exact, so "Global" or a padded "global " counts as unknown.
    const auto* found = std::find(kGeoScopeTexts.begin(), kGeoScopeTexts.end(), *raw.geo_scope);
    if (found == kGeoScopeTexts.end()) {
      return fail("Unknown geo_scope: '" + *raw.geo_scope + "' (expected 'global', 'regional', or 'foundational')");
    }
    // The distance from the start is the enumerator's value: "regional" is found at index 1 and
    // becomes GeoScope(1).
    scope = static_cast<GeoScope>(found - kGeoScopeTexts.begin());
  }
  for (const std::string& region : raw.geo_regions) {
    if (is_blank(region)) return fail("geo_regions values must not be empty or whitespace");
    if (!is_slug(region)) return fail("geo_regions value '" + region + "' must be a lowercase snake_case ASCII slug");
  }
  if (has_repeat(raw.geo_regions)) return fail("geo_regions values must be unique");
  ZEMBREL_TRY(validate_opt_nonblank(raw.geo_locality, "geo_locality", kind));

  const bool has_regions = !raw.geo_regions.empty();
  const bool has_locality = raw.geo_locality.has_value();
  // Which geographic fields may accompany the scope: with no scope, neither regions nor a
  // locality; with regional, at least one region and optionally a locality; with global or
  // foundational, neither again.
  if (!scope) {
    if (has_regions) return fail("geo_regions requires a geo_scope");
    if (has_locality) return fail("geo_locality requires a geo_scope");
  } else if (*scope == GeoScope::Regional) {
    if (!has_regions) return fail("geo_scope = 'regional' requires at least one geo_regions value");
  } else {
    if (has_regions) return fail("geo_scope = 'global' or 'foundational' requires an empty geo_regions list");
    if (has_locality) return fail("geo_locality is only valid for geo_scope = 'regional'");
  }

  const bool has_gate = raw.detector_gate_class.has_value();
  // species_direct has three states. Unset and true both forbid a gate class, with different
  // messages, and only an explicit false allows one and then demands it.
  if (!raw.species_direct) {
    if (has_gate) return fail("detector_gate_class requires species_direct = false");
  } else if (*raw.species_direct) {
    if (has_gate) return fail("species_direct = true forbids detector_gate_class");
  } else if (!has_gate) {
    return fail("species_direct = false requires detector_gate_class");
  }
  return scope;
}

// The returned field keeps a reference to out, so it must not outlive the record that out belongs
// to. The read function is held by value as a plain pointer.
template <class T>
TomlField optional_field(std::string_view key, std::optional<T>& out, Result<T> (*read)(const TomlValue&)) {
  return {key, false, [&out, read](const TomlValue& value) -> Result<void> {
            ZEMBREL_ASSIGN(out, read(value));
            return Ok{};
          }};
}

TomlField list_field(std::string_view key, std::vector<std::string>& out) {
  return {key, false, [&out](const TomlValue& value) -> Result<void> {
            ZEMBREL_ASSIGN(out, read_string_array(value));
            return Ok{};
          }};
}

// names is held by reference too, so it must outlive the field; the callers pass the constant
// tables at the top, which live for the whole program.
template <class E, std::size_t N>
TomlField enum_field(std::string_view key, std::optional<E>& out, const std::array<std::string_view, N>& names) {
  return {key, false, [&out, &names](const TomlValue& value) -> Result<void> {
            ZEMBREL_ASSIGN(out, read_enum<E>(value, names));
            return Ok{};
          }};
}

// Raw records keep geo_scope as text; the directly read record as its enumeration.
template <class Record>
Result<void> read_catalog_keys(const TomlTable& table, Record& out, TomlKeyOrder order) {
  // geo_scope has a different type in each record, so the field is chosen at compile time. With an
  // ordinary if, both branches would have to compile for both records, and one of them would not.
  TomlField scope = [&] {
    if constexpr (std::is_same_v<Record, RawCatalog>)
      return optional_field<std::string>("geo_scope", out.geo_scope, read_string);
    else return enum_field("geo_scope", out.geo_scope, kGeoScopeTexts);
  }();
  // These fields point into out and are used up by read_fields before this function returns.
  const TomlField fields[] = {
      optional_field<std::string>("display_name", out.display_name, read_string),
      list_field("family", out.family),
      optional_field<bool>("species_direct", out.species_direct, read_bool),
      optional_field<std::string>("detector_gate_class", out.detector_gate_class, read_string),
      std::move(scope),
      list_field("geo_regions", out.geo_regions),
      optional_field<std::string>("geo_locality", out.geo_locality, read_string),
  };
  return read_fields(table, fields, order);
}

template <class Record>
Result<void> read_provenance_keys(const TomlTable& table, Record& out, TomlKeyOrder order) {
  // The same compile-time choice as for geo_scope: text in RawProvenance, an enumeration in the
  // directly read record.
  TomlField relationship = [&] {
    if constexpr (std::is_same_v<Record, RawProvenance>)
      return optional_field<std::string>("jyra_relationship", out.jyra_relationship, read_string);
    else return enum_field("jyra_relationship", out.jyra_relationship, kRelationshipTexts);
  }();
  const TomlField fields[] = {
      optional_field<std::string>("training_dataset_id", out.training_dataset_id, read_string),
      optional_field<std::string>("training_experiment_id", out.training_experiment_id, read_string),
      optional_field<std::string>("training_repo_commit", out.training_repo_commit, read_string),
      optional_field<std::string>("developer", out.developer, read_string),
      optional_field<std::string>("owner", out.owner, read_string),
      std::move(relationship),
  };
  return read_fields(table, fields, order);
}

}  // namespace

// The index is not checked, so scope must hold one of the three values behind the table. The
// returned view refers to constant text and stays valid for the whole program.
std::string_view geo_scope_text(GeoScope scope) noexcept { return kGeoScopeTexts[static_cast<std::size_t>(scope)]; }

std::string_view jyra_relationship_text(JyraRelationship relationship) noexcept {
  return kRelationshipTexts[static_cast<std::size_t>(relationship)];
}

// Reads the values only; the rules between fields run later, in build_catalog_metadata.
Result<RawCatalog> read_raw_catalog(const TomlTable& table) {
  RawCatalog raw;
  ZEMBREL_TRY(read_catalog_keys(table, raw, TomlKeyOrder::Declared));
  return raw;
}

// Tells a missing table from an empty one: the first succeeds with nullopt, the second yields a
// record whose fields are unset.
Result<std::optional<RawProvenance>> read_raw_provenance(const TomlTable& root) {
  ZEMBREL_ASSIGN(std::optional<TomlTable> table, opt_table(root, "provenance"));
  if (!table) return std::optional<RawProvenance>();
  RawProvenance raw;
  ZEMBREL_TRY(read_provenance_keys(*table, raw, TomlKeyOrder::Declared));
  return std::optional<RawProvenance>(std::move(raw));
}

Result<std::optional<RawDriftReference>> read_raw_drift_reference(const TomlTable& root) {
  ZEMBREL_ASSIGN(std::optional<TomlTable> table, opt_table(root, "drift_reference"));
  if (!table) return std::optional<RawDriftReference>();
  ZEMBREL_ASSIGN(std::optional<DriftReference> distribution, opt_f32_map(*table, "class_distribution"));
  // A drift_reference table without class_distribution still gives a record, holding an empty
  // distribution.
  return std::optional<RawDriftReference>(RawDriftReference{distribution.value_or(DriftReference())});
}

// Runs the rules first and copies nothing when one fails. The text of geo_scope is replaced by the
// enumeration that check_catalog found; the other values are copied as they are.
Result<CatalogMetadata> build_catalog_metadata(const RawCatalog& raw, DetailErrorKind failure_kind) {
  ZEMBREL_ASSIGN(std::optional<GeoScope> scope, check_catalog(raw, failure_kind));
  return CatalogMetadata{raw.display_name, raw.family,      raw.species_direct, raw.detector_gate_class,
                         scope,            raw.geo_regions, raw.geo_locality};
}

// Only developer, owner and jyra_relationship are checked here; the three training values pass
// through as read.
Result<ProvenanceRecord> build_provenance_record(const RawProvenance& raw, DetailErrorKind failure_kind) {
  ZEMBREL_TRY(validate_opt_nonblank(raw.developer, "developer", failure_kind));
  ZEMBREL_TRY(validate_opt_nonblank(raw.owner, "owner", failure_kind));
  std::optional<JyraRelationship> relationship;
  // An unset relationship stays unset; only a text outside the table is an error.
  if (raw.jyra_relationship) {
    const auto* found = std::find(kRelationshipTexts.begin(), kRelationshipTexts.end(), *raw.jyra_relationship);
    if (found == kRelationshipTexts.end()) {
      return Error::of(failure_kind, "Unknown jyra_relationship: '" + *raw.jyra_relationship +
                                         "' (expected 'first_party', 'third_party', or 'unverified')");
    }
    relationship = static_cast<JyraRelationship>(found - kRelationshipTexts.begin());
  }
  // The values go in by position and the first five share one type, so swapping two of them would
  // still compile and silently mix up the fields.
  return ProvenanceRecord{raw.training_dataset_id, raw.training_experiment_id, raw.training_repo_commit,
                          raw.developer,           raw.owner,                  relationship};
}

// check_catalog does not run on this route, so a combination it would refuse, such as regions
// without a scope, is not caught here.
Result<CatalogMetadata> read_catalog_metadata(const TomlTable& table) {
  CatalogMetadata record;
  ZEMBREL_TRY(read_catalog_keys(table, record, TomlKeyOrder::File));
  return record;
}

// Likewise leaves out the blank checks that build_provenance_record makes for developer and owner.
Result<ProvenanceRecord> read_provenance_record(const TomlTable& table) {
  ProvenanceRecord record;
  ZEMBREL_TRY(read_provenance_keys(table, record, TomlKeyOrder::File));
  return record;
}

}  // namespace zembrel
