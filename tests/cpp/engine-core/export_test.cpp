/*
 * Fixes the exact text that detection results produce in three export formats: Kolvane JSON, COCO
 * JSON and CSV. Small wrappers run each exporter into a fresh string, and most tests compare the
 * whole text, so key order, indentation, number formatting and the final newline all count. The
 * last test covers the step before export, where pipeline results are flattened into the same
 * ExportEntry list that the exporters read.
 */
#include "zembrel/core/export.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zembrel {
namespace {

// JSON has no NaN or infinity, so the JSON writers must emit null for these, while CSV spells them
// out.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The second box is the same for each detection and shows up in none of the expected texts, so an
// exporter that read it instead of the box argument would fail.
Detection detection(std::string label, std::uint32_t id, float confidence, BBox box) {
  return Detection{std::move(label), id, confidence, box, BBox{1.0f, 2.0f, 3.0f, 4.0f}};
}

// The first image lists id 1 before id 0 and has a NaN confidence, which exercises category
// sorting and null output. The second has no detections, yet must still appear in both JSON
// formats.
std::vector<ExportEntry> two_images() {
  return {
      ExportEntry{"cams/a.jpg",
                  DetectResult{{detection("Person", 1, 0.8f, {0.25f, 0.5f, 0.75f, 1.0f}),
                                detection("deer", 0, kNaN, {0.0f, 0.0f, 0.5f, 0.5f})},
                               640, 480, 12.5f}},
      ExportEntry{"cams/b.jpg", DetectResult{{}, 320, 240, 3.0f}},
  };
}

// The model id comes out as info.detector, so the default explains the "md" in the expected texts.
std::string kolvane(const std::vector<ExportEntry>& entries, std::string_view model_id = "md") {
  std::string out;
  to_kolvane(entries, model_id, out);
  return out;
}

std::string coco(const std::vector<ExportEntry>& entries) {
  std::string out;
  to_coco(entries, out);
  return out;
}

std::string csv(const std::vector<ExportEntry>& entries) {
  std::string out;
  to_csv(entries, out);
  return out;
}

// Boxes are written as x, y, width, height: corners (0.25, 0.5) to (0.75, 1.0) become 0.25, 0.5,
// 0.5, 0.5. The category follows the label and not the numeric id, so Person with id 1 gives "2"
// and deer with id 0 gives "1". The float 0.8f is widened to double before printing, hence
// 0.800000011920929.
TEST(ToKolvane, WritesSortedKeysWidenedFloatsNullForNaNAndEmptyDetectionLists) {
  EXPECT_EQ(kolvane(two_images()),
            "{\n"
            "  \"detection_categories\": {\n"
            "    \"1\": \"animal\",\n"
            "    \"2\": \"person\",\n"
            "    \"3\": \"vehicle\"\n"
            "  },\n"
            "  \"images\": [\n"
            "    {\n"
            "      \"detections\": [\n"
            "        {\n"
            "          \"bbox\": [\n"
            "            0.25,\n"
            "            0.5,\n"
            "            0.5,\n"
            "            0.5\n"
            "          ],\n"
            "          \"category\": \"2\",\n"
            "          \"conf\": 0.800000011920929\n"
            "        },\n"
            "        {\n"
            "          \"bbox\": [\n"
            "            0.0,\n"
            "            0.0,\n"
            "            0.5,\n"
            "            0.5\n"
            "          ],\n"
            "          \"category\": \"1\",\n"
            "          \"conf\": null\n"
            "        }\n"
            "      ],\n"
            "      \"file\": \"cams/a.jpg\",\n"
            "      \"max_detection_conf\": 0.800000011920929\n"
            "    },\n"
            "    {\n"
            "      \"detections\": [],\n"
            "      \"file\": \"cams/b.jpg\",\n"
            "      \"max_detection_conf\": 0.0\n"
            "    }\n"
            "  ],\n"
            "  \"info\": {\n"
            "    \"detector\": \"md\",\n"
            "    \"format_version\": \"1.5\"\n"
            "  }\n"
            "}");
}

TEST(ToKolvane, MaxDetectionConfStartsAtZeroAndSkipsNaN) {
  // The running maximum starts at 0, so negative scores alone still give 0.0. A NaN is passed over
  // wherever it stands in the list, but an infinity wins the comparison and is then written as
  // null.
  struct Case {
    const char* name;
    std::vector<float> confidences;
    const char* expected;
  } cases[] = {
      {"only negative", {-0.5f, -0.25f}, "0.0"},
      {"NaN after the best", {0.25f, kNaN}, "0.25"},
      {"NaN first", {kNaN, 0.5f}, "0.5"},
      {"infinite", {0.5f, kInf}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectResult result{{}, 10, 10, 0.0f};
    for (float confidence : c.confidences) result.detections.push_back(detection("x", 0, confidence, {}));
    const std::string text = kolvane({ExportEntry{"p", result}});
    // max_detection_conf is the last key of its object, so a newline follows the value directly.
    // Including it in the search stops "0.0" from matching a longer number such as 0.05.
    EXPECT_NE(text.find(std::string("\"max_detection_conf\": ") + c.expected + "\n"), std::string::npos) << text;
  }
}

TEST(KolvaneCategory, MapsPeopleAndVehiclesInAnyLetterCase) {
  // The whole label has to match apart from letter case. Plurals, a leading space, an accented
  // letter and the empty label all fall back to "1", the animal category.
  struct Case {
    const char* label;
    const char* category;
  } cases[] = {{"person", "2"}, {"Person", "2"}, {"HUMAN", "2"},    {"Car", "3"},
               {"vehicle", "3"}, {"people", "1"}, {"vehicles", "1"}, {"animal", "1"},
               {"", "1"},        {" person", "1"}, {"p\xC3\xA9rson", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(kolvane_category(c.label), c.category);
  }
}

// The Kolvane categories and info block don't depend on the entries, so they remain when the list
// is empty. COCO categories are collected from the detections, so that list is empty too, and CSV
// keeps its header line.
TEST(ExportFormats, EmptyEntryListsGiveTheEmptyDocuments) {
  EXPECT_EQ(kolvane({}),
            "{\n  \"detection_categories\": {\n    \"1\": \"animal\",\n    \"2\": \"person\",\n    \"3\": \"vehicle\"\n"
            "  },\n  \"images\": [],\n  \"info\": {\n    \"detector\": \"md\",\n    \"format_version\": \"1.5\"\n  }\n}");
  EXPECT_EQ(coco({}), "{\n  \"annotations\": [],\n  \"categories\": [],\n  \"images\": []\n}");
  EXPECT_EQ(csv({}), "file,label,confidence,x_min,y_min,x_max,y_max\n");
}

// Normalized corners are scaled by the image size: x = 0.25 * 640 = 160, y = 0.5 * 480 = 240,
// width = 0.5 * 640 = 320, height = 0.5 * 480 = 240, area = 320 * 240 = 76800. Annotation and
// image ids count from 1, while category ids are the detections' own label ids, sorted ascending,
// so deer (0) comes before Person (1).
TEST(ToCoco, WritesPixelBoxesInSinglePrecisionAndOneImagePerEntry) {
  EXPECT_EQ(coco(two_images()),
            "{\n"
            "  \"annotations\": [\n"
            "    {\n"
            "      \"area\": 76800.0,\n"
            "      \"bbox\": [\n"
            "        160.0,\n"
            "        240.0,\n"
            "        320.0,\n"
            "        240.0\n"
            "      ],\n"
            "      \"category_id\": 1,\n"
            "      \"id\": 1,\n"
            "      \"image_id\": 1,\n"
            "      \"iscrowd\": 0,\n"
            "      \"score\": 0.800000011920929\n"
            "    },\n"
            "    {\n"
            "      \"area\": 76800.0,\n"
            "      \"bbox\": [\n"
            "        0.0,\n"
            "        0.0,\n"
            "        320.0,\n"
            "        240.0\n"
            "      ],\n"
            "      \"category_id\": 0,\n"
            "      \"id\": 2,\n"
            "      \"image_id\": 1,\n"
            "      \"iscrowd\": 0,\n"
            "      \"score\": null\n"
            "    }\n"
            "  ],\n"
            "  \"categories\": [\n"
            "    {\n"
            "      \"id\": 0,\n"
            "      \"name\": \"deer\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"name\": \"Person\"\n"
            "    }\n"
            "  ],\n"
            "  \"images\": [\n"
            "    {\n"
            "      \"file_name\": \"cams/a.jpg\",\n"
            "      \"height\": 480,\n"
            "      \"id\": 1,\n"
            "      \"width\": 640\n"
            "    },\n"
            "    {\n"
            "      \"file_name\": \"cams/b.jpg\",\n"
            "      \"height\": 240,\n"
            "      \"id\": 2,\n"
            "      \"width\": 320\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ToCoco, KeepsTheFirstLabelOfAnIdAndWarnsOncePerId) {
  // Id 1 arrives with three labels and id 2 with two. Only the first conflicting label of each id
  // is reported, so "bird" and "c" cause warnings and "fish" is silent.
  DetectResult result{{detection("animal", 1, 0.5f, {}), detection("bird", 1, 0.5f, {}),
                       detection("fish", 1, 0.5f, {}), detection("a\"b", 2, 0.5f, {}), detection("c", 2, 0.5f, {})},
                      10, 10, 0.0f};
  ::testing::internal::CaptureStderr();
  const std::string text = coco({ExportEntry{"p", result}});
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  const std::string tail =
      " dropped. This typically indicates mixing detector and classifier namespaces in pipeline output; see to_coco "
      "doc for the namespace invariant.\n";
  EXPECT_EQ(warnings, "warning: to_coco label_id=1 collision \u2014 first-seen label \"animal\" kept; subsequent label "
                      "\"bird\"" + tail +
                          "warning: to_coco label_id=2 collision \u2014 first-seen label \"a\\\"b\" kept; subsequent "
                          "label \"c\"" + tail);
  // The quote inside the label must be escaped in the JSON as well as in the warning.
  EXPECT_NE(text.find("\"categories\": [\n    {\n      \"id\": 1,\n      \"name\": \"animal\"\n    },\n    {\n"
                      "      \"id\": 2,\n      \"name\": \"a\\\"b\"\n    }\n  ],"),
            std::string::npos)
      << text;
  // A collision discards only the label text: all three detections with id 1 must still be written
  // as annotations.
  std::size_t category_one = 0;
  for (std::size_t at = text.find("\"category_id\": 1,"); at != std::string::npos;
       at = text.find("\"category_id\": 1,", at + 1))
    ++category_one;
  EXPECT_EQ(category_one, 3u);
}

TEST(ToCsv, WritesSixDecimalsTiesToEvenAndEscapesFields) {
  std::vector<ExportEntry> entries = {
      ExportEntry{"a,b.jpg",
                  DetectResult{{detection("deer", 0, 0.8f, {0.0078125f, 0.0234375f, 1.0f, -0.0f}),
                                detection("say \"hi\"", 1, kNaN, {kInf, -kInf, 0.5f, 2.0f})},
                               64, 64, 0.0f}},
      ExportEntry{"empty.jpg", DetectResult{{}, 64, 64, 0.0f}},
      ExportEntry{"plain.jpg", DetectResult{{detection("line\nbreak", 2, 1.0f, {0.1f, 0.2f, 0.3f, 0.4f})}, 8, 8, 0.0f}},
  };
  EXPECT_EQ(csv(entries),
            "file,label,confidence,x_min,y_min,x_max,y_max\n"
            "\"a,b.jpg\",deer,0.800000,0.007812,0.023438,1.000000,-0.000000\n"
            "\"a,b.jpg\",\"say \"\"hi\"\"\",NaN,inf,-inf,0.500000,2.000000\n"
            "plain.jpg,\"line\nbreak\",1.000000,0.100000,0.200000,0.300000,0.400000\n");
}

// A comma, a quote, a carriage return or a line feed each force quoting, and quotes inside are
// doubled: q" becomes "q""". Other fields pass through unchanged, the empty one included.
TEST(CsvEscape, QuotesOnlyFieldsThatNeedIt) {
  struct Case {
    const char* field;
    const char* escaped;
  } cases[] = {{"", ""},           {"plain", "plain"},       {"a,b", "\"a,b\""},
               {"q\"", "\"q\"\"\""}, {"cr\r", "\"cr\r\""}, {"lf\n", "\"lf\n\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(csv_escape(c.field), c.escaped);
  }
}

TEST(PipelineResultsToDetectEntries, UseTheClassifiersLabelWhenClassifiedAndAlwaysTheDetectorsBox) {
  PipelineResult pipeline;
  pipeline.pipeline_id = "adhoc:det+cls";
  pipeline.image_width = 640;
  pipeline.image_height = 480;
  pipeline.processing_time_ms = 7.5f;
  // The classification replaces label, id and confidence together, so 0.6 is exported and the
  // detector's 0.9 is not.
  pipeline.detections.push_back(PipelineDetection{detection("animal", 0, 0.9f, {0.1f, 0.2f, 0.3f, 0.4f}),
                                                  Classification{"red_deer", 11, 0.6f}, std::nullopt, std::nullopt});
  // The crop stage failed here and there is no classification, yet the detection must not vanish:
  // it falls back to the detector's own label, id and confidence.
  pipeline.detections.push_back(PipelineDetection{
      detection("animal", 0, 0.7f, {0.5f, 0.5f, 0.6f, 0.6f}), std::nullopt, std::nullopt,
      PipelineFailure{PipelineFailureStage::Crop, PipelineFailureCode::CropDegenerate, "cls", "too small"}});
  const std::vector<ExportEntry> entries = pipeline_results_to_detect_entries({{"cams/x.jpg", pipeline}});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "cams/x.jpg");
  // The second box that detection() fills in is expected to be cleared, while image size and
  // processing time carry over unchanged.
  const DetectResult expected{{Detection{"red_deer", 11, 0.6f, {0.1f, 0.2f, 0.3f, 0.4f}, std::nullopt},
                               Detection{"animal", 0, 0.7f, {0.5f, 0.5f, 0.6f, 0.6f}, std::nullopt}},
                              640, 480, 7.5f};
  EXPECT_EQ(entries[0].result, expected);
}

}  // namespace
}  // namespace zembrel
