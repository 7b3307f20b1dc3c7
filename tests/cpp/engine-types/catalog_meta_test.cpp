/*
 * Checks how catalog, provenance and drift reference tables are read from TOML and which rules
 * then apply to them. There are two routes. The raw readers check types and leave enumerations as
 * text for the build functions, which run the rules in a fixed order and report the first failure.
 * The direct readers return finished records, check enumerations while reading and run no further
 * rules. The same bad geo_scope therefore gives a manifest error on one route and a TOML error on
 * the other.
 */
#include "zembrel/types/catalog_meta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zembrel {
namespace {

// For text that is valid TOML, as the value is taken out whatever the check found. EXPECT is used
// because the ASSERT macros of GoogleTest return without a value and so cannot stand in a function
// that returns one.
TomlDocument parse_ok(const std::string& text) {
  Result<TomlDocument> doc = parse_toml(text);
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message());
  return std::move(doc).value();
}

// The catalog keys written in [model], read and validated as a model manifest does.
Result<CatalogMetadata> catalog_of(const std::string& keys) {
  // The id line makes [model] look like a model manifest, and the catalog keys follow in the same
  // table. Each set of keys ends with a newline, so further lines could be appended.
  TomlDocument doc = parse_ok("[model]\nid = 'm'\n" + keys);
  // A reading error leaves the function here, before any rule has run. This is why CatalogKeys can
  // use the same helper and still see plain TOML errors.
  ZEMBREL_ASSIGN(RawCatalog raw, read_raw_catalog(*doc.root().find_table("model")));
  return build_catalog_metadata(raw);
}

Result<ProvenanceRecord> provenance_of(const std::string& keys) {
  TomlDocument doc = parse_ok("[provenance]\n" + keys);
  // The reader returns an empty optional when the table is absent. The header is written above in
  // any case, so the dereference below has a value even for an empty set of keys.
  ZEMBREL_ASSIGN(std::optional<RawProvenance> raw, read_raw_provenance(doc.root()));
  return build_provenance_record(*raw);
}

// In the two rule tests the failure is written without the 'Invalid manifest: ' prefix, which the
// test adds. In CatalogKeys it is the complete message.
struct RuleCase {
  const char* keys;
  const char* failure;  // nullptr: passes
};

TEST(CatalogRules, FirstFailingRuleIsReported) {
  const RuleCase cases[] = {
      {"", nullptr},
      {"display_name = ''\n", "display_name must not be empty or whitespace"},
      {"display_name = '   '\n", "display_name must not be empty or whitespace"},
      {"display_name = '\u3000\t'\n", "display_name must not be empty or whitespace"},
      {"display_name = ''\nfamily = ['']\n", "display_name must not be empty or whitespace"},
      {"family = ['a', 'a', ' ']\n", "family values must not be empty or whitespace"},
      {"family = ['a', 'a']\n", "family values must be unique"},
      {"family = ['a', 'A', 'a ']\n", nullptr},
      {"detector_gate_class = ' '\n", "detector_gate_class must not be empty or whitespace"},
      {"geo_scope = 'Global'\n", "Unknown geo_scope: 'Global' (expected 'global', 'regional', or 'foundational')"},
      {"geo_scope = ' global'\n", "Unknown geo_scope: ' global' (expected 'global', 'regional', or 'foundational')"},
      {"geo_scope = 'regional'\ngeo_regions = ['east_africa', 'k2_region']\n", nullptr},
      {"geo_scope = 'regional'\ngeo_regions = ['east_africa']\ngeo_locality = 'Serengeti'\n", nullptr},
      {"geo_scope = 'regional'\ngeo_regions = ['East']\n", "geo_regions value 'East' must be a lowercase snake_case ASCII slug"},
      {"geo_scope = 'regional'\ngeo_regions = ['east-africa']\n", "geo_regions value 'east-africa' must be a lowercase snake_case ASCII slug"},
      {"geo_scope = 'regional'\ngeo_regions = ['9a']\n", "geo_regions value '9a' must be a lowercase snake_case ASCII slug"},
      {"geo_scope = 'regional'\ngeo_regions = [' a']\n", "geo_regions value ' a' must be a lowercase snake_case ASCII slug"},
      {"geo_scope = 'regional'\ngeo_regions = ['_a']\n", "geo_regions value '_a' must be a lowercase snake_case ASCII slug"},
      {"geo_scope = 'regional'\ngeo_regions = ['\u00e9t\u00e9']\n", "geo_regions value '\u00e9t\u00e9' must be a lowercase snake_case ASCII slug"},
      {"geo_scope = 'regional'\ngeo_regions = ['a', 'a', 'B']\n", "geo_regions value 'B' must be a lowercase snake_case ASCII slug"},
      {"geo_scope = 'regional'\ngeo_regions = ['a', ' ']\n", "geo_regions values must not be empty or whitespace"},
      {"geo_scope = 'regional'\ngeo_regions = ['a', 'a']\n", "geo_regions values must be unique"},
      {"geo_scope = 'regional'\n", "geo_scope = 'regional' requires at least one geo_regions value"},
      {"geo_scope = 'regional'\ngeo_locality = 'x'\n", "geo_scope = 'regional' requires at least one geo_regions value"},
      {"geo_scope = 'global'\ngeo_regions = ['a']\ngeo_locality = 'x'\n", "geo_scope = 'global' or 'foundational' requires an empty geo_regions list"},
      {"geo_scope = 'foundational'\ngeo_regions = ['a']\n", "geo_scope = 'global' or 'foundational' requires an empty geo_regions list"},
      {"geo_scope = 'foundational'\ngeo_locality = 'x'\n", "geo_locality is only valid for geo_scope = 'regional'"},
      {"geo_scope = 'global'\n", nullptr},
      {"geo_regions = ['a']\ngeo_locality = 'x'\n", "geo_regions requires a geo_scope"},
      {"geo_locality = 'x'\n", "geo_locality requires a geo_scope"},
      {"geo_locality = ' '\n", "geo_locality must not be empty or whitespace"},
      {"species_direct = false\n", "species_direct = false requires detector_gate_class"},
      {"species_direct = false\ndetector_gate_class = 'animal'\n", nullptr},
      {"species_direct = true\n", nullptr},
      {"species_direct = true\ndetector_gate_class = 'animal'\n", "species_direct = true forbids detector_gate_class"},
      {"detector_gate_class = 'animal'\n", "detector_gate_class requires species_direct = false"},
      // Geography is judged before species.
      {"geo_locality = 'x'\nspecies_direct = false\n", "geo_locality requires a geo_scope"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.keys);
    Result<CatalogMetadata> catalog = catalog_of(c.keys);
    if (c.failure == nullptr) {
      EXPECT_TRUE(catalog.ok()) << catalog.error().message();
    } else {
      // ASSERT stops the test at this point, since the lines below read the error, which exists
      // just for a failed result.
      ASSERT_FALSE(catalog.ok());
      // An unknown geo_scope also arrives with this kind, because the raw record keeps the scope
      // as text and leaves judging it to the build step.
      EXPECT_EQ(catalog.error().kind(), ErrorKind::InvalidManifest);
      EXPECT_EQ(catalog.error().message(), std::string("Invalid manifest: ") + c.failure);
    }
  }
}

TEST(CatalogRules, ValuesAreStoredAsWritten) {
  // The keys satisfy the rules that tie them together: a regional scope has a region, which
  // permits the locality, and species_direct = false has its gate class. Blanks and letter case
  // must come through unchanged, so the blank checks may look at a trimmed value but must not
  // store it.
  Result<CatalogMetadata> catalog = catalog_of(
      "display_name = '  Lion Finder '\nfamily = ['Felidae', 'felidae']\nspecies_direct = false\n"
      "detector_gate_class = ' animal'\ngeo_scope = 'regional'\ngeo_regions = ['east_africa']\n"
      "geo_locality = ' Serengeti '\n");
  ASSERT_TRUE(catalog.ok()) << catalog.error().message();
  // The initializer is positional and follows the member order of CatalogMetadata. Reordering
  // members of the same type would still compile but compare the wrong fields.
  const CatalogMetadata expected{"  Lion Finder ", {"Felidae", "felidae"}, false,    " animal",
                                 GeoScope::Regional, {"east_africa"},    " Serengeti "};
  EXPECT_EQ(*catalog, expected);
  // Absent keys must leave the record equal to a default-constructed one, so the build step may
  // not fill in values such as a scope or a species flag.
  Result<CatalogMetadata> empty = catalog_of("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, CatalogMetadata{});
}

TEST(CatalogRules, FailuresTakeTheLoadersKind) {
  RawCatalog raw;
  // The raw record is filled by hand, without TOML, because the build step depends on nothing but
  // this record and the error kind. The kind selects the prefix of the message; leaving it out, as
  // catalog_of does, gives InvalidManifest.
  raw.display_name = "";
  Result<CatalogMetadata> catalog = build_catalog_metadata(raw, ErrorKind::InvalidPipelineManifest);
  ASSERT_FALSE(catalog.ok());
  EXPECT_EQ(catalog.error().message(), "Invalid pipeline manifest: display_name must not be empty or whitespace");
}

TEST(CatalogKeys, WrongTypesAreTomlErrors) {
  // List elements are named with a zero-based index, so the integer in ['a', 1] is reported as
  // geo_regions[1]. A single string is not accepted in place of a one-element list.
  const RuleCase cases[] = {
      {"display_name = 3\n", "TOML parse error: key 'display_name' in [model] must be a string, found integer"},
      {"species_direct = 'yes'\n", "TOML parse error: key 'species_direct' in [model] must be a boolean, found string"},
      {"family = 'Felidae'\n", "TOML parse error: key 'family' in [model] must be an array of strings, found string"},
      {"geo_regions = ['a', 1]\n", "TOML parse error: key 'geo_regions[1]' in [model] must be a string, found integer"},
      {"geo_scope = 1\n", "TOML parse error: key 'geo_scope' in [model] must be a string, found integer"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.keys);
    Result<CatalogMetadata> catalog = catalog_of(c.keys);
    ASSERT_FALSE(catalog.ok());
    EXPECT_EQ(catalog.error().kind(), ErrorKind::Toml);
    EXPECT_EQ(catalog.error().message(), c.failure);
  }
}

TEST(ProvenanceRules, FirstFailingRuleIsReported) {
  // The developer is judged before the relationship, which the case with both faults shows. An
  // empty training_dataset_id passes although an empty owner does not, so the blank rule covers
  // developer and owner but not this training key.
  const RuleCase cases[] = {
      {"", nullptr},
      {"developer = ' '\njyra_relationship = 'nope'\n", "developer must not be empty or whitespace"},
      {"owner = ''\n", "owner must not be empty or whitespace"},
      {"jyra_relationship = 'First_Party'\n",
       "Unknown jyra_relationship: 'First_Party' (expected 'first_party', 'third_party', or 'unverified')"},
      {"jyra_relationship = 'unverified'\ntraining_dataset_id = ''\n", nullptr},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.keys);
    Result<ProvenanceRecord> record = provenance_of(c.keys);
    if (c.failure == nullptr) {
      EXPECT_TRUE(record.ok()) << record.error().message();
    } else {
      ASSERT_FALSE(record.ok());
      EXPECT_EQ(record.error().message(), std::string("Invalid manifest: ") + c.failure);
    }
  }
  // The empty dataset id must be stored as an empty string and not turned into an absent value,
  // and the blanks around the developer stay. The comparison after it shows that a table without
  // keys equals a default record.
  Result<ProvenanceRecord> full = provenance_of(
      "training_dataset_id = ''\ntraining_experiment_id = 'e1'\ntraining_repo_commit = 'abc'\n"
      "developer = ' Dev '\nowner = 'Org'\njyra_relationship = 'third_party'\n");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (ProvenanceRecord{"", "e1", "abc", " Dev ", "Org", JyraRelationship::ThirdParty}));
  EXPECT_EQ(*provenance_of(""), ProvenanceRecord{});
}

TEST(ProvenanceTable, WrongTypesAreTomlErrors) {
  TomlDocument doc = parse_ok("[provenance]\ndeveloper = 1\n");
  Result<std::optional<RawProvenance>> raw = read_raw_provenance(doc.root());
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().message(), "TOML parse error: key 'developer' in [provenance] must be a string, found integer");
  // A missing table is a success without a value, which callers must tell apart from both an error
  // and an empty table.
  EXPECT_FALSE(read_raw_provenance(parse_ok("[model]\n").root())->has_value());
}

TEST(DriftReference, IsTakenOverUncheckedButTyped) {
  // Negative numbers and nan are legal TOML floats and pass through, because no range or sum is
  // checked. The integer 1 is accepted as a float.
  TomlDocument doc = parse_ok("[drift_reference.class_distribution]\nlion = 1\nzebra = 0.25\nant = -3.5\nbee = nan\n");
  Result<std::optional<RawDriftReference>> raw = read_raw_drift_reference(doc.root());
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  const DriftReference& map = (*raw)->class_distribution;
  ASSERT_EQ(map.size(), 4u);
  // The map is ordered by name, so 'ant' comes first although the file lists it third.
  EXPECT_EQ(map.begin()->first, "ant");
  EXPECT_EQ(map.at("lion"), 1.0f);
  EXPECT_EQ(map.at("zebra"), 0.25f);
  EXPECT_EQ(map.at("ant"), -3.5f);
  // NaN compares unequal to itself, so an equality check could never succeed here.
  EXPECT_TRUE(std::isnan(map.at("bee")));

  // An empty table gives a value with an empty map, while a document without the table gives no
  // value at all. Code that uses the reference has to handle both.
  Result<std::optional<RawDriftReference>> empty = read_raw_drift_reference(parse_ok("[drift_reference]\n").root());
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->class_distribution.empty());
  EXPECT_FALSE(read_raw_drift_reference(parse_ok("[model]\n").root())->has_value());

  // Unchecked refers to the numbers, not to their type: '0.5' in quotes is not converted and fails
  // as a TOML error.
  Result<std::optional<RawDriftReference>> text =
      read_raw_drift_reference(parse_ok("[drift_reference]\nclass_distribution = { lion = '0.5' }\n").root());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), ErrorKind::Toml);
}

TEST(DirectReading, EnumerationsAreCheckedAtReadingAndNoRuleRuns) {
  // The first two tables break rules on purpose: a repeated family, a region that is no slug,
  // regions under a foundational scope and a blank developer. They still load, so callers of the
  // direct readers cannot assume that those rules hold.
  TomlDocument doc = parse_ok(
      "[catalog]\nfamily = ['a', 'a']\ngeo_scope = 'foundational'\ngeo_regions = ['X']\n"
      "[provenance]\ndeveloper = ' '\njyra_relationship = 'first_party'\n"
      "[bad]\ngeo_scope = 'Global'\njyra_relationship = 'mine'\n");
  Result<CatalogMetadata> catalog = read_catalog_metadata(*doc.root().find_table("catalog"));
  ASSERT_TRUE(catalog.ok()) << catalog.error().message();
  EXPECT_EQ(catalog->geo_scope, std::optional<GeoScope>(GeoScope::Foundational));
  EXPECT_EQ(catalog->family.size(), 2u);
  Result<ProvenanceRecord> provenance = read_provenance_record(*doc.root().find_table("provenance"));
  ASSERT_TRUE(provenance.ok());
  EXPECT_EQ(provenance->jyra_relationship, std::optional<JyraRelationship>(JyraRelationship::FirstParty));

  // One table holds two bad enumerations. Each reader reports just its own key and passes over the
  // other, and both messages take the name [bad] from the table they were given.
  TomlTable bad = *doc.root().find_table("bad");
  Result<CatalogMetadata> bad_scope = read_catalog_metadata(bad);
  ASSERT_FALSE(bad_scope.ok());
  EXPECT_EQ(bad_scope.error().message(),
            "TOML parse error: key 'geo_scope' in [bad] has unknown value 'Global' (expected one of 'global', "
            "'regional', 'foundational')");
  Result<ProvenanceRecord> bad_relationship = read_provenance_record(bad);
  ASSERT_FALSE(bad_relationship.ok());
  EXPECT_EQ(bad_relationship.error().message(),
            "TOML parse error: key 'jyra_relationship' in [bad] has unknown value 'mine' (expected one of "
            "'first_party', 'third_party', 'unverified')");
}

}  // namespace
}  // namespace zembrel
