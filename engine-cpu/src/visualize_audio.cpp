/*
 * Draws one audio item's segments over a mel spectrogram of its file and returns the picture as
 * separate PNG layers. The item's model supplies the spectrogram's preprocessing config, and the
 * layer renderer then hands each image to a sink that compresses it and collects the bytes.
 * Ranges, when asked for, are worked out beforehand by filtering slots on confidence and merging
 * the rest. A failed step ends the call with an error, so no partial list of layers is returned.
 */
#include "zembrel/cpu/visualize_audio.h"

#include <optional>
#include <utility>

#include "zembrel/core/image_encode.h"
#include "zembrel/core/mel_spectrogram.h"
#include "zembrel/core/viz_audio.h"
#include "zembrel/cpu/detect_audio.h"

namespace zembrel {
namespace {

// Inclusive bound: a slot at exactly 0.9f is kept, one at 0.89f is dropped.
constexpr float kRangeConfidence = 0.9f;
constexpr float kRangeGapSlack = 0.001f;

Error item_error(std::string text) { return Error::of(ErrorKind::Other, text); }

Result<AudioPreprocessConfig> mel_config_of(const Engine& engine, const std::string& model_id) {
  Result<ModelHandle> handle = engine.get_or_load_model(model_id);
  if (!handle) return item_error("failed to load model '" + model_id + "': " + handle.error().message());
  // Null when the manifest names another preprocessing method, as a model not meant for audio
  // would.
  const auto* mel = handle->manifest().preprocess.get_if<PreprocessMethod::MelSpectrogram>();
  if (mel == nullptr) return item_error("model '" + model_id + "' does not expose audio preprocessing config");
  return AudioPreprocessConfig::from_manifest(*mel);
}

// Encodes each layer as it is drawn. Without smoothing the heat map repeats the segments
// layer pixel for pixel, so its PNG is the same bytes.
class PngLayers final : public viz::AudioLayerSink {
 public:
  Result<void> layer(std::string_view name, const RgbaImage& image) override {
    // Reuse depends on the same image object arriving for both layers, with unchanged pixels in
    // between; a different address falls through to a normal encode.
    if (name == "03_heatmap" && last_segments_ && last_segments_->first == &image) {
      layers_.push_back(EncodedLayer{name, last_segments_->second});
      return Ok{};
    }
    Result<std::vector<std::uint8_t>> png = encode_png(image, PngCompression::Fast);
    // Returned as it is, because item_error would replace the kind with Other and callers could no
    // longer recognise the interrupt.
    if (!png && png.error().kind() == ErrorKind::Interrupted) return std::move(png).error();
    if (!png) return item_error("failed to encode " + std::string(name) + " PNG: " + png.error().message());
    // The bytes are copied here, before the next statement moves them out of png.
    if (name == "02_segments") last_segments_.emplace(&image, *png);
    layers_.push_back(EncodedLayer{name, std::move(*png)});
    return Ok{};
  }
  std::vector<EncodedLayer> take() && { return std::move(layers_); }

 private:
  std::vector<EncodedLayer> layers_;
  std::optional<std::pair<const RgbaImage*, std::vector<std::uint8_t>>> last_segments_;
};

}  // namespace

std::vector<AudioRange> derive_audio_visualization_ranges(std::span<const AudioSegment> segments, float duration_s,
                                                          float stride_s) {
  std::vector<AudioSegment> kept;
  for (AudioSegment& slot : viz::segments_to_overlap_mean_slots(segments, duration_s, stride_s))
    if (slot.confidence >= kRangeConfidence) kept.push_back(std::move(slot));
  // With a stride of 2 s, the value passed is 2.001.
  return merge_segments(kept, stride_s + kRangeGapSlack);
}

Result<std::vector<EncodedLayer>> render_audio_visualization(const Engine& engine, const AudioVisualizationItem& item,
                                                             const AudioVisualizationOpts& opts) {
  ZEMBREL_ASSIGN(const AudioPreprocessConfig config, mel_config_of(engine, item.model_id));
  Result<RgbaImage> spectrogram = viz::render_mel_spectrogram(item.path, config);
  // Ctrl-C ends the call rather than failing one picture.
  if (!spectrogram && spectrogram.error().kind() == ErrorKind::Interrupted) return std::move(spectrogram).error();
  if (!spectrogram) return item_error("failed to render mel spectrogram: " + spectrogram.error().message());
  // Stays nullopt when ranges are off, which differs from an empty list, where no slot reached the
  // threshold.
  std::optional<std::vector<AudioRange>> ranges;
  if (opts.show_ranges) ranges = derive_audio_visualization_ranges(item.segments, item.duration_s, item.stride_s);
  const viz::AudioLayerOpts layer_opts{item.window_s, item.stride_s, opts.smooth, opts.show_windows};
  PngLayers layers;
  ZEMBREL_TRY(viz::render_audio_layers(*spectrogram, item.segments, ranges, layer_opts, item.duration_s, layers));
  return std::move(layers).take();
}

}  // namespace zembrel
