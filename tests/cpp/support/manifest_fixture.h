// Builds "manifest.toml" documents from table bodies, writes them to a temporary directory and loads
// them with the real loader.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "zembrel/types/manifest.h"

namespace zembrel::testing {

// Table bodies of a valid letterbox detector; cases replace or extend them.
struct ManifestDoc {
  std::string model = "id = 'cam'\nformat = 'onnx'\nfile = 'model.onnx'\n";
  std::string preprocessing = "method = 'letterbox'\ninput_size = [640, 640]\nlayout = 'nchw'\nnormalization = 'unit'\n";
  std::string inference = "strategy = 'single'\n";
  std::string postprocessing = "method = 'yolo_e2e'\n";
  // Further tables, written after the four required ones.
  std::string extra;

  std::string text() const {
    return "[model]\n" + model + "\n[preprocessing]\n" + preprocessing + "\n[inference]\n" + inference +
           "\n[postprocessing]\n" + postprocessing + "\n" + extra;
  }
};

inline ManifestDoc doc_with_model(std::string model) {
  ManifestDoc doc;
  doc.model = std::move(model);
  return doc;
}

inline ManifestDoc mel_doc() {
  ManifestDoc doc;
  doc.preprocessing =
      "method = 'mel_spectrogram'\nsample_rate = 16000\nn_fft = 1024\nhop_length = 320\nn_mels = 64\n"
      "fmin = 0.0\nfmax = 8000.0\ntop_db = 80.0\nwindow = 'hann_symmetric'\nmel_scale = 'slaney'\n"
      "filter_norm = 'slaney'\n";
  doc.inference = "strategy = 'sliding_window'\nsegment_duration_s = 1.0\nsegment_stride_s = 1.0\n";
  doc.postprocessing = "method = 'softmax'\n";
  return doc;
}

inline ManifestDoc raw_audio_doc() {
  ManifestDoc doc;
  doc.preprocessing = "method = 'raw_audio'\nsample_rate = 16000\nwindow_samples = 16000\n";
  doc.inference = "strategy = 'sliding_window'\nsegment_duration_s = 1.0\nsegment_stride_s = 1.0\n";
  doc.postprocessing = "method = 'softmax'\n";
  return doc;
}

// The worked PCEN example: 22050 Hz, hop 441, resize factor 0.5 and 2 s clips give 50 frames at 25 Hz.
inline ManifestDoc pcen_doc() {
  ManifestDoc doc;
  doc.preprocessing =
      "method = 'pcen_spectrogram'\nsample_rate = 22050\nresampler = 'scipy_poly'\nn_fft = 1024\n"
      "hop_length = 441\ncenter = true\nfmin = 0.0\nfmax = 11025.0\nspec_height = 128\nresize_factor = 0.5\n"
      "frame_rate_hz = 25.0\nmodel_time_frames = 50\npcen_smoothing_constant = 0.025\npcen_gain = 0.98\n"
      "pcen_bias = 2.0\npcen_power = 0.5\npcen_eps = 1e-6\npcen_input_scale = 1.0\n"
      "spectral_mean_subtraction = true\ntail_policy = 'drop'\nmax_input_duration_s = 600.0\n"
      "window = 'hann_periodic'\nresize_interpolation = 'torch_bilinear'\npower = 1\n";
  doc.inference = "strategy = 'sliding_window'\nsegment_duration_s = 2.0\nsegment_stride_s = 2.0\n";
  doc.postprocessing =
      "method = 'tf_event_peaks'\nanchor = 'bottom_left'\nnms_kernel_time = 3\nnms_kernel_freq = 3\n"
      "detection_threshold = 0.5\nclassification_threshold = 0.5\ntop_k_per_second = 10\n"
      "size_time_scale = 10.0\nsize_frequency_hz_per_unit = 100.0\nmax_classes = 2\n";
  doc.extra = "[inference.trt]\nmode = 'off'\ncuda_tf32 = false\n\n[labels]\nfile = 'labels.txt'\nformat = 'one_per_line'\n";
  return doc;
}

// One fresh directory per written manifest.
inline std::filesystem::path fresh_test_dir() { return test_dir("manifest"); }

// Edits a table body: each line of `edits` is "key = value" (replacing or adding the key) or
// "-key" (dropping it).
inline std::string edit_table(const std::string& body, const std::string& edits) {
  std::vector<std::string> drops, adds;
  for (std::size_t start = 0; start < edits.size();) {
    std::size_t end = edits.find('\n', start);
    if (end == std::string::npos) end = edits.size();
    const std::string line = edits.substr(start, end - start);
    if (!line.empty() && line[0] == '-') {
      drops.push_back(line.substr(1));
    } else if (!line.empty()) {
      drops.push_back(line.substr(0, line.find(' ')));
      adds.push_back(line);
    }
    start = end + 1;
  }
  std::string out;
  for (std::size_t start = 0; start < body.size();) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    bool dropped = false;
    for (const std::string& key : drops) dropped = dropped || line.rfind(key + " =", 0) == 0;
    if (!dropped && !line.empty()) out += line + "\n";
    start = end + 1;
  }
  for (const std::string& line : adds) out += line + "\n";
  return out;
}

inline std::filesystem::path write_manifest_text(const std::string& text) {
  std::filesystem::path path = fresh_test_dir() / "manifest.toml";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline Result<ModelManifest> load_text(const std::string& text) { return load_manifest(write_manifest_text(text)); }
inline Result<ModelManifest> load_doc(const ManifestDoc& doc) { return load_text(doc.text()); }

// The full message ("Invalid manifest: ...") of a load expected to fail, or "loaded".
inline std::string failure_of(const Result<ModelManifest>& result) {
  return result.ok() ? std::string("loaded") : result.error().message();
}

inline std::string invalid(const std::string& text) { return "Invalid manifest: " + text; }

}  // namespace zembrel::testing
