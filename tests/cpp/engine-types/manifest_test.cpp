/*
 * Follows a model manifest from file to ModelManifest: the file is read, parsed as TOML, told
 * apart from a pipeline document, read into typed fields, and then put through rules in a fixed
 * order where the first failure is the result. Tests set or extend the text tables of a
 * ManifestDoc and load it through the fixture, while the path and blank-text helpers are also
 * called directly. The step-order test puts two faults in nearly every document to show which rule
 * runs first. The log test has to clear the shared captured events before each load, and the last
 * test only asks that the loader returns.
 */
#include "zembrel/types/manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/log_capture.h"
#include "support/manifest_fixture.h"
#include "zembrel/types/text.h"

namespace zembrel {
namespace {

using testing::failure_of;
using testing::invalid;
using testing::load_doc;
using testing::load_text;
using testing::ManifestDoc;

// The kind depends on the cause. A path that does not exist, here not even its parent, is
// ManifestNotFound. A directory exists but cannot be read as a manifest, so it is Io. Bytes that
// are not UTF-8 are also Io and not Toml, which means the encoding is judged before the TOML is
// parsed.
TEST(ManifestFile, AMissingFileIsNotFoundAndUnreadableContentIsAnIoError) {
  const std::filesystem::path dir = testing::fresh_test_dir();
  const std::filesystem::path missing = dir / "absent" / "manifest.toml";
  Result<ModelManifest> not_found = load_manifest(missing);
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(not_found.error().kind(), ErrorKind::ManifestNotFound);
  EXPECT_EQ(not_found.error().message(), "Model manifest not found: " + missing.string());

  Result<ModelManifest> directory = load_manifest(dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().kind(), ErrorKind::Io);

  const std::filesystem::path latin1 = dir / "latin1.toml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is loaded. In UTF-8 the byte E9 must be followed by continuation bytes; here a quote
  // follows, so the text is malformed.
  std::ofstream(latin1, std::ios::binary) << "[model]\nid = '\xE9'\n";
  Result<ModelManifest> not_utf8 = load_manifest(latin1);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().kind(), ErrorKind::Io);
}

// A root key named pipeline decides the kind whatever its type: even pipeline = 3 in front of a
// complete model manifest counts. That check needs a parsed document, so text that is not TOML
// stays a Toml error although it mentions pipeline.
TEST(ManifestDocument, PipelineDocumentsAndReadingFailuresHaveTheirOwnKinds) {
  // The untouched fixture is a complete manifest. The pipeline key is put in front of it because a
  // key written after a table header would belong to that table and not to the root.
  const std::string complete = ManifestDoc{}.text();
  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"root key named pipeline", "pipeline = 3\n" + complete, ErrorKind::ExpectedModelManifest},
      {"pipeline table without model", "[pipeline]\nid = 'p'\n", ErrorKind::ExpectedModelManifest},
      {"not TOML though it says pipeline", "pipeline = = 1\n", ErrorKind::Toml},
      {"missing inference table",
       "[model]\nid = 'a'\nformat = 'onnx'\nfile = 'm.onnx'\n[preprocessing]\nmethod = 'resize'\n"
       "[postprocessing]\nmethod = 'softmax'\n",
       ErrorKind::Toml},
      {"missing required model key", "[model]\nid = 'a'\nformat = 'onnx'\n[preprocessing]\nmethod = 'x'\n",
       ErrorKind::Toml},
      {"negative onnx_size_bytes", complete + "\n", ErrorKind::Toml},
      {"key given twice", complete + "[model]\nid = 'again'\n", ErrorKind::Toml},
      {"wrong type for default", "", ErrorKind::Toml},
  };
  // These two rows get their text here by index, 5 and 7. Inserting or removing a row above them
  // shifts the targets, so the numbers must move along. The first uses -1 for a size that is
  // stored unsigned, the second an integer where a boolean is expected.
  cases[5].text = testing::doc_with_model("id = 'a'\nformat = 'onnx'\nfile = 'm.onnx'\nonnx_size_bytes = -1\n").text();
  cases[7].text = testing::doc_with_model("id = 'a'\nformat = 'onnx'\nfile = 'm.onnx'\ndefault = 1\n").text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ModelManifest> result = load_text(c.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
  }
  // The kind Toml covers many causes, so the row at index 3 is loaded again to check that the
  // message names the absent table.
  Result<ModelManifest> missing_table = load_text(cases[3].text);
  EXPECT_NE(missing_table.error().message().find("inference"), std::string::npos) << missing_table.error().message();
}

// Extra keys inside a known table and whole extra tables both pass, whatever their types, so a
// manifest that carries more than the loader reads still loads.
TEST(ManifestDocument, UnknownTablesAndKeysAreIgnored) {
  ManifestDoc doc;
  doc.model += "colour = 'red'\n";
  doc.extra = "[extra]\nanything = [1, 'two']\n";
  Result<ModelManifest> result = load_doc(doc);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->id, "cam");
}

// Empty and blank are different here: an id or file of '' is refused, while one made of spaces
// passes. The format and subtype are matched by exact case. An unsupported format has a message of
// its own, without the wrapping that invalid() gives the other rules.
TEST(ModelTable, FormatIdFileAndSubtypeRules) {
  struct Case {
    const char* name;
    const char* model;
    std::string failure;  // "loaded" when the manifest loads
  } cases[] = {
      {"capital format", "id = 'a'\nformat = 'ONNX'\nfile = 'm.onnx'\n",
       "Unsupported model format 'ONNX' for this engine flavor."},
      {"tflite passes the loader", "id = 'a'\nformat = 'tflite'\nfile = 'm.tflite'\n", "loaded"},
      {"empty id", "id = ''\nformat = 'onnx'\nfile = 'm.onnx'\n", invalid("model id must not be empty")},
      {"blank id is kept", "id = ' '\nformat = 'onnx'\nfile = 'm.onnx'\n", "loaded"},
      {"empty file", "id = 'a'\nformat = 'onnx'\nfile = ''\n", invalid("model file must not be empty")},
      {"blank file passes", "id = 'a'\nformat = 'onnx'\nfile = '  '\n", "loaded"},
      {"capital subtype", "id = 'a'\nformat = 'onnx'\nfile = 'm.onnx'\nsubtype = 'Overhead'\n",
       invalid("Unknown model subtype: 'Overhead' (expected 'standard' or 'overhead')")},
      {"overhead subtype", "id = 'a'\nformat = 'onnx'\nfile = 'm.onnx'\nsubtype = 'overhead'\n", "loaded"},
      {"zero size", "id = 'a'\nformat = 'onnx'\nfile = 'm.onnx'\nonnx_size_bytes = 0\n", "loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(load_doc(testing::doc_with_model(c.model))), c.failure);
  }
}

// Text is kept without trimming, as ' cam v2 ' shows, and the hash 'ABC' is stored without any
// test of its form. The untouched fixture is loaded at the end to show the other side: what each
// field holds when its key is absent.
TEST(ModelTable, ValuesAreStoredAsWrittenWithDefaultsFilledIn) {
  ManifestDoc doc;
  doc.model =
      "id = ' cam v2 '\nformat = 'onnx'\nfile = 'nets/model.onnx'\nfile_fp16 = 'nets/model_fp16.onnx'\n"
      "default = true\nsubtype = 'overhead'\nonnx_sha256 = 'ABC'\nonnx_size_bytes = 9223372036854775807\n"
      "version = '2.0'\ndescription = 'a camera model'\ndisplay_name = 'Cam'\nfamily = ['deer']\n";
  doc.extra = "[labels]\nfile = 'labels.csv'\nformat = 'index_name_csv'\n\n[provenance]\nowner = 'lab'\n\n"
              "[drift_reference]\nclass_distribution = { deer = 1, fox = 0.25 }\n";
  Result<ModelManifest> result = load_doc(doc);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const ModelManifest& m = *result;
  EXPECT_EQ(m.id, " cam v2 ");
  EXPECT_EQ(m.format, "onnx");
  EXPECT_EQ(m.file, "nets/model.onnx");
  EXPECT_EQ(m.file_fp16, std::optional<std::string>("nets/model_fp16.onnx"));
  EXPECT_TRUE(m.is_default);
  EXPECT_EQ(m.subtype, ModelSubtype::Overhead);
  EXPECT_EQ(m.onnx_sha256, std::optional<std::string>("ABC"));
  // This is the largest signed 64-bit integer, the range TOML asks parsers to support, and it must
  // arrive without losing digits. The field itself is unsigned.
  EXPECT_EQ(m.onnx_size_bytes, std::optional<std::uint64_t>(9223372036854775807ull));
  EXPECT_EQ(m.version, std::optional<std::string>("2.0"));
  EXPECT_EQ(m.description, std::optional<std::string>("a camera model"));
  EXPECT_EQ(m.catalog.display_name, std::optional<std::string>("Cam"));
  ASSERT_TRUE(m.provenance.has_value());
  EXPECT_EQ(m.provenance->owner, std::optional<std::string>("lab"));
  ASSERT_TRUE(m.drift_reference.has_value());
  // The manifest writes this share as the integer 1, next to 0.25 for the other class; whole
  // numbers are read as floats too.
  EXPECT_EQ(m.drift_reference->at("deer"), 1.0f);
  EXPECT_EQ(m.labels_file, std::optional<std::string>("labels.csv"));
  EXPECT_EQ(m.label_format, std::optional<LabelFormat>(LabelFormat::IndexNameCsv));
  // The document sets no precision, so Fp32 is the default.
  EXPECT_EQ(m.precision, Precision::Fp32);
  EXPECT_FALSE(m.trt.has_value());
  EXPECT_FALSE(m.crop.has_value());
  EXPECT_FALSE(m.embedding_metric.has_value());

  // Absent optional keys leave their fields empty, but is_default and subtype are plain values and
  // so must get false and Standard.
  Result<ModelManifest> bare = load_doc(ManifestDoc{});
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->is_default);
  EXPECT_EQ(bare->subtype, ModelSubtype::Standard);
  EXPECT_FALSE(bare->provenance.has_value());
  EXPECT_FALSE(bare->drift_reference.has_value());
  EXPECT_FALSE(bare->labels_file.has_value());
  EXPECT_FALSE(bare->label_format.has_value());
  EXPECT_EQ(bare->catalog, CatalogMetadata{});
}

// Only '/' separates components, and only a component that is exactly '..' is refused: 'a//../b'
// fails, while '..model.onnx' and 'a\..\b.onnx' pass. A backslash matters only at the very start,
// where the path counts as absolute. An empty path passes here because an empty model file has its
// own rule. With both a '..' and a newline, the '..' is reported, so control characters are looked
// for last.
TEST(PathRule, RefusesAbsolutePathsLeadingBackslashesAndParentComponents) {
  using namespace std::literals;
  struct Case {
    // A view with a length, made by the sv suffix, keeps the text after the NUL. Built from a
    // plain literal, the path would end at "model.onnx" and the row would test an ordinary name.
    std::string_view path;
    const char* failure;  // nullptr: accepted
  } cases[] = {
      {"/models/m.onnx", "model file: absolute path not allowed: '/models/m.onnx'"},
      {"\\models\\m.onnx", "model file: absolute path not allowed: '\\models\\m.onnx'"},
      {"a/../b.onnx", "model file: parent directory traversal not allowed: 'a/../b.onnx'"},
      {"..", "model file: parent directory traversal not allowed: '..'"},
      {"a//../b", "model file: parent directory traversal not allowed: 'a//../b'"},
      {"..model.onnx", nullptr},
      {"./nets/./m.onnx", nullptr},
      {"..\\evil.onnx", nullptr},
      {"a\\..\\b.onnx", nullptr},
      {"", nullptr},
      {"caf\xC3\xA9.onnx", nullptr},
      // The operating system would stop at the NUL and open "model.onnx".
      {"model.onnx\0junk"sv, "model file: control character not allowed: \"model.onnx\\0junk\""},
      {"nets/m\n.onnx", "model file: control character not allowed: \"nets/m\\n.onnx\""},
      {"m\x7F.onnx", "model file: control character not allowed: \"m\\u{7f}.onnx\""},
      {"../a\nb", "model file: parent directory traversal not allowed: '../a\nb'"},
  };
  for (const Case& c : cases) {
    // The path is quoted so that NUL and other control characters can be seen in the trace.
    SCOPED_TRACE(debug_quote(c.path));
    Result<void> result = reject_unsafe_path(c.path, "model file");
    if (c.failure == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error().message();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), ErrorKind::PathTraversal);
      // The role passed in, "model file", leads the specific text. Control-character messages show
      // the path escaped in double quotes, while the other messages show it raw in single quotes,
      // even with a newline in it.
      EXPECT_EQ(result.error().message(), std::string("Path traversal or absolute path rejected: ") + c.failure);
    }
  }
}

// The message names the role of the path at fault, so a reader can tell file_fp16 and the labels
// file from the main model file.
TEST(PathRule, NamesEachFileOfTheManifest) {
  ManifestDoc fp16;
  fp16.model = "id = 'a'\nformat = 'onnx'\nfile = 'm.onnx'\nfile_fp16 = '../m16.onnx'\n";
  // The fp16 path is judged whatever the precision, before [inference.trt] and [postprocessing].
  fp16.inference = "strategy = 'single'\nprecision = 'fp32'\n[inference.trt]\nbuilder_optimization_level = 0\n";
  fp16.postprocessing = "method = 'nope'\n";
  EXPECT_EQ(failure_of(load_doc(fp16)),
            "Path traversal or absolute path rejected: fp16 model file: parent directory traversal not allowed: "
            "'../m16.onnx'");

  ManifestDoc labels;
  labels.extra = "[labels]\nfile = '/etc/labels.txt'\nformat = 'one_per_line'\n";
  EXPECT_EQ(failure_of(load_doc(labels)),
            "Path traversal or absolute path rejected: label file: absolute path not allowed: '/etc/labels.txt'");
}

// An absent value is a success that holds nothing, and a value with some text comes back
// untrimmed. The last blank string is U+3000, the ideographic space, so blankness covers Unicode
// whitespace and not just ASCII.
TEST(BlankTest, AbsentPassesAndBlankFailsWithTheKeyName) {
  // The arrow looks through the Result at the optional inside it: the call succeeds and the
  // optional is empty.
  EXPECT_FALSE(validate_opt_nonblank(std::nullopt, "owner")->has_value());
  EXPECT_EQ(*validate_opt_nonblank(std::string(" lab "), "owner"), std::optional<std::string>(" lab "));
  for (const char* blank : {"", " ", "\t\n", "\xE3\x80\x80"}) {
    SCOPED_TRACE(blank);
    Result<std::optional<std::string>> result = validate_opt_nonblank(std::string(blank), "owner");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Invalid manifest: owner must not be empty or whitespace");
  }
  // The third argument sets the kind of the error, so the same test can serve pipeline manifests.
  Result<std::optional<std::string>> pipeline =
      validate_opt_nonblank(std::string(""), "developer", ErrorKind::InvalidPipelineManifest);
  EXPECT_EQ(pipeline.error().kind(), ErrorKind::InvalidPipelineManifest);
}

// Each case holds two faults; the one of the earlier step is reported.
TEST(ManifestStepOrder, TheFirstFailingStepDecides) {
  // A classifier that needs a [labels] table. The row that uses it adds none, which is its first
  // fault.
  const std::string sigmoid_classifier = "method = 'sigmoid'\nconfidence_threshold = 0.5\n";
  struct Case {
    const char* name;
    ManifestDoc doc;
    std::string failure;
  };
  std::vector<Case> cases;
  // Each edit gets a fresh fixture document, so no fault carries over from one row to the next. In
  // the edits, '=' replaces a whole table and '+=' adds keys to one that otherwise loads.
  auto add = [&](const char* name, auto edit, std::string failure) {
    ManifestDoc doc;
    edit(doc);
    cases.push_back({name, doc, std::move(failure)});
  };
  add("format before id", [](ManifestDoc& d) { d.model = "id = ''\nformat = 'pt'\nfile = 'm'\n"; },
      "Unsupported model format 'pt' for this engine flavor.");
  add("id before preprocessing", [](ManifestDoc& d) {
        d.model = "id = ''\nformat = 'onnx'\nfile = 'm'\n";
        d.preprocessing = "method = 'x'\n";
      },
      invalid("model id must not be empty"));
  add("preprocessing before strategy", [](ManifestDoc& d) {
        d.preprocessing = "method = 'Letterbox'\n";
        d.inference = "strategy = 'Single'\n";
      },
      invalid("Unknown preprocessing method: 'Letterbox'"));
  add("strategy before precision", [](ManifestDoc& d) { d.inference = "strategy = 'x'\nprecision = 'y'\n"; },
      invalid("Unknown inference strategy: 'x'"));
  // An fp16 path that is absolute would fail too, but int8 with onnx is found first. Together with
  // the fp16 test above this places that path between precision and [inference.trt].
  add("precision before fp16 path", [](ManifestDoc& d) {
        d.model += "file_fp16 = '/abs'\n";
        d.inference = "strategy = 'single'\nprecision = 'int8'\n";
      },
      invalid("precision = 'int8' is only supported for tflite (mobile) models, not onnx"));
  add("trt before postprocessing", [](ManifestDoc& d) {
        d.inference += "[inference.trt]\nbuilder_optimization_level = 6\n";
        d.postprocessing = "method = 'x'\n";
      },
      invalid("inference.trt.builder_optimization_level must be in 1..=5, got 6"));
  // Unlike file_fp16, the main model path is judged late: the postprocessing, geometry and encoder
  // rules all come first, as this row and the encoder row below show.
  add("postprocessing before the model path", [](ManifestDoc& d) {
        d.model = "id = 'a'\nformat = 'onnx'\nfile = '/abs/m.onnx'\n";
        d.postprocessing = "method = 'nms'\n";
      },
      invalid("Unknown postprocessing method: 'nms'"));
  add("multi_label before label format", [](ManifestDoc& d) {
        d.postprocessing = "method = 'multi_label'\nconfidence_threshold = 0.5\nactivation = 'none'\nmax_classes = 1\n";
        d.extra = "[labels]\nfile = 'l.txt'\nformat = 'csv'\n";
      },
      invalid("multi_label postprocessing currently requires raw_audio preprocessing"));
  add("label format before tiled geometry", [&](ManifestDoc& d) {
        d.inference = "strategy = 'tiled'\ntile_size = [0, 512]\ntile_overlap = 0\n";
        d.extra = "[labels]\nfile = 'l.txt'\nformat = 'CSV'\n";
      },
      invalid("Unknown label format: 'CSV'"));
  // The tile width of 0 is the later fault. Whether labels are needed follows from the
  // postprocessing method, and that is settled before the tile sizes are looked at.
  add("labels required before tiled geometry", [&](ManifestDoc& d) {
        d.inference = "strategy = 'tiled'\ntile_size = [0, 512]\ntile_overlap = 0\n";
        d.postprocessing = sigmoid_classifier;
      },
      invalid("sigmoid image classifier requires [labels]"));
  // The overlap must be strictly below the shorter tile side, so 512 on a 512 by 512 tile fails
  // while 511 would be within the limit.
  add("tiled geometry before image pairing", [](ManifestDoc& d) {
        d.preprocessing = "method = 'resize'\ninput_size = [640, 640]\nlayout = 'nchw'\nnormalization = 'unit'\n";
        d.inference = "strategy = 'tiled'\ntile_size = [512, 512]\ntile_overlap = 512\n";
      },
      invalid("tile_overlap (512) must be < min(tile_size) (512)"));
  // Embedding without an [embedding] table is the second fault. The pairing of preprocessing and
  // postprocessing is judged first, so the message is about resize_min_max.
  add("image pairing before image encoder", [](ManifestDoc& d) {
        d.preprocessing =
            "method = 'resize_min_max'\ninput_size = [800, 1333]\nlayout = 'nchw'\nnormalization = 'none'\n";
        d.postprocessing = "method = 'embedding'\n";
      },
      invalid("preprocessing method 'resize_min_max' is currently supported only with postprocessing method "
              "'retinanet_soft_nms'"));
  add("image encoder before the model path", [](ManifestDoc& d) {
        d.model = "id = 'a'\nformat = 'onnx'\nfile = '../m.onnx'\n";
        d.postprocessing = "method = 'embedding'\n";
      },
      invalid("image encoders require an [embedding] section with version"));
  add("model path before labels path", [](ManifestDoc& d) {
        d.model = "id = 'a'\nformat = 'onnx'\nfile = '../m.onnx'\n";
        d.extra = "[labels]\nfile = '../l.txt'\nformat = 'one_per_line'\n";
      },
      "Path traversal or absolute path rejected: model file: parent directory traversal not allowed: '../m.onnx'");
  add("labels path before subtype", [](ManifestDoc& d) {
        d.model += "subtype = 'x'\n";
        d.extra = "[labels]\nfile = '../l.txt'\nformat = 'one_per_line'\n";
      },
      "Path traversal or absolute path rejected: label file: parent directory traversal not allowed: '../l.txt'");
  add("subtype before provenance", [](ManifestDoc& d) {
        d.model += "subtype = 'x'\n";
        d.extra = "[provenance]\nowner = ' '\n";
      },
      invalid("Unknown model subtype: 'x' (expected 'standard' or 'overhead')"));
  add("provenance before catalog", [](ManifestDoc& d) {
        d.model += "display_name = ''\n";
        d.extra = "[provenance]\nowner = ' '\n";
      },
      invalid("owner must not be empty or whitespace"));
  add("catalog before interpolation", [](ManifestDoc& d) {
        d.model += "display_name = ''\n";
        d.preprocessing += "interpolation = 'area'\n";
      },
      invalid("display_name must not be empty or whitespace"));
  // An empty [crop] table is enough for a second fault: its mere presence triggers the rule that
  // the last row tests alone.
  add("interpolation before crop", [](ManifestDoc& d) {
        d.preprocessing += "interpolation = 'area'\n";
        d.extra = "[crop]\n";
      },
      invalid("Unknown interpolation: 'area' (expected 'nearest', 'bilinear', 'bicubic', 'lanczos', or "
              "'cv2_bilinear')"));
  // The softmax method and the labels make this model an image classifier, so the check gets past
  // that rule to the range of batch_size, where 65 is one above the limit. The unknown resize_mode
  // is judged only after that.
  add("crop before resize_crop settings", [](ManifestDoc& d) {
        d.preprocessing =
            "method = 'resize_crop'\ninput_size = [224, 224]\nlayout = 'nchw'\nnormalization = 'imagenet'\n"
            "resize_mode = 'abc'\n";
        d.postprocessing = "method = 'softmax'\n";
        d.extra = "[labels]\nfile = 'l.txt'\nformat = 'one_per_line'\n\n[crop]\nbatch_size = 65\n";
      },
      invalid("[crop] batch_size must be in 1..=64, got 65"));
  // The one row with a single fault: the fixture model, whose id is 'cam', is no image classifier,
  // and an empty [crop] table already counts as asking for cropping.
  add("crop needs an image classifier", [](ManifestDoc& d) { d.extra = "[crop]\n"; },
      invalid("[crop] is only valid on image classifiers; model 'cam' is not an image classifier"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(load_doc(c.doc)), c.failure);
  }
}

TEST(ManifestStepOrder, TheLegacyTrtWarningComesBeforeEveryLaterRule) {
  ManifestDoc doc;
  doc.inference = "strategy = 'single'\n[inference.trt]\nmode = 'off'\nenabled = true\n";
  doc.postprocessing = "method = 'unknown'\n";
  // Captured events outlive a single load, so they are cleared here and again before the second
  // load. Without that, the count could include events from earlier loads.
  testing::clear_captured_events();
  EXPECT_EQ(failure_of(load_doc(doc)), invalid("Unknown postprocessing method: 'unknown'"));
  // The load fails on the unknown method and the warning is still there, once. It is therefore
  // emitted while the rules are running and not after a successful load.
  EXPECT_EQ(testing::captured_events("zembrel_engine_types::manifest").size(), 1u);

  // A document that fails the typed reading emits nothing.
  doc.postprocessing = "method = 3\n";
  testing::clear_captured_events();
  // The number 3 where text is expected stops the typed reading, so the [inference.trt] table is
  // never judged although it still holds the same keys.
  EXPECT_EQ(load_doc(doc).error().kind(), ErrorKind::Toml);
  EXPECT_TRUE(testing::captured_events("zembrel_engine_types::manifest").empty());
}

// Truncated and byte-flipped manifests must give a result or an error, never a crash.
TEST(ManifestRobustness, DamagedDocumentsFailCleanly) {
  std::string full = testing::pcen_doc().text();
  // The undamaged text must load first. Otherwise the loops could keep stopping at the same early
  // error and never reach the later rules.
  ASSERT_TRUE(load_text(full).ok()) << failure_of(load_text(full));
  const std::filesystem::path path = testing::fresh_test_dir() / "manifest.toml";
  // The first cut is 0, which gives an empty file. After that the text grows by 7 bytes a round,
  // so cuts fall inside headers, keys and values.
  for (std::size_t cut = 0; cut < full.size(); cut += 7) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << full.substr(0, cut);
    (void)load_manifest(path);
  }
  for (std::size_t i = 0; i < full.size(); i += 5) {
    // A new copy each round keeps the damage to a single byte.
    std::string damaged = full;
    // The mask is not zero, so the byte always changes, and its top bit is clear, so ASCII stays
    // ASCII: '=' (3D) becomes 'g' (67). The damage therefore reaches the TOML parser and the rules
    // instead of ending at the UTF-8 check.
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    (void)load_manifest(path);
  }
}

}  // namespace
}  // namespace zembrel
