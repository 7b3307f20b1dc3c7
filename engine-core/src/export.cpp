/*
 * Turns detection results into three text forms: Kolvane JSON, COCO JSON and CSV. Pipeline results
 * are first flattened into export entries, one per image, which the three writers take as input.
 * The JSON writers build a whole document in memory and write it at the end, while the CSV writer
 * appends row by row. Kolvane and CSV output keep box coordinates as stored; COCO output
 * multiplies them by the image size.
 */
#include "zembrel/core/export.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "zembrel/core/json_writer.h"
#include "zembrel/types/text.h"

namespace zembrel {
namespace {

JsonValue json_array(std::initializer_list<float> values) {
  JsonValue::Array items;
  items.reserve(values.size());
  for (float value : values) items.emplace_back(value);
  return JsonValue(std::move(items));
}

// The largest confidence that is not NaN, at least 0.
float max_detection_conf(const DetectResult& result) {
  // Starting from 0 means an image with no detections, or only NaN confidences, reports 0.
  float best = 0.0f;
  for (const Detection& detection : result.detections) {
    if (!std::isnan(detection.confidence) && best <= detection.confidence) best = detection.confidence;
  }
  return best;
}

JsonValue kolvane_detection(const Detection& detection) {
  const BBox& box = detection.bbox;
  JsonValue object = JsonValue::object();
  // Corners become x, y, width, height without scaling: (0.25, 0.5) to (0.75, 0.75) is written as
  // [0.25, 0.5, 0.5, 0.25].
  object.set("bbox", json_array({box.x_min, box.y_min, box.x_max - box.x_min, box.y_max - box.y_min}));
  object.set("category", kolvane_category(detection.label));
  object.set("conf", detection.confidence);
  return object;
}

JsonValue kolvane_image(const ExportEntry& entry) {
  JsonValue::Array detections;
  detections.reserve(entry.result.detections.size());
  for (const Detection& detection : entry.result.detections) detections.push_back(kolvane_detection(detection));
  JsonValue image = JsonValue::object();
  image.set("detections", JsonValue(std::move(detections)));
  image.set("file", entry.path);
  image.set("max_detection_conf", max_detection_conf(entry.result));
  return image;
}

std::string decimal(std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the buffer is big enough. to_chars writes no
  // terminator, which is why the string is built from the end pointer.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

void warn_label_collision(std::uint32_t label_id, std::string_view kept, std::string_view dropped) {
  const std::string line = "warning: to_coco label_id=" + decimal(label_id) + " collision \u2014 first-seen label " +
                           debug_quote(kept) + " kept; subsequent label " + debug_quote(dropped) +
                           " dropped. This typically indicates mixing detector and classifier namespaces in "
                           "pipeline output; see to_coco doc for the namespace invariant.\n";
  // The line goes out by length in one call, with no format string that a percent sign in a label
  // could upset.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The first label seen for each id; one warning per id seen with another label.
class CocoCategories {
 public:
  void see(const Detection& detection) {
    // try_emplace leaves an existing entry alone, so the first label stays whatever follows.
    auto [at, inserted] = names_.try_emplace(detection.label_id, detection.label);
    if (inserted || at->second == detection.label) return;
    // insert reports true only the first time an id is added. If id 3 arrives as "cat", "dog" and
    // then "fox", "cat" is kept, "dog" is warned about and "fox" is dropped silently.
    if (warned_.insert(detection.label_id).second) warn_label_collision(detection.label_id, at->second, detection.label);
  }

  JsonValue to_json() const {
    JsonValue::Array categories;
    categories.reserve(names_.size());
    for (const auto& [id, name] : names_) {
      JsonValue category = JsonValue::object();
      category.set("id", id);
      category.set("name", name);
      categories.push_back(std::move(category));
    }
    return JsonValue(std::move(categories));
  }

 private:
  // Ordered by id, so the categories come out in ascending id order, whatever order the detections
  // arrived in.
  std::map<std::uint32_t, std::string> names_;
  std::set<std::uint32_t> warned_;
};

// Box corners are taken as fractions of the image. In a 640 x 480 image, (0.25, 0.5) to (0.75,
// 0.75) becomes x 160, y 240, width 320, height 120, with area 38400.
JsonValue coco_annotation(const Detection& detection, float width, float height, std::uint64_t id,
                          std::uint64_t image_id) {
  const BBox& box = detection.bbox;
  const float box_width = (box.x_max - box.x_min) * width;
  const float box_height = (box.y_max - box.y_min) * height;
  JsonValue annotation = JsonValue::object();
  annotation.set("area", box_width * box_height);
  annotation.set("bbox", json_array({box.x_min * width, box.y_min * height, box_width, box_height}));
  annotation.set("category_id", detection.label_id);
  annotation.set("id", id);
  annotation.set("image_id", image_id);
  annotation.set("iscrowd", std::uint64_t{0});
  annotation.set("score", detection.confidence);
  return annotation;
}

JsonValue coco_image(const ExportEntry& entry, std::uint64_t id) {
  JsonValue image = JsonValue::object();
  image.set("file_name", entry.path);
  image.set("height", entry.result.image_height);
  image.set("id", id);
  image.set("width", entry.result.image_width);
  return image;
}

// The path must already be escaped, since it is copied as is; the label is escaped here. The order
// of the values has to match the header line in to_csv.
void append_csv_row(std::string& out, std::string_view escaped_path, const Detection& detection) {
  out += escaped_path;
  out += ',';
  out += csv_escape(detection.label);
  for (float value : {detection.confidence, detection.bbox.x_min, detection.bbox.y_min, detection.bbox.x_max,
                      detection.bbox.y_max}) {
    out += ',';
    out += fixed_text(value, 6);
  }
  out += '\n';
}

}  // namespace

// Each pair gives one entry in the same order, even when it has no detections, so image ids
// derived from the position stay aligned with the input.
std::vector<ExportEntry> pipeline_results_to_detect_entries(
    const std::vector<std::pair<std::string, PipelineResult>>& pairs) {
  std::vector<ExportEntry> entries;
  entries.reserve(pairs.size());
  for (const auto& [path, pipeline] : pairs) {
    ExportEntry entry{path, DetectResult{{}, pipeline.image_width, pipeline.image_height, pipeline.processing_time_ms}};
    entry.result.detections.reserve(pipeline.detections.size());
    for (const PipelineDetection& item : pipeline.detections) {
      Detection detection{item.detection.label, item.detection.label_id, item.detection.confidence,
                          item.detection.bbox, std::nullopt};
      // A classification replaces label, id and confidence together, so the three come from the
      // same model; the box stays the detector's. Images with and without classifications can
      // therefore mix two id spaces, the collision CocoCategories warns about.
      if (item.classification) {
        detection.label = item.classification->label;
        detection.label_id = item.classification->label_id;
        detection.confidence = item.classification->confidence;
      }
      entry.result.detections.push_back(std::move(detection));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void to_kolvane(const std::vector<ExportEntry>& entries, std::string_view model_id, std::string& out) {
  JsonValue categories = JsonValue::object();
  // These keys must agree with the codes that kolvane_category returns.
  categories.set("1", "animal");
  categories.set("2", "person");
  categories.set("3", "vehicle");
  JsonValue::Array images;
  images.reserve(entries.size());
  for (const ExportEntry& entry : entries) images.push_back(kolvane_image(entry));
  JsonValue info = JsonValue::object();
  info.set("detector", model_id);
  info.set("format_version", "1.5");

  JsonValue document = JsonValue::object();
  document.set("detection_categories", std::move(categories));
  document.set("images", JsonValue(std::move(images)));
  document.set("info", std::move(info));
  document.write(out);
}

void to_coco(const std::vector<ExportEntry>& entries, std::string& out) {
  JsonValue::Array images;
  JsonValue::Array annotations;
  CocoCategories categories;
  images.reserve(entries.size());
  // Annotation ids start at 1 and run on across images, while image ids are the entry's position
  // plus 1. With two detections in the first image and one in the second, the annotations are 1
  // and 2 for image 1, and 3 for image 2.
  std::uint64_t annotation_id = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ExportEntry& entry = entries[i];
    const std::uint64_t image_id = i + 1;
    images.push_back(coco_image(entry, image_id));
    const auto width = static_cast<float>(entry.result.image_width);
    const auto height = static_cast<float>(entry.result.image_height);
    for (const Detection& detection : entry.result.detections) {
      // Every detection must be seen before to_json is called below, and the order of the entries
      // decides which label an id keeps.
      categories.see(detection);
      annotations.push_back(coco_annotation(detection, width, height, ++annotation_id, image_id));
    }
  }
  JsonValue document = JsonValue::object();
  document.set("annotations", JsonValue(std::move(annotations)));
  document.set("categories", categories.to_json());
  document.set("images", JsonValue(std::move(images)));
  document.write(out);
}

// An entry without detections leaves no row, so its file is absent here although both JSON forms
// list it. The text is appended to out, header included.
void to_csv(const std::vector<ExportEntry>& entries, std::string& out) {
  out += "file,label,confidence,x_min,y_min,x_max,y_max\n";
  for (const ExportEntry& entry : entries) {
    const std::string path = csv_escape(entry.path);
    for (const Detection& detection : entry.result.detections) append_csv_row(out, path, detection);
  }
}

// Any label not matched here, an empty one included, falls into category 1. The returned views
// point at string literals, so they stay valid after the label is gone.
std::string_view kolvane_category(std::string_view label) noexcept {
  if (lowercase_equals(label, "person") || lowercase_equals(label, "human")) return "2";
  if (lowercase_equals(label, "vehicle") || lowercase_equals(label, "car")) return "3";
  return "1";
}

// Quotes a field only if it holds a comma, quote or line break, which would otherwise split the
// row. Inner quotes are doubled: a "b", c becomes "a ""b"", c".
std::string csv_escape(std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace zembrel
