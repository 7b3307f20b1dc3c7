/*
 * Reads the [labels] table of a manifest and loads the label file it names into a list indexed by
 * class. The file is split into views over its text, which are then read either as one label per
 * line or as two-column CSV with the name or the index first. Rule violations in the manifest and
 * in the label file are reported as different errors, the latter with path and line number.
 */
#include "zembrel/types/labels.h"

#include <array>

#include "zembrel/types/text.h"
#include "zembrel/types/text_file.h"

namespace zembrel {
namespace {

// The order must match the values of LabelFormat, since label_format_text and parse_label_format
// convert between position and enum.
constexpr std::array<std::string_view, 3> kFormatTexts = {"one_per_line", "name_index_csv", "index_name_csv"};

// Unsigned decimal that fits in 64 bits: an optional '+', then one or more ASCII digits.
bool parse_index(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a digit 5 gives
    // exactly UINT64_MAX and passes, while for a digit 6 the bound drops to 1844674407370955160
    // and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // The output is written only on success.
  out = value;
  return true;
}

Error bad_file(const std::filesystem::path& path, std::size_t line_number, std::string_view text) {
  return Error::of(ErrorKind::InvalidLabelFile, path.string() + ":" + std::to_string(line_number) + ": " +
                                                    std::string(text));
}

// Lines split at '\n'; "\r\n" loses both; no extra line after a final '\n'.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which has to outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A label's index is its place among the nonempty lines, so an empty line takes no index and later
// labels move up.
std::vector<std::string> one_per_line(const std::vector<std::string_view>& lines) {
  std::vector<std::string> labels;
  for (std::string_view line : lines)
    if (!line.empty()) labels.emplace_back(trim_whitespace(line));
  return labels;
}

Result<std::vector<std::string>> csv(const std::filesystem::path& path, const std::vector<std::string_view>& lines,
                                     bool name_first) {
  // Entries are collected first because the size of the list depends on the largest index, which
  // may come on any line.
  struct Entry {
    std::uint64_t index;
    std::string_view name;
  };
  std::vector<Entry> entries;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Counts from 1 and includes blank lines, so it matches what an editor shows.
    const std::size_t line_number = i + 1;
    std::string_view line = trim_whitespace(lines[i]);
    if (line.empty()) continue;
    // Splits at the first comma only. With the index first, "3,cat,big" gives the name "cat,big";
    // with the name first, "cat,big,3" fails because "big,3" is not an integer. A header line
    // fails in the same way.
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
      return bad_file(path, line_number, "expected 'name,index' or 'index,name', got '" + std::string(line) + "'");
    }
    std::string_view first = trim_whitespace(line.substr(0, comma));
    std::string_view second = trim_whitespace(line.substr(comma + 1));
    std::string_view name = name_first ? first : second;
    std::string_view index_text = name_first ? second : first;
    std::uint64_t index = 0;
    if (!parse_index(index_text, index)) {
      return bad_file(path, line_number, "cannot parse index '" + std::string(index_text) + "' as integer");
    }
    // The list holds largest + 1 entries: bound the index before anything is allocated.
    if (index > kMaxLabelIndex) {
      return bad_file(path, line_number,
                      "index " + std::to_string(index) + " exceeds the largest supported class index " +
                          std::to_string(kMaxLabelIndex));
    }
    if (index > largest) largest = index;
    entries.push_back({index, name});
  }
  // Without this return, a file with no entries would give a list of one empty label, as largest
  // is still 0.
  if (entries.empty()) return std::vector<std::string>();
  std::vector<std::string> labels(static_cast<std::size_t>(largest) + 1);
  // Indices that are not listed keep an empty string, so "a,0" and "c,2" give "a", "", "c". When
  // an index occurs twice, the later line wins.
  for (const Entry& entry : entries) labels[static_cast<std::size_t>(entry.index)] = std::string(entry.name);
  return labels;
}

}  // namespace

std::string_view label_format_text(LabelFormat format) noexcept {
  return kFormatTexts[static_cast<std::size_t>(format)];
}

// A missing table is not an error and gives an empty optional, but a table that is present needs
// both keys. The format stays text until parse_label_format checks it.
Result<std::optional<RawLabels>> read_raw_labels(const TomlTable& root) {
  ZEMBREL_ASSIGN(std::optional<TomlTable> table, opt_table(root, "labels"));
  if (!table) return std::optional<RawLabels>();
  ZEMBREL_ASSIGN(std::string file, req_string(*table, "file"));
  ZEMBREL_ASSIGN(std::string format, req_string(*table, "format"));
  return std::optional<RawLabels>(RawLabels{std::move(file), std::move(format)});
}

Result<LabelFormat> parse_label_format(std::string_view text) {
  // The comparison is exact, so case and surrounding spaces matter.
  for (std::size_t i = 0; i < kFormatTexts.size(); ++i)
    if (kFormatTexts[i] == text) return static_cast<LabelFormat>(i);
  return invalid_manifest("Unknown label format: '" + std::string(text) + "'");
}

Result<void> check_labels_required(bool image_preprocessing, std::string_view postprocess_method, bool has_labels) {
  // The rules below apply only when labels are missing. Softmax and sigmoid need them only with
  // image preprocessing, multi_label with any; other methods pass.
  if (has_labels) return Ok{};
  if (image_preprocessing && (postprocess_method == "softmax" || postprocess_method == "sigmoid")) {
    return invalid_manifest(std::string(postprocess_method) + " image classifier requires [labels]");
  }
  if (postprocess_method == "multi_label") return invalid_manifest("multi_label audio classifiers require [labels]");
  return Ok{};
}

Result<std::vector<std::string>> load_labels(const std::filesystem::path& path, LabelFormat format) {
  // A missing file gets its own error kind before the general read can fail.
  if (!path_has_metadata(path)) return Error::of(ErrorKind::LabelFileNotFound, path.string());
  ZEMBREL_ASSIGN(std::string text, read_utf8_file(path));
  // The views refer to the local text, and both readers copy names into strings before it is
  // destroyed.
  const std::vector<std::string_view> lines = split_lines(text);
  switch (format) {
    case LabelFormat::OnePerLine: return one_per_line(lines);
    case LabelFormat::NameIndexCsv: return csv(path, lines, true);
    case LabelFormat::IndexNameCsv: return csv(path, lines, false);
  }
  return std::vector<std::string>();
}

}  // namespace zembrel
