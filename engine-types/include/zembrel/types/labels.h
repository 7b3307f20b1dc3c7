// The [labels] table of a model manifest and the labels files it names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/types/result.h"
#include "zembrel/types/toml_read.h"

namespace zembrel {

enum class LabelFormat : std::uint8_t { OnePerLine, NameIndexCsv, IndexNameCsv };

// "one_per_line", "name_index_csv", "index_name_csv".
std::string_view label_format_text(LabelFormat format) noexcept;

// [labels] as read: both keys required when the table is present.
struct RawLabels {
  std::string file;
  std::string format;
};

// The largest class index a CSV labels file may name; the list is sized by it.
inline constexpr std::uint64_t kMaxLabelIndex = 1'000'000;

// Typed reading of the optional [labels] table of `root`; a missing key or a wrong type is Toml.
Result<std::optional<RawLabels>> read_raw_labels(const TomlTable& root);

// The format whose text equals `text` exactly, else InvalidManifest "Unknown label format: '{}'".
Result<LabelFormat> parse_label_format(std::string_view text);

// The labels-required rules, in order: an image method with "softmax"/"sigmoid" postprocessing,
// then "multi_label"; `postprocess_method` is the method's manifest text. InvalidManifest on failure.
Result<void> check_labels_required(bool image_preprocessing, std::string_view postprocess_method, bool has_labels);

// Reads a labels file: LabelFileNotFound without metadata, Io when unreadable or not UTF-8,
// InvalidLabelFile for a malformed CSV line or an index above kMaxLabelIndex.
Result<std::vector<std::string>> load_labels(const std::filesystem::path& path, LabelFormat format);

}  // namespace zembrel
