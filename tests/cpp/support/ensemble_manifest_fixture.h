// Builds "ensemble.toml" documents from table bodies and writes them, with any other file a case
// needs, into a fresh temporary directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/manifest_fixture.h"
#include "zembrel/types/audio_ensemble.h"

namespace zembrel::testing {

// 64 characters, the length of a SHA-256 digest in hexadecimal.
inline const std::string kDigestA(64, 'a');

// A valid two-member ensemble without auxiliary model; cases replace or extend its bodies.
struct EnsembleDoc {
  // The numbers agree with frontend_body(): 150 frames at 50 Hz last 3.0 s, which is 48000 samples
  // at 16000 Hz, or 300 columns with a hop of 160. Change them together to keep the document
  // consistent.
  std::string ensemble =
      "id = 'birds'\nkind = 'audio_frame_ensemble'\nframe_rate_hz = 50\nframes_per_window = 150\n"
      "class_count = 3\nconfidence_threshold = 0.5\nmax_classes = 2\ncombine = 'mean'\n"
      "labels_file = 'labels.txt'\nlabels_sha256 = '" + kDigestA + "'\n";
  std::string frontend = frontend_body();
  std::vector<std::string> members = {member_body("m1", "m1.onnx"), member_body("m2", "m2.onnx")};
  // Written as [auxiliary] and [auxiliary.frontend] when not empty.
  std::string auxiliary;
  // Has no effect while `auxiliary` is empty.
  std::string auxiliary_frontend = frontend_body();
  // Appended last, so bare keys in it fall into whichever table was written before; start it with
  // a header to open a new one.
  std::string extra;

  static std::string frontend_body() {
    return "sample_rate = 16000\nn_fft = 512\nwin_length = 400\nhop_length = 160\nfilter_rows = 4\n"
           "filter_columns = 257\nchunk_samples = 48000\nchunk_columns = 300\nwindow_duration_s = 3.0\n"
           "window_columns = 300\nmin_coverage_columns = 100\naudio_power = 1.0\nchannel_selection = 'average'\n"
           "channel_check_seconds = 1.0\nshort_window = 'stop'\nwindow_file = 'window.f32'\n"
           "window_sha256 = '" + kDigestA + "'\nfilterbank_file = 'filterbank.f32'\n"
           "filterbank_sha256 = '" + kDigestA + "'\n";
  }
  // The arguments are pasted between single quotes, where TOML has no escapes, so they must not
  // contain a single quote.
  static std::string member_body(const std::string& id, const std::string& file) {
    return "id = '" + id + "'\nfile = '" + file + "'\nsha256 = '" + kDigestA +
           "'\nsize_bytes = 10\ninput_name = 'spec'\noutput_name = 'frames'\noffset_s = 0.0\nlead_window = false\n";
  }
  // The merge list sends one source label, x, to two targets, a and b.
  static std::string auxiliary_body() {
    return "id = 'aux'\nfile = 'aux.onnx'\nsha256 = '" + kDigestA +
           "'\nsize_bytes = 10\ninput_name = 'spec'\noutput_name = 'frames'\nlabels_file = 'aux_labels.txt'\n"
           "labels_sha256 = '" + kDigestA + "'\nclass_count = 2\nframes_per_window = 150\nframe_rate_hz = 50.0\n"
           "offset_s = 0.0\nlead_window = false\noperation = 'max'\n"
           "merge = [{from = 'x', to = 'a'}, {from = 'x', to = 'b'}]\n";
  }

  // Each [[member]] header adds one element to an array of tables, so the members keep their
  // vector order, and an empty vector leaves the array out altogether.
  std::string text() const {
    std::string out = "[ensemble]\n" + ensemble + "\n[frontend]\n" + frontend + "\n";
    for (const std::string& member : members) out += "[[member]]\n" + member + "\n";
    if (!auxiliary.empty()) out += "[auxiliary]\n" + auxiliary + "\n[auxiliary.frontend]\n" + auxiliary_frontend + "\n";
    return out + extra;
  }
};

// Binary mode keeps line endings as given. The temporary stream closes at the end of the
// statement, so the file can be read back at once.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Only the document is written to the directory; the label, window, filterbank and model files it
// names are not created here.
inline Result<AudioEnsembleManifest> load_ensemble_text(const std::string& text) {
  const std::filesystem::path path = fresh_test_dir() / "ensemble.toml";
  write_file(path, text);
  return load_audio_ensemble_manifest(path);
}

// Success maps to the fixed word "loaded", so one string comparison covers both outcomes.
inline std::string failure_text(const Result<AudioEnsembleManifest>& result) {
  return result ? std::string("loaded") : result.error().message();
}

}  // namespace zembrel::testing
