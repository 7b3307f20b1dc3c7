/*
 * Writes small TOML texts to a temporary file and runs load_pipeline_manifest on them. The refusal
 * table pins the error kind, and mostly the exact message, for each bad text, and through texts
 * with two faults it also pins which check runs first. The remaining tests cover paths that cannot
 * be read and what an accepted manifest keeps: step order, roles, id, catalog and provenance. The
 * texts are built from shared fragments joined as strings, so where a fragment ends decides which
 * table the next line falls into.
 */
#include "zembrel/types/pipeline_manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace zembrel {
namespace {

// Gives each test its own temporary directory, so files from one test cannot be seen by another.
class PipelineFile : public ::testing::Test {
 protected:

  // Rewrites the same file on each call, so a test can load many texts in turn. The stream is a
  // temporary that ends with its statement, which flushes and closes the file before the loader
  // opens it. Binary mode keeps line ends and bytes such as 0xFF exactly as the case wrote them.
  Result<PipelineManifest> load(std::string_view content) {
    std::filesystem::path path = dir_ / "pipeline.toml";
    std::ofstream(path, std::ios::binary) << content;
    return load_pipeline_manifest(path);
  }

  testing::TempDir dir_{"pipeline"};
};

// Both fragments end inside their step table, so a line appended after one, such as crop_from = 1,
// belongs to that step.
constexpr const char* kDetector = "[[pipeline.steps]]\nrole = 'detector'\nmodel = 'det'\n";
constexpr const char* kClassifier = "[[pipeline.steps]]\nrole = 'classifier'\nmodel = 'cls'\n";

// The header and id come first and leave [pipeline] open, so a body of "steps = []" becomes a key
// of that table, while a body that starts with a [[pipeline.steps]] header opens a step.
std::string pipeline(const std::string& body) { return "[pipeline]\nid = 'p1'\n" + body; }

struct FailCase {
  const char* name;
  std::string content;
  ErrorKind kind;
  std::string message;  // empty: only the kind is checked
};

// Rows with two faults fix the order of the checks. Syntax comes before the search for a model
// key, and that key is refused even beside a valid pipeline. All steps are read before roles are
// judged, so a missing model in step 1 wins over the bad role in step 0. A bad role then wins over
// the detector count, the count over the catalog, and the catalog over provenance.
TEST_F(PipelineFile, RefusalsCarryTheirKindAndText) {
  const FailCase cases[] = {
      {"model manifest", "[model]\nid = 'm'\n", ErrorKind::ExpectedPipelineManifest,
       "Expected pipeline manifest ([pipeline] section), found model manifest"},
      {"model table beside a valid pipeline", pipeline(kDetector) + "[model]\nid = 'm'\n",
       ErrorKind::ExpectedPipelineManifest, ""},
      {"top-level model key", "model = 1\n" + pipeline(kDetector), ErrorKind::ExpectedPipelineManifest, ""},
      {"neither pipeline nor model", "[other]\nx = 1\n", ErrorKind::Toml, "TOML parse error: missing table [pipeline]"},
      {"not toml", "[pipeline\nid = ", ErrorKind::Toml, ""},
      {"syntax error mentioning model", "model = = 1\n", ErrorKind::Toml, ""},
      {"no id", "[pipeline]\n" + std::string(kDetector), ErrorKind::Toml, "TOML parse error: missing key 'id' in [pipeline]"},
      {"no steps", "[pipeline]\nid = 'p'\n", ErrorKind::Toml, "TOML parse error: missing key 'steps' in [pipeline]"},
      {"step without role", pipeline("[[pipeline.steps]]\nmodel = 'det'\n"), ErrorKind::Toml,
       "TOML parse error: missing key 'role' in [pipeline.steps[0]]"},
      {"step without model", pipeline(std::string(kDetector) + "[[pipeline.steps]]\nrole = 'classifier'\n"),
       ErrorKind::Toml, "TOML parse error: missing key 'model' in [pipeline.steps[1]]"},
      {"step read before roles are judged",
       pipeline("[[pipeline.steps]]\nrole = 'Detector'\nmodel = 'a'\n[[pipeline.steps]]\nrole = 'x'\n"), ErrorKind::Toml,
       "TOML parse error: missing key 'model' in [pipeline.steps[1]]"},
      {"crop_from of the wrong type", pipeline(std::string(kDetector) + kClassifier + "crop_from = 1\n"),
       ErrorKind::Toml, "TOML parse error: key 'crop_from' in [pipeline.steps[1]] must be a string, found integer"},
      {"catalog key of the wrong type", "[pipeline]\nid = 'p'\nspecies_direct = 1\n" + std::string(kDetector),
       ErrorKind::Toml, "TOML parse error: key 'species_direct' in [pipeline] must be a boolean, found integer"},
      {"empty steps", pipeline("steps = []\n"), ErrorKind::InvalidPipelineManifest,
       "Invalid pipeline manifest: Pipeline must have exactly one detector step, found 0"},
      {"two detectors", pipeline(std::string(kDetector) + kDetector), ErrorKind::InvalidPipelineManifest,
       "Invalid pipeline manifest: Pipeline must have exactly one detector step, found 2"},
      {"only a classifier", pipeline(kClassifier), ErrorKind::InvalidPipelineManifest,
       "Invalid pipeline manifest: Pipeline must have exactly one detector step, found 0"},
      {"role in capitals", pipeline("[[pipeline.steps]]\nrole = 'Detector'\nmodel = 'det'\n"),
       ErrorKind::InvalidPipelineManifest, "Invalid pipeline manifest: Unknown pipeline step role: 'Detector'"},
      {"bad role reported before the count", pipeline(std::string(kClassifier) + "[[pipeline.steps]]\nrole = 'x'\nmodel = 'm'\n"),
       ErrorKind::InvalidPipelineManifest, "Invalid pipeline manifest: Unknown pipeline step role: 'x'"},
      {"detector with crop_from", pipeline(std::string(kDetector) + "crop_from = 'detector'\n"),
       ErrorKind::InvalidPipelineManifest, "Invalid pipeline manifest: detector pipeline steps cannot set crop_from"},
      {"classifier crop_from in capitals", pipeline(std::string(kDetector) + kClassifier + "crop_from = 'Detector'\n"),
       ErrorKind::InvalidPipelineManifest, "Invalid pipeline manifest: classifier crop_from must be 'detector', got 'Detector'"},
      {"catalog before provenance",
       "[pipeline]\nid = 'p'\ndisplay_name = ' '\n" + std::string(kDetector) + "[provenance]\nowner = ''\n",
       ErrorKind::InvalidPipelineManifest, "Invalid pipeline manifest: display_name must not be empty or whitespace"},
      {"provenance rule", pipeline(kDetector) + "[provenance]\njyra_relationship = 'x'\n", ErrorKind::InvalidPipelineManifest,
       "Invalid pipeline manifest: Unknown jyra_relationship: 'x' (expected 'first_party', 'third_party', or 'unverified')"},
      {"steps before catalog", "[pipeline]\nid = 'p'\ndisplay_name = ' '\nsteps = []\n", ErrorKind::InvalidPipelineManifest,
       "Invalid pipeline manifest: Pipeline must have exactly one detector step, found 0"},
      {"not utf-8", "[pipeline]\nid = '\xFF'\n", ErrorKind::Io, ""},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PipelineManifest> manifest = load(c.content);
    ASSERT_FALSE(manifest.ok());
    // The message is printed on a mismatch because rows with an empty expected message would
    // otherwise give no hint of what the loader objected to.
    EXPECT_EQ(manifest.error().kind(), c.kind) << manifest.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(manifest.error().message(), c.message);
    }
  }
}

TEST_F(PipelineFile, MissingFilesAndDirectoriesAreReported) {
  // The parent directory is absent too, which must still count as not found and not as a read
  // failure.
  std::filesystem::path missing = dir_ / "absent" / "pipeline.toml";
  Result<PipelineManifest> absent = load_pipeline_manifest(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind(), ErrorKind::ManifestNotFound);
  EXPECT_EQ(absent.error().message(), "Model manifest not found: " + missing.string());
  // The directory exists, so this is not ManifestNotFound; it cannot be read as a file and gives
  // Io.
  Result<PipelineManifest> directory = load_pipeline_manifest(dir_.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().kind(), ErrorKind::Io);
}

// A classifier written before the detector stays first, so code that needs the detector must look
// for its role and not take index 0. Two steps may name the same model, as the inline row does
// with 'a'. Unknown keys in a step are skipped, so a misspelt crop_from passes unnoticed instead
// of being refused.
TEST_F(PipelineFile, StepsKeepFileOrderAndRoles) {
  using Role = PipelineStepRole;
  struct Case {
    const char* name;
    std::string content;
    std::vector<PipelineStep> steps;
  } cases[] = {
      {"detector only", pipeline(kDetector), {{"det", Role::Detector}}},
      {"classifier first", pipeline(std::string(kClassifier) + kDetector), {{"cls", Role::Classifier}, {"det", Role::Detector}}},
      {"two classifiers", pipeline(std::string(kDetector) + kClassifier + "[[pipeline.steps]]\nrole = 'classifier'\nmodel = 'c2'\n"),
       {{"det", Role::Detector}, {"cls", Role::Classifier}, {"c2", Role::Classifier}}},
      {"inline array of inline tables",
       pipeline("steps = [{ role = 'detector', model = 'a' }, { role = 'classifier', model = 'a', crop_from = 'detector' }]\n"),
       {{"a", Role::Detector}, {"a", Role::Classifier}}},
      {"misspelt crop_from is ignored", pipeline(std::string(kDetector) + "crop_form = 'x'\nunknown = 3\n"),
       {{"det", Role::Detector}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PipelineManifest> manifest = load(c.content);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message();
    EXPECT_EQ(manifest->steps, c.steps);
  }
}

// A classifier accepts no crop_from value but 'detector', so writing it adds no information and
// the two manifests must compare equal as a whole.
TEST_F(PipelineFile, ClassifierCropFromDetectorEqualsNone) {
  Result<PipelineManifest> with = load(pipeline(std::string(kDetector) + kClassifier + "crop_from = 'detector'\n"));
  Result<PipelineManifest> without = load(pipeline(std::string(kDetector) + kClassifier));
  ASSERT_TRUE(with.ok() && without.ok());
  EXPECT_EQ(*with, *without);
}

TEST_F(PipelineFile, IdCatalogAndProvenanceAreKept) {
  // The extra key sits above the first header, which makes it a top-level key; the loader ignores
  // it, unlike a top-level model key, which it refuses.
  Result<PipelineManifest> manifest = load(
      "extra = 1\n[pipeline]\nid = ''\ndisplay_name = 'Lions'\nfamily = ['Felidae']\ngeo_scope = 'global'\n" +
      std::string(kDetector) + "[provenance]\ndeveloper = 'Dev'\njyra_relationship = 'first_party'\n");
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  // An empty id loads as it stands, whereas a blank display_name is refused.
  EXPECT_EQ(manifest->id, "");
  EXPECT_EQ(manifest->catalog.display_name, std::optional<std::string>("Lions"));
  EXPECT_EQ(manifest->catalog.geo_scope, std::optional<GeoScope>(GeoScope::Global));
  ASSERT_TRUE(manifest->provenance.has_value());
  EXPECT_EQ(manifest->provenance->jyra_relationship, std::optional<JyraRelationship>(JyraRelationship::FirstParty));

  // Without the optional sections the catalog is a default value, but provenance is absent
  // altogether.
  Result<PipelineManifest> bare = load(pipeline(kDetector));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->provenance.has_value());
  EXPECT_EQ(bare->catalog, CatalogMetadata{});
  // An empty [provenance] header differs from no header: it yields a record with nothing set, so
  // has_value tells whether the section was written.
  Result<PipelineManifest> empty_provenance = load(pipeline(kDetector) + "[provenance]\n");
  ASSERT_TRUE(empty_provenance.ok());
  EXPECT_EQ(empty_provenance->provenance, std::optional<ProvenanceRecord>(ProvenanceRecord{}));
}

}  // namespace
}  // namespace zembrel
