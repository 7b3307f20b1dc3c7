// The layer pictures of one recording and its detection result, as PNGs: the model's
// mel settings give the spectrogram, the result's segments the heat maps and ranges.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/cpu/engine.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// Stride-long slots whose mean confidence reaches 0.9, merged across gaps shorter than
// one slot plus 1 ms, so one weaker slot between two strong ones is bridged.
std::vector<AudioRange> derive_audio_visualization_ranges(std::span<const AudioSegment> segments, float duration_s,
                                                          float stride_s);

// What an AudioResult carries for its pictures.
struct AudioVisualizationItem {
  std::string path;
  std::string model_id;
  std::vector<AudioSegment> segments;
  float duration_s = 0.0f;
  float window_s = 0.0f;
  float stride_s = 0.0f;
};

struct AudioVisualizationOpts {
  bool smooth = false;
  bool show_windows = false;
  bool show_ranges = true;
};

struct EncodedLayer {
  std::string_view name;
  std::vector<std::uint8_t> png;
};

// Gets the model (loading it when needed), draws the recording's layers and encodes each
// as PNG, in layer order. An error's message is the item's failure text.
Result<std::vector<EncodedLayer>> render_audio_visualization(const Engine& engine, const AudioVisualizationItem& item,
                                                             const AudioVisualizationOpts& opts);

}  // namespace zembrel
