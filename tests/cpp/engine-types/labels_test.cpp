/*
 * Checks how label files become a list in which the position of a name is its class id, and how
 * bad input is reported. The fixture writes small files into a temporary directory, load_labels
 * reads them back in one of three formats, and the tests compare the list or the full error
 * message. The remaining tests cover the steps around loading: parsing the format name, deciding
 * whether a model must have labels, and reading the [labels] table from TOML. File problems,
 * malformed lines and manifest mistakes each have an error kind of their own, which the tests pin
 * down.
 */
#include "zembrel/types/labels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zembrel {
namespace {

class LabelsFile : public ::testing::Test {
 protected:

  // Calls without a name reuse labels.txt and replace its content, so a file has to be loaded
  // before the next one is written. Binary mode keeps the carriage returns and stray bytes that
  // the cases depend on.
  std::filesystem::path write(std::string_view content, const char* name = "labels.txt") {
    std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testing::TempDir dir_{"labels"};
};

using Labels = std::vector<std::string>;

struct LabelsCase {
  const char* name;
  LabelFormat format;
  std::string content;
  Labels expected;
};

// One-per-line files skip an empty line without using up an id, but a line of blanks becomes an
// empty label with an id: "cat", two spaces, "dog" gives dog the id 2. The CSV formats skip both.
TEST_F(LabelsFile, EachFormatReadsItsLinesWithTheirQuirks) {
  // CSV rows place a name at its index and fill the gaps with empty names. For "3,c" followed by
  // "1,a" the list grows to four entries, with a at 1, c at 3 and empty strings at 0 and 2. The
  // order of lines matters only for a repeated index, where the last one wins.
  const LabelsCase cases[] = {
      {"empty file", LabelFormat::OnePerLine, "", {}},
      {"empty file csv", LabelFormat::NameIndexCsv, "", {}},
      {"empty lines only", LabelFormat::OnePerLine, "\n\n\r\n", {}},
      {"empty lines only csv", LabelFormat::IndexNameCsv, "\n \n\t\n", {}},
      {"empty line takes no id", LabelFormat::OnePerLine, "cat\n\ndog\n", {"cat", "dog"}},
      {"blank line takes an id", LabelFormat::OnePerLine, "cat\n  \ndog\n", {"cat", "", "dog"}},
      {"crlf like lf", LabelFormat::OnePerLine, "cat\r\n\r\ndog\r\n", {"cat", "dog"}},
      {"labels are trimmed", LabelFormat::OnePerLine, "  cat \t\ndog", {"cat", "dog"}},
      {"bom stays in the first label", LabelFormat::OnePerLine, "\xEF\xBB\xBF" "cat\n", {"\xEF\xBB\xBF" "cat"}},
      {"name index with gap", LabelFormat::NameIndexCsv, "  cat , 2 \ndog,0\n", {"dog", "", "cat"}},
      {"index name keeps commas in the name", LabelFormat::IndexNameCsv, "0,a,b\n", {"a,b"}},
      {"later duplicate wins", LabelFormat::IndexNameCsv, "0,first\n1,x\n0,second\n", {"second", "x"}},
      {"plus sign accepted", LabelFormat::NameIndexCsv, "cat,+1\n", {"", "cat"}},
      {"empty name", LabelFormat::NameIndexCsv, ",0\n", {""}},
      {"csv crlf and blank lines", LabelFormat::IndexNameCsv, "0,a\r\n  \r\n1,b\r\n", {"a", "b"}},
      {"out of order lines leave gaps", LabelFormat::IndexNameCsv, "3,c\n1,a\n", {"", "a", "", "c"}},
  };
  for (const LabelsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Labels> labels = load_labels(write(c.content), c.format);
    ASSERT_TRUE(labels.ok()) << labels.error().message();
    EXPECT_EQ(*labels, c.expected);
  }
}

TEST_F(LabelsFile, TheBoundaryIndexIsAcceptedAndSizesTheList) {
  // The list reaches from 0 to the largest index, so a single line with index 1000000 gives
  // 1000001 entries, of which only the last is named.
  Result<Labels> labels = load_labels(write("1000000,last\n"), LabelFormat::IndexNameCsv);
  ASSERT_TRUE(labels.ok()) << labels.error().message();
  EXPECT_EQ(labels->size(), 1000001u);
  EXPECT_EQ(labels->back(), "last");
}

struct BadCase {
  const char* name;
  LabelFormat format;
  std::string content;
  std::string detail;  // after "<path>:"
};

TEST_F(LabelsFile, MalformedCsvLinesNameThePathAndLine) {
  const BadCase cases[] = {
      {"no comma", LabelFormat::NameIndexCsv, "cat\n", "1: expected 'name,index' or 'index,name', got 'cat'"},
      {"no comma trimmed", LabelFormat::IndexNameCsv, "\n  cat  \n", "2: expected 'name,index' or 'index,name', got 'cat'"},
      {"second comma lands in the index", LabelFormat::NameIndexCsv, "0,a,b\n", "1: cannot parse index 'a,b' as integer"},
      {"lone plus", LabelFormat::NameIndexCsv, "cat,+\n", "1: cannot parse index '+' as integer"},
      {"minus", LabelFormat::NameIndexCsv, "cat,-1\n", "1: cannot parse index '-1' as integer"},
      {"decimal point", LabelFormat::NameIndexCsv, "cat,1.0\n", "1: cannot parse index '1.0' as integer"},
      {"hex prefix", LabelFormat::NameIndexCsv, "cat,0x1\n", "1: cannot parse index '0x1' as integer"},
      {"inner blank", LabelFormat::NameIndexCsv, "cat,1 2\n", "1: cannot parse index '1 2' as integer"},
      {"empty index", LabelFormat::NameIndexCsv, "cat,\n", "1: cannot parse index '' as integer"},
      {"double plus", LabelFormat::NameIndexCsv, "cat,++1\n", "1: cannot parse index '++1' as integer"},
      {"above u64", LabelFormat::NameIndexCsv, "cat,18446744073709551616\n",
       "1: cannot parse index '18446744073709551616' as integer"},
      {"bom before the index", LabelFormat::IndexNameCsv, "\xEF\xBB\xBF" "0,a\n",
       "1: cannot parse index '\xEF\xBB\xBF" "0' as integer"},
      {"blank lines count", LabelFormat::NameIndexCsv, "a,0\n\n   \nb,x\n", "4: cannot parse index 'x' as integer"},
      {"u64 max would wrap the size", LabelFormat::NameIndexCsv, "a,18446744073709551615\n",
       "1: index 18446744073709551615 exceeds the largest supported class index 1000000"},
      {"huge index would exhaust memory", LabelFormat::IndexNameCsv, "0,a\n1000000000000,b\n",
       "2: index 1000000000000 exceeds the largest supported class index 1000000"},
      {"just above the bound", LabelFormat::IndexNameCsv, "1000001,b\n",
       "1: index 1000001 exceeds the largest supported class index 1000000"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is kept because the expected message begins with it, followed by a colon, the line
    // number and the reason.
    std::filesystem::path path = write(c.content);
    Result<Labels> labels = load_labels(path, c.format);
    ASSERT_FALSE(labels.ok());
    EXPECT_EQ(labels.error().kind(), ErrorKind::InvalidLabelFile);
    EXPECT_EQ(labels.error().message(), "Invalid label file format: " + path.string() + ":" + c.detail);
  }
}

TEST_F(LabelsFile, MissingFilesDirectoriesAndNonUtf8AreReportedByKind) {
  std::filesystem::path missing = dir_ / "absent.txt";
  Result<Labels> absent = load_labels(missing, LabelFormat::OnePerLine);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind(), ErrorKind::LabelFileNotFound);
  EXPECT_EQ(absent.error().message(), "Label file not found: " + missing.string());

  // A directory exists, so it is reported as Io and not as LabelFileNotFound.
  Result<Labels> directory = load_labels(dir_.path(), LabelFormat::OnePerLine);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().kind(), ErrorKind::Io);

  // Four ways of not being UTF-8: a byte that never occurs in it, an overlong form, an encoded
  // surrogate, and a three-byte sequence cut off after two bytes.
  for (const char* bytes : {"cat\n\xFF\n", "\xC0\xAF", "\xED\xA0\x80", "ok\xE2\x82"}) {
    SCOPED_TRACE(bytes);
    Result<Labels> binary = load_labels(write(bytes), LabelFormat::OnePerLine);
    ASSERT_FALSE(binary.ok());
    EXPECT_EQ(binary.error().kind(), ErrorKind::Io);
  }
}

TEST(LabelFormatText, OnlyTheExactTextsAreAccepted) {
  EXPECT_EQ(*parse_label_format("one_per_line"), LabelFormat::OnePerLine);
  EXPECT_EQ(*parse_label_format("name_index_csv"), LabelFormat::NameIndexCsv);
  EXPECT_EQ(*parse_label_format("index_name_csv"), LabelFormat::IndexNameCsv);
  // The text is neither trimmed nor changed in case. A bad name is a mistake in the manifest,
  // hence InvalidManifest and not the kind used for label files.
  for (const char* text : {"One_Per_Line", " one_per_line", "one_per_line ", "", "csv"}) {
    SCOPED_TRACE(text);
    Result<LabelFormat> format = parse_label_format(text);
    ASSERT_FALSE(format.ok());
    EXPECT_EQ(format.error().kind(), ErrorKind::InvalidManifest);
    EXPECT_EQ(format.error().message(), "Invalid manifest: Unknown label format: '" + std::string(text) + "'");
  }
}

TEST(LabelsRequired, ImageClassifiersAndMultiLabelModelsNeedLabels) {
  // Whether labels are needed depends on both input and method. Softmax and sigmoid need them for
  // images but not for audio, multi_label needs them for audio, and an image detector with
  // yolo_e2e passes without them.
  struct Case {
    bool image;
    const char* method;
    bool has_labels;
    const char* failure;  // nullptr: passes
  } cases[] = {
      {true, "softmax", false, "softmax image classifier requires [labels]"},
      {true, "sigmoid", false, "sigmoid image classifier requires [labels]"},
      {true, "softmax", true, nullptr},
      {false, "softmax", false, nullptr},
      {false, "sigmoid", false, nullptr},
      {false, "multi_label", false, "multi_label audio classifiers require [labels]"},
      {false, "multi_label", true, nullptr},
      {true, "yolo_e2e", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.image ? " image" : " audio") + (c.has_labels ? " labels" : ""));
    Result<void> result = check_labels_required(c.image, c.method, c.has_labels);
    if (c.failure == nullptr) {
      EXPECT_TRUE(result.ok());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), std::string("Invalid manifest: ") + c.failure);
    }
  }
}

TEST(RawLabelsTable, BothKeysAreRequiredStrings) {
  // Unknown keys such as extra are ignored. A missing key and a key of the wrong type give
  // different messages, and a labels entry that is no table is an error, not an absent table.
  struct Case {
    const char* toml;
    const char* failure;  // nullptr: reads
  } cases[] = {
      {"[labels]\nfile = 'l.txt'\nformat = 'one_per_line'\nextra = 1\n", nullptr},
      {"[labels]\nfile = 'l.txt'\n", "TOML parse error: missing key 'format' in [labels]"},
      {"[labels]\nformat = 'one_per_line'\n", "TOML parse error: missing key 'file' in [labels]"},
      {"[labels]\nfile = 1\nformat = 'x'\n", "TOML parse error: key 'file' in [labels] must be a string, found integer"},
      {"labels = 'x'\n", "TOML parse error: key 'labels' in the top level must be a table, found string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    Result<TomlDocument> doc = parse_toml(c.toml);
    // The failing rows are valid TOML too, so their errors must come from read_raw_labels and not
    // from the parser.
    ASSERT_TRUE(doc.ok());
    Result<std::optional<RawLabels>> raw = read_raw_labels(doc->root());
    if (c.failure == nullptr) {
      ASSERT_TRUE(raw.ok()) << raw.error().message();
      EXPECT_EQ((*raw)->file, "l.txt");
    } else {
      ASSERT_FALSE(raw.ok());
      EXPECT_EQ(raw.error().message(), c.failure);
    }
  }
  Result<TomlDocument> none = parse_toml("[model]\n");
  ASSERT_TRUE(none.ok());
  // A manifest without [labels] reads successfully as an empty optional. Whether that is
  // acceptable is decided separately, by check_labels_required.
  EXPECT_FALSE(read_raw_labels(none->root())->has_value());
}

}  // namespace
}  // namespace zembrel
