// Detection results of a batch as kolvane batch JSON, COCO JSON and CSV text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembrel/types/types.h"

namespace zembrel {

// The input file's path text as the caller gave it, and its result.
struct ExportEntry {
  std::string path;
  DetectResult result;
};

// One entry per pair, in order: classified detections carry the classifier's label, id
// and confidence, the others the detector's; the box is always the detector's.
std::vector<ExportEntry> pipeline_results_to_detect_entries(
    const std::vector<std::pair<std::string, PipelineResult>>& pairs);

// The writers append to `out`; with an in-memory buffer they cannot fail.
void to_kolvane(const std::vector<ExportEntry>& entries, std::string_view model_id, std::string& out);
// Also prints one warning line to standard error per label id first seen with two labels.
void to_coco(const std::vector<ExportEntry>& entries, std::string& out);
void to_csv(const std::vector<ExportEntry>& entries, std::string& out);

// "2" for person and human, "3" for vehicle and car (any letter case), else "1".
std::string_view kolvane_category(std::string_view label) noexcept;
// The field quoted, with quotes doubled, when it holds a comma, quote, LF or CR.
std::string csv_escape(std::string_view field);

}  // namespace zembrel
