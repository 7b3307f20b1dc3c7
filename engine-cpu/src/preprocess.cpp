#include "zembrel/cpu/preprocess.h"

namespace zembrel {

PreprocessConfig preprocess_config_from_manifest(const ModelManifest& manifest) {
  PreprocessConfig config;
  config.method = manifest.preprocess;
  config.input_size = manifest.input_size.value_or(SizePair{0, 0});
  config.pad_value = manifest.pad_value.value_or(0.0f);
  config.resize_crop = manifest.resize_crop;
  config.interpolation = manifest.interpolation.value_or(Interpolation::Bilinear);
  config.normalization = manifest.normalization.value_or(Normalization::Unit);
  config.layout = manifest.layout.value_or(Layout::Nchw);
  config.channel_order = manifest.channel_order.value_or(ChannelOrder::Rgb);
  return config;
}

}  // namespace zembrel
