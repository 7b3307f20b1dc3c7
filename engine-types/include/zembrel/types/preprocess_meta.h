// The image preprocessing of one model and the tensor geometry handed to the output decoders.
#pragma once

#include <cstdint>
#include <optional>

#include "zembrel/types/manifest_preprocess.h"
#include "zembrel/types/types.h"

namespace zembrel {

// Built once per request from a validated manifest; read concurrently without locks.
struct PreprocessConfig {
  PreprocessMethod method;
  // Width and height of the model input; [min_side, max_side] for resize_min_max.
  SizePair input_size{};
  // Written unchanged into letterbox padding, in tensor units.
  float pad_value = 0.0f;
  // Present only for the resize_crop method.
  std::optional<ResizeCropConfig> resize_crop;
  Interpolation interpolation = Interpolation::Bilinear;
  Normalization normalization = Normalization::Unit;
  Layout layout = Layout::Nchw;
  ChannelOrder channel_order = ChannelOrder::Rgb;

  bool operator==(const PreprocessConfig&) const = default;
};

// How tensor coordinates relate to the decoded image.
struct PreprocessMeta {
  std::uint32_t orig_width = 0;
  std::uint32_t orig_height = 0;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  // Letterbox: the resize factor; resize_min_max: new width / decoded width; otherwise 1.
  float scale = 1.0f;
  // Letterbox left and top padding in tensor pixels; otherwise 0.
  float pad_x = 0.0f;
  float pad_y = 0.0f;
  // The part of the image that the whole tensor covers, normalised to the image: the unit box
  // when the tensor shows the whole image, beyond [0, 1] where it holds letterbox padding, inside
  // it after a centre or square crop. Heat-map peaks are mapped back through it.
  BBox tensor_view{0.0f, 0.0f, 1.0f, 1.0f};

  bool operator==(const PreprocessMeta&) const = default;
};

}  // namespace zembrel
