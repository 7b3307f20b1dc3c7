// The [preprocessing] table of "manifest.toml": the table as read, the validated method and the
// image settings, and the rules the loader runs over them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zembrel/types/result.h"

namespace zembrel {

class TomlTable;

enum class Layout : std::uint8_t { Nchw, Nhwc };
enum class Normalization : std::uint8_t { Unit, Imagenet, None };
enum class ChannelOrder : std::uint8_t { Rgb, Bgr };
enum class Interpolation : std::uint8_t { Nearest, Bilinear, Bicubic, Lanczos, Cv2Bilinear };
enum class ResizeMode : std::uint8_t { Exact, ShorterSide };
enum class AudioResampler : std::uint8_t { ScipyPoly };
enum class AudioTailPolicy : std::uint8_t { Drop };

// Manifest texts: "nchw", "imagenet", "cv2_bilinear", "shorter_side", ...
std::string_view layout_text(Layout value) noexcept;
std::string_view normalization_text(Normalization value) noexcept;
std::string_view channel_order_text(ChannelOrder value) noexcept;
std::string_view interpolation_text(Interpolation value) noexcept;
std::string_view resize_mode_text(ResizeMode value) noexcept;

using SizePair = std::array<std::uint32_t, 2>;

struct ResizeCropConfig {
  SizePair size{};
  bool pre_crop_square = false;
  ResizeMode resize_mode = ResizeMode::Exact;
  bool center_crop = false;

  bool operator==(const ResizeCropConfig&) const = default;
};

struct PcenSpectrogramConfig {
  std::uint32_t sample_rate = 0;
  AudioResampler resampler = AudioResampler::ScipyPoly;
  std::uint64_t n_fft = 0;
  std::uint64_t hop_length = 0;
  bool center = true;
  float fmin = 0.0f;
  float fmax = 0.0f;
  std::uint64_t spec_height = 0;
  float resize_factor = 0.0f;
  float frame_rate_hz = 0.0f;
  std::uint64_t model_time_frames = 0;
  double pcen_smoothing_constant = 0.0;
  double pcen_gain = 0.0;
  double pcen_bias = 0.0;
  double pcen_power = 0.0;
  double pcen_eps = 0.0;
  double pcen_input_scale = 0.0;
  bool spectral_mean_subtraction = true;
  AudioTailPolicy tail_policy = AudioTailPolicy::Drop;
  float max_input_duration_s = 0.0f;

  bool operator==(const PcenSpectrogramConfig&) const = default;
};

enum class PreprocessKind : std::uint8_t {
  Letterbox,
  Resize,
  ResizeMinMax,
  ResizeCrop,
  MelSpectrogram,
  RawAudio,
  PcenSpectrogram,
};

// The method as written in the manifest ("resize_min_max").
std::string_view preprocess_kind_text(PreprocessKind kind) noexcept;
constexpr bool is_image_method(PreprocessKind kind) noexcept { return kind <= PreprocessKind::ResizeCrop; }
constexpr bool is_audio_method(PreprocessKind kind) noexcept { return !is_image_method(kind); }

// The validated preprocessing method with the settings of the audio methods.
struct PreprocessMethod {
  struct Letterbox {
    bool operator==(const Letterbox&) const = default;
  };
  struct Resize {
    bool operator==(const Resize&) const = default;
  };
  struct ResizeMinMax {
    bool operator==(const ResizeMinMax&) const = default;
  };
  // Its settings are the manifest's separate `resize_crop` field.
  struct ResizeCrop {
    bool operator==(const ResizeCrop&) const = default;
  };
  struct MelSpectrogram {
    std::uint32_t sample_rate = 0;
    std::uint32_t n_fft = 0;
    std::uint32_t hop_length = 0;
    std::uint32_t n_mels = 0;
    float fmin = 0.0f;
    float fmax = 0.0f;
    float top_db = 0.0f;
    std::string window;
    std::string mel_scale;
    std::string filter_norm;
    bool fill_highfreq = false;

    bool operator==(const MelSpectrogram&) const = default;
  };
  struct RawAudio {
    std::uint32_t sample_rate = 0;
    std::uint32_t window_samples = 0;
    bool pass_orig_sample_rate = false;

    bool operator==(const RawAudio&) const = default;
  };
  struct PcenSpectrogram {
    PcenSpectrogramConfig config;

    bool operator==(const PcenSpectrogram&) const = default;
  };

  // Alternatives in the order of PreprocessKind.
  std::variant<Letterbox, Resize, ResizeMinMax, ResizeCrop, MelSpectrogram, RawAudio, PcenSpectrogram> value;

  PreprocessKind kind() const noexcept { return static_cast<PreprocessKind>(value.index()); }
  std::string_view name() const noexcept { return preprocess_kind_text(kind()); }
  bool is_image() const noexcept { return is_image_method(kind()); }
  bool is_audio() const noexcept { return is_audio_method(kind()); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  bool operator==(const PreprocessMethod&) const = default;
};

// Diagnostic form with every setting: "Letterbox",
// "RawAudio { sample_rate: 16000, window_samples: 16000, pass_orig_sample_rate: false }",
// "PcenSpectrogram(PcenSpectrogramConfig { ... })".
std::string preprocess_method_debug_text(const PreprocessMethod& method);

// [preprocessing] as read: only `method` is required.
struct RawPreprocessing {
  std::string method;
  std::optional<SizePair> input_size;
  std::optional<std::string> layout;
  std::optional<std::string> normalization;
  std::optional<float> pad_value;
  std::optional<std::string> channel_order;
  std::optional<std::string> interpolation;
  std::optional<bool> pre_crop_square;
  std::optional<SizePair> resize_size;
  std::optional<std::string> resize_mode;
  std::optional<bool> center_crop;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> n_fft;
  std::optional<std::uint32_t> hop_length;
  std::optional<std::uint32_t> n_mels;
  std::optional<float> fmin;
  std::optional<float> fmax;
  std::optional<float> top_db;
  std::optional<std::string> window;
  std::optional<std::string> mel_scale;
  std::optional<std::string> filter_norm;
  std::optional<std::uint32_t> window_samples;
  std::optional<bool> pass_orig_sample_rate;
  std::optional<bool> fill_highfreq;
  std::optional<std::string> resampler;
  std::optional<bool> center;
  std::optional<std::uint32_t> power;
  std::optional<std::uint64_t> spec_height;
  std::optional<float> resize_factor;
  std::optional<std::string> resize_interpolation;
  std::optional<float> frame_rate_hz;
  std::optional<std::uint64_t> model_time_frames;
  std::optional<double> pcen_smoothing_constant;
  std::optional<double> pcen_gain;
  std::optional<double> pcen_bias;
  std::optional<double> pcen_power;
  std::optional<double> pcen_eps;
  std::optional<double> pcen_input_scale;
  std::optional<bool> spectral_mean_subtraction;
  std::optional<std::string> tail_policy;
  std::optional<float> max_input_duration_s;
};

Result<RawPreprocessing> read_raw_preprocessing(const TomlTable& table);

// The method with the image settings; the image settings are all present for an image method
// and all absent for an audio method.
struct ValidatedPreprocessing {
  PreprocessMethod method;
  std::optional<SizePair> input_size;
  std::optional<Layout> layout;
  std::optional<Normalization> normalization;
  std::optional<ChannelOrder> channel_order;
  std::optional<float> pad_value;
};

// The method name, then the rules of that method; `format` is the [model] format.
Result<ValidatedPreprocessing> validate_preprocessing(const RawPreprocessing& raw, std::string_view format);
// `interpolation`, validated for every method; absent stays absent.
Result<std::optional<Interpolation>> validate_interpolation(const RawPreprocessing& raw);
// The resize_crop settings, present for method resize_crop only.
Result<std::optional<ResizeCropConfig>> validate_resize_crop(const RawPreprocessing& raw,
                                                             const ValidatedPreprocessing& validated);

// The clip geometry that ties pcen_spectrogram to a clip of `segment_duration_s` seconds.
Result<void> validate_pcen_clip_geometry(const PcenSpectrogramConfig& pcen, float segment_duration_s);

}  // namespace zembrel
