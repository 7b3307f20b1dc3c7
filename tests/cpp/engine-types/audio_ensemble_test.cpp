/*
 * Checks that an audio ensemble manifest is read from TOML into typed fields, and that a faulty
 * one fails with the expected error. Most tests start from an EnsembleDoc that loads, change a few
 * keys through edit_table, render it with text() and pass it to load_ensemble_text. Failures come
 * from successive stages: reading the file, parsing the TOML, typing keys and records, then the
 * value rules. Reader tests look for fragments of the message, while rule tests compare the whole
 * text, so rewording a rule message or swapping two rules can break them.
 */
#include "zembrel/types/audio_ensemble.h"

#include <gtest/gtest.h>

#include <string>

#include "support/ensemble_manifest_fixture.h"

namespace zembrel {
namespace {

using testing::edit_table;
using testing::EnsembleDoc;
using testing::failure_text;
using testing::load_ensemble_text;

// Builds the complete message of a broken value rule, prefix included, so that the rule tables can
// compare for equality instead of searching for a fragment.
std::string invalid(const std::string& text) { return "Invalid audio frame ensemble manifest: " + text; }
// Path failures have a prefix of their own, and FileNamesFollowThePathRule relies on its first
// word to decide when to check the error kind as well.
std::string traversal(const std::string& text) { return "Path traversal or absolute path rejected: " + text; }

TEST(EnsembleManifest, AValidFileLoadsWithItsDefaultsAndTextsAsWritten) {
  EnsembleDoc doc;
  // Three tolerances in one member: blanks around the id are kept, negative zero passes the
  // non-negative offset rule (MemberRulesRunMemberByMember shows -0.001 failing), and the unknown
  // key 'notes' does not stop the load.
  doc.members[0] = edit_table(doc.members[0], "id = '  m1 '\noffset_s = -0.0\nnotes = 'ignored'");
  // The distribution lists b before a and writes a as an integer, so the comparison below covers
  // both the ordering by name and the conversion of 1 to 1.0f. The unknown [extra] table must not
  // stop the load either.
  doc.extra = "[catalog]\nfamily = ['thrush']\n\n[drift_reference]\nclass_distribution = { b = 0.25, a = 1 }\n"
              "[extra]\nx = 1\n";
  Result<AudioEnsembleManifest> loaded = load_ensemble_text(doc.text());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->id, "birds");
  EXPECT_EQ(loaded->frame_rate_hz, 50.0f);
  EXPECT_EQ(loaded->inference_batch_size, 200u);
  EXPECT_FALSE(loaded->is_default);
  EXPECT_FALSE(loaded->version);
  EXPECT_FALSE(loaded->description);
  EXPECT_FALSE(loaded->auxiliary);
  EXPECT_FALSE(loaded->provenance);
  ASSERT_EQ(loaded->members.size(), 2u);
  EXPECT_EQ(loaded->members[0].id, "  m1 ");
  EXPECT_EQ(loaded->members[1].file, "m2.onnx");
  EXPECT_EQ(loaded->frontend.channel_selection, ChannelSelection::Average);
  EXPECT_EQ(loaded->frontend.n_fft, 512u);
  EXPECT_EQ(loaded->catalog.family, std::vector<std::string>{"thrush"});
  ASSERT_TRUE(loaded->drift_reference);
  // Exact float comparison works here because 1 and 0.25 both have exact binary representations. A
  // value such as 0.1 would have to be written as the same float literal.
  EXPECT_EQ(loaded->drift_reference->class_distribution, (DriftReference{{"a", 1.0f}, {"b", 0.25f}}));

  // The same document is loaded again with the auxiliary part added, so the edited member and the
  // extra tables are still in it. The first load has already shown that leaving the part out gives
  // an empty optional, not an error.
  doc.auxiliary = EnsembleDoc::auxiliary_body();
  Result<AudioEnsembleManifest> with_auxiliary = load_ensemble_text(doc.text());
  ASSERT_TRUE(with_auxiliary) << with_auxiliary.error().message();
  ASSERT_TRUE(with_auxiliary->auxiliary);
  EXPECT_EQ(with_auxiliary->auxiliary->merge.size(), 2u);
  EXPECT_EQ(with_auxiliary->auxiliary->merge[1].to, "b");
}

TEST(EnsembleManifest, FileProblemsAndOtherManifestKindsAreToldApart) {
  // The directory is new, so ensemble.toml cannot exist in it. The directory path itself then
  // serves as something that exists but cannot be read as a file, which must give an Io error
  // instead of the not-found message.
  const std::filesystem::path dir = testing::fresh_test_dir();
  Result<AudioEnsembleManifest> missing = load_audio_ensemble_manifest(dir / "ensemble.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Model manifest not found: " + (dir / "ensemble.toml").string());
  Result<AudioEnsembleManifest> directory = load_audio_ensemble_manifest(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ErrorKind::Io);

  // The cases put their additions in front of this text because a bare TOML key belongs to the
  // table header above it. Written after the valid text, 'pipeline = 1' would land in the last
  // table and no longer be a top-level key.
  const std::string valid = EnsembleDoc{}.text();
  // The kinds show which check comes first. A broken line after [model] gives Toml, so parsing
  // precedes the look at which tables are present. The byte E9 opens a multi-byte UTF-8 sequence
  // that the following quote cannot continue, and this counts as a failure to read the file, not
  // as a syntax error.
  const struct {
    const char* name;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"a model table beside the ensemble", "[model]\nid = 'x'\n" + valid, ErrorKind::ExpectedEnsembleManifest},
      {"a pipeline key of any type", "pipeline = 1\n" + valid, ErrorKind::ExpectedEnsembleManifest},
      {"a syntax error beats the model table", "[model]\nid = = 'x'\n", ErrorKind::Toml},
      {"not valid UTF-8", "[ensemble]\nid = '\xE9'\n", ErrorKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AudioEnsembleManifest> loaded = load_ensemble_text(c.text);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind);
  }
}

// Reader errors name the offending key or value; `fragments` must all occur in the message.
TEST(EnsembleManifest, ReaderErrorsNameTheKeyTheRecordOrTheAcceptedValues) {
  // An edit of the form '-key' removes that key, while 'key = value' sets it. The sample rate
  // 4294967296 is 2^32, one more than an unsigned 32-bit field can hold, and 150.0 is refused for
  // a count although it is a whole number.
  const struct {
    const char* name;
    std::string ensemble_edits;
    std::string frontend_edits;
    std::vector<std::string> fragments;
  } cases[] = {
      {"combine is required", "-combine", "", {"missing key 'combine'", "[ensemble]"}},
      {"values are case-sensitive", "combine = 'Mean'", "", {"'Mean'", "'mean'"}},
      {"an unknown combine", "combine = 'median'", "", {"'median'", "'mean'"}},
      {"an unknown channel selection", "", "channel_selection = 'left'",
       {"'left'", "'average', 'lower_spectrogram_energy'"}},
      {"an unknown short-window policy", "", "short_window = 'pad'", {"'pad'", "'stop', 'skip'"}},
      {"a float for a count", "frames_per_window = 150.0", "", {"frames_per_window", "integer"}},
      {"a negative count", "class_count = -1", "", {"class_count", "-1"}},
      {"a rate beyond 32 bits", "", "sample_rate = 4294967296", {"sample_rate"}},
      {"a text for a real", "frame_rate_hz = 'fast'", "", {"frame_rate_hz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnsembleDoc doc;
    doc.ensemble = edit_table(doc.ensemble, c.ensemble_edits);
    doc.frontend = edit_table(doc.frontend, c.frontend_edits);
    Result<AudioEnsembleManifest> loaded = load_ensemble_text(doc.text());
    ASSERT_FALSE(loaded);
    // Kind Toml shows that the reader refused the value before the value rules ran. A class_count
    // of -1 therefore never reaches the rule that demands more than 0, whereas 0 does and gets
    // that rule's message.
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Toml);
    for (const std::string& fragment : c.fragments)
      EXPECT_NE(loaded.error().message().find(fragment), std::string::npos) << loaded.error().message();
  }
}

TEST(EnsembleManifest, RecordShapesAreCheckedWithTheirRecordNames) {
  // Header and front end are kept as separate blocks so that a case can leave one out or put a
  // scalar in its place. Where a case replaces a table by a scalar, the scalar comes first, since
  // after a table header it would become a key of that table.
  const std::string header = "[ensemble]\n" + EnsembleDoc{}.ensemble + "\n";
  const std::string frontend = "[frontend]\n" + EnsembleDoc::frontend_body() + "\n";
  const struct {
    const char* name;
    std::string text;
    // For a value that should be a table, the expected fragment is the name of the record being
    // read, so renaming one of these record names in the reader's messages breaks the test.
    // [member] in single brackets is a table but not an array, and is reported by key instead.
    std::string fragment;
  } cases[] = {
      {"no frontend table", header + "[[member]]\n" + EnsembleDoc::member_body("m", "m.onnx"),
       "missing key 'frontend'"},
      {"ensemble is not a table", "ensemble = 3\n" + frontend, "struct RawAudioEnsembleHeader"},
      {"frontend is not a table", "frontend = 'x'\n" + header, "struct CachedSpectrogramConfig"},
      {"a single [member] table", header + frontend + "[member]\n" + EnsembleDoc::member_body("m", "m.onnx"),
       "key 'member' in the top level must be an array"},
      {"a member that is not a table", "member = [1]\n" + header + frontend, "struct AudioEnsembleMember"},
      {"auxiliary is not a table", "auxiliary = 1\n" + header + frontend, "struct AudioEnsembleAuxiliary"},
      {"a merge entry that is not a table",
       header + frontend + "[auxiliary]\n" + edit_table(EnsembleDoc::auxiliary_body(), "merge = ['x']"),
       "struct AuxiliaryMerge"},
      {"drift reference is not a table", "drift_reference = 1\n" + header + frontend, "struct DriftReference"},
      {"a catalog scope outside its values", header + frontend + "[catalog]\ngeo_scope = 'local'\n", "'local'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AudioEnsembleManifest> loaded = load_ensemble_text(c.text);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Toml);
    EXPECT_NE(loaded.error().message().find(c.fragment), std::string::npos) << loaded.error().message();
  }
}

// Each document holds several faults, and the fragment tells which one was reported. This pins the
// reader to walking the keys as the file lists them, then looking for required keys that were
// absent. Looking up fields in declaration or alphabetical order would report a different key in
// some of these cases.
TEST(EnsembleManifest, PresentKeysAreReadInFileOrderBeforeMissingOnes) {
  const std::string member = "[[member]]\n" + EnsembleDoc::member_body("m", "m.onnx");
  const std::string frontend = "[frontend]\n" + edit_table(EnsembleDoc::frontend_body(), "n_fft = 'big'") + "\n";
  // This block lacks id and has a wrongly typed max_classes. Placed first, it must yield
  // max_classes, ahead of both the missing id and the bad n_fft in the front end. With the front
  // end placed first, n_fft is reported instead.
  const std::string ensemble = "[ensemble]\n" + edit_table(EnsembleDoc{}.ensemble, "-id\nmax_classes = 'x'") + "\n";
  const struct {
    const char* name;
    std::string text;
    std::string fragment;
  } cases[] = {
      // Sorted by name, "class_count" would come first; the file has "max_classes" earlier.
      {"an earlier bad key before a later one", "[ensemble]\nmax_classes = 'x'\nclass_count = 'y'\n",
       "key 'max_classes'"},
      {"the same keys swapped", "[ensemble]\nclass_count = 'y'\nmax_classes = 'x'\n", "key 'class_count'"},
      {"a bad present key before a missing one", ensemble + frontend + member, "key 'max_classes'"},
      {"the frontend first in the file", frontend + ensemble + member, "key 'n_fft'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AudioEnsembleManifest> loaded = load_ensemble_text(c.text);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find(c.fragment), std::string::npos) << loaded.error().message();
  }
}

// One change to the valid document and its outcome. An empty edit string leaves that table as the
// fixture wrote it, so a case normally touches just the table whose rule it targets.
struct RuleCase {
  std::string ensemble_edits;
  std::string frontend_edits;
  std::string message;  // "loaded" when the file passes
};

TEST(EnsembleManifest, HeaderAndFrontEndRulesRunInOrderWithTheirMessages) {
  // Several values sit on a limit. 1e39 is finite as a double but overflows a float to infinity,
  // and 1.0000001 still lies above 1 after rounding to float. With n_fft 512 the filter needs 512
  // / 2 + 1 = 257 columns, so 256 fails; with n_fft 3 integer division gives 3 / 2 + 1 = 2, so odd
  // sizes load. The last case multiplies 2.5 by 0.4 to exactly one frame, although neither factor
  // is whole.
  const RuleCase cases[] = {
      {"id = ' \t'", "", invalid("[ensemble].id must not be empty")},
      {"id = ' a/b. '", "", "loaded"},
      {"kind = 'Audio_frame_ensemble'", "",
       invalid("[ensemble].kind must be 'audio_frame_ensemble', got 'Audio_frame_ensemble'")},
      {"frame_rate_hz = 1e39", "", invalid("[ensemble].frame_rate_hz must be finite and positive")},
      {"frame_rate_hz = 0", "", invalid("[ensemble].frame_rate_hz must be finite and positive")},
      {"frames_per_window = 0", "", invalid("[ensemble].frames_per_window must be greater than 0")},
      {"class_count = 0", "", invalid("[ensemble].class_count must be greater than 0")},
      {"confidence_threshold = nan", "", invalid("[ensemble].confidence_threshold must be finite and in [0,1]")},
      {"confidence_threshold = 1.0000001", "", invalid("[ensemble].confidence_threshold must be finite and in [0,1]")},
      {"confidence_threshold = 0", "", "loaded"},
      {"confidence_threshold = 1", "", "loaded"},
      {"max_classes = 0", "", invalid("[ensemble].max_classes must be in 1..=3, got 0")},
      {"max_classes = 4", "", invalid("[ensemble].max_classes must be in 1..=3, got 4")},
      {"max_classes = 3", "", "loaded"},
      {"inference_batch_size = 0", "", invalid("[ensemble].inference_batch_size must be greater than 0")},
      {"labels_sha256 = '" + std::string(63, 'a') + "'", "",
       invalid("[ensemble].labels_sha256 must be exactly 64 hexadecimal characters")},
      {"labels_sha256 = '" + std::string(63, 'a') + "g'", "",
       invalid("[ensemble].labels_sha256 must be exactly 64 hexadecimal characters")},
      {"labels_sha256 = '" + std::string(64, 'F') + "'", "", "loaded"},
      {"", "sample_rate = 0", invalid("frontend.sample_rate must be greater than 0")},
      {"", "n_fft = 1", invalid("frontend.n_fft must be at least 2")},
      {"", "n_fft = 3\nwin_length = 3\nfilter_columns = 2\nchunk_samples = 3", "loaded"},
      {"", "win_length = 0", invalid("frontend.win_length must be in 1..=n_fft")},
      {"", "win_length = 513", invalid("frontend.win_length must be in 1..=n_fft")},
      {"", "hop_length = 0", invalid("frontend.hop_length must be greater than 0")},
      {"", "filter_columns = 256",
       invalid("frontend.filter_columns must equal n_fft / 2 + 1 and filter_rows must be positive")},
      {"", "chunk_samples = 511",
       invalid("frontend.chunk_samples must be >= n_fft and chunk_columns must be positive")},
      {"", "window_duration_s = inf", invalid("frontend.window_duration_s must be finite and positive")},
      {"", "min_coverage_columns = 301",
       invalid("frontend.window_columns must be positive and min_coverage_columns must be in 1..=window_columns")},
      {"", "min_coverage_columns = 300", "loaded"},
      {"", "audio_power = 0", invalid("frontend.audio_power must be finite and positive")},
      {"", "channel_check_seconds = 0", invalid("frontend.channel_check_seconds must be finite and positive")},
      {"", "channel_check_seconds = 2.5", invalid("frontend.channel_check_seconds must be a whole number of seconds")},
      {"", "window_sha256 = 'abc'", invalid("frontend.window_sha256 must be exactly 64 hexadecimal characters")},
      {"frames_per_window = 149", "",
       invalid("frames_per_window 149 must equal frame_rate_hz 50 \xc3\x97 window_duration_s 3")},
      {"frames_per_window = 1\nframe_rate_hz = 2.5", "window_duration_s = 0.4", "loaded"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.ensemble_edits + " / " + c.frontend_edits);
    EnsembleDoc doc;
    doc.ensemble = edit_table(doc.ensemble, c.ensemble_edits);
    doc.frontend = edit_table(doc.frontend, c.frontend_edits);
    // failure_text yields 'loaded' for a success and the error message otherwise, so one
    // comparison covers both outcomes.
    EXPECT_EQ(failure_text(load_ensemble_text(doc.text())), c.message);
  }
}

TEST(EnsembleManifest, FileNamesFollowThePathRule) {
  const struct {
    std::string labels_file;
    std::string message;
  } cases[] = {
      {"../labels.txt", traversal("[ensemble].labels_file: '../labels.txt'")},
      {"/etc/labels.txt", traversal("[ensemble].labels_file: '/etc/labels.txt'")},
      {"sub\\\\labels.txt", traversal("[ensemble].labels_file: 'sub\\labels.txt'")},
      {"sub/../../labels.txt", traversal("[ensemble].labels_file: 'sub/../../labels.txt'")},
      {"..\\u0000", traversal(std::string("[ensemble].labels_file: '..") + '\0' + "'")},
      {"labels\\u0007.txt", traversal("[ensemble].labels_file: 'labels\a.txt'")},
      {"labels\\u0085.txt", traversal("[ensemble].labels_file: 'labels\xc2\x85.txt'")},
      {"  ", invalid("[ensemble].labels_file must not be empty")},
      {"\\u3000", invalid("[ensemble].labels_file must not be empty")},
      {"./labels.txt", "loaded"},
      {"sub/labels.txt", "loaded"},
      {"..labels.txt", "loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels_file);
    EnsembleDoc doc;
    doc.ensemble = edit_table(doc.ensemble, "labels_file = \"" + c.labels_file + "\"");
    Result<AudioEnsembleManifest> loaded = load_ensemble_text(doc.text());
    EXPECT_EQ(failure_text(loaded), c.message);
    // Traversal has its own error kind besides its own text. The failure check comes first because
    // error() has no meaning for a file that loaded.
    if (!loaded && c.message.starts_with("Path")) {
      EXPECT_EQ(loaded.error().kind(), ErrorKind::PathTraversal);
    }
  }
}

TEST(EnsembleManifest, MemberRulesRunMemberByMember) {
  // The cases derive their members from this one valid body, so each edit breaks a chosen rule.
  // The repeated id gets another file and the repeated file another id, otherwise the two
  // duplicate rules could not be told apart.
  const std::string m1 = EnsembleDoc::member_body("m1", "m1.onnx");
  const struct {
    const char* name;
    // Replaces the fixture's member list as a whole, which is how the case without members gets an
    // empty one. In 'own rules before duplicates' the second member has both a size of 0 and the
    // id m1 again, and the size must be reported. Ids are compared without trimming, so 'm1' and
    // 'm1 ' are distinct.
    std::vector<std::string> members;
    std::string message;
  } cases[] = {
      {"no member at all", {}, invalid("audio frame ensemble must contain at least one member")},
      {"a blank id", {edit_table(m1, "id = ' '")}, invalid("ensemble member id must not be empty")},
      {"a file outside", {edit_table(m1, "file = '../m.onnx'")}, traversal("ensemble member file: '../m.onnx'")},
      {"a short digest", {edit_table(m1, "sha256 = 'ab'")},
       invalid("ensemble member sha256 must be exactly 64 hexadecimal characters")},
      {"an empty model", {edit_table(m1, "size_bytes = 0")},
       invalid("ensemble member 'm1' size_bytes must be greater than 0")},
      {"a blank output name", {edit_table(m1, "output_name = ''")},
       invalid("ensemble member 'm1' input_name and output_name must not be empty")},
      {"a negative offset", {edit_table(m1, "offset_s = -0.001")},
       invalid("ensemble member 'm1' offset_s must be finite and non-negative")},
      {"a repeated id", {m1, edit_table(m1, "file = 'other.onnx'")}, invalid("duplicate ensemble member id 'm1'")},
      {"own rules before duplicates", {m1, edit_table(m1, "size_bytes = 0")},
       invalid("ensemble member 'm1' size_bytes must be greater than 0")},
      {"ids differing by blanks", {m1, edit_table(m1, "id = 'm1 '\nfile = 'other.onnx'")}, "loaded"},
      {"a repeated file", {m1, edit_table(m1, "id = 'm2'")}, invalid("duplicate ensemble member file 'm1.onnx'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnsembleDoc doc;
    doc.members = c.members;
    EXPECT_EQ(failure_text(load_ensemble_text(doc.text())), c.message);
  }
}

TEST(EnsembleManifest, AuxiliaryAndCatalogRules) {
  // The auxiliary front end obeys the same n_fft rule as the primary one, but its messages start
  // with 'auxiliary.frontend', so the label has to follow the table being checked. Merge targets
  // must be unique while sources may repeat: the loading case maps 'x' to both 'a' and 'b'.
  const struct {
    const char* name;
    std::string auxiliary_edits;
    std::string auxiliary_frontend_edits;
    // Raw tables added to the document. The case that writes [[auxiliary.merge]] here must also
    // remove the inline merge key, since TOML does not allow one key to be defined in both forms.
    std::string extra;
    std::string message;
  } cases[] = {
      {"a blank labels file", "labels_file = ' '", "", "", invalid("auxiliary labels_file must not be empty")},
      {"another frame rate", "frame_rate_hz = 50.5", "", "",
       invalid("auxiliary frame_rate_hz must match the primary frame_rate_hz")},
      {"its own front end label", "", "n_fft = 1", "", invalid("auxiliary.frontend.n_fft must be at least 2")},
      {"its own frame relation", "frames_per_window = 100", "", "",
       invalid("auxiliary frames_per_window must equal frame_rate_hz \xc3\x97 window_duration_s")},
      {"no merge list", "-merge", "", "", invalid("auxiliary merge list must not be empty")},
      {"a blank merge name", "merge = [{from = ' ', to = 'a'}]", "", "",
       invalid("auxiliary merge names must not be empty")},
      {"a repeated target", "merge = [{from = 'x', to = 'a'}, {from = 'y', to = 'a'}]", "", "",
       invalid("auxiliary merge target 'a' appears more than once")},
      {"merge as an array of tables", "-merge", "",
       "[[auxiliary.merge]]\nfrom = 'x'\nto = 'a'\n[[auxiliary.merge]]\nfrom = 'x'\nto = 'b'\n", "loaded"},
      {"a repeated family", "", "", "[catalog]\nfamily = ['a', 'a']\n",
       invalid("[catalog].family entries must be non-empty and unique")},
      {"a blank family", "", "", "[catalog]\nfamily = [\"\\u00a0\"]\n",
       invalid("[catalog].family entries must be non-empty and unique")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnsembleDoc doc;
    // The auxiliary part is optional in the fixture, so its body has to be set in each round, even
    // where the edit is empty and the case is about the catalog.
    doc.auxiliary = edit_table(EnsembleDoc::auxiliary_body(), c.auxiliary_edits);
    doc.auxiliary_frontend = edit_table(doc.auxiliary_frontend, c.auxiliary_frontend_edits);
    doc.extra = c.extra;
    EXPECT_EQ(failure_text(load_ensemble_text(doc.text())), c.message);
  }
}

}  // namespace
}  // namespace zembrel
