/*
 * Turns the preprocessing table of a manifest into checked settings in two stages.
 * read_raw_preprocessing copies the TOML keys into a RawPreprocessing without judging their
 * values, and validate_preprocessing then picks a branch by method name: image methods are checked
 * here, audio methods in manifest_audio. validate_interpolation and validate_resize_crop read
 * further optional keys from the same raw settings, and the latter also needs the result of
 * validate_preprocessing, so it has to run after it. The constant text tables serve both
 * directions, parsing names into enums and printing enums as names. Bad input comes back as an
 * invalid_manifest result carrying a message.
 */
#include "zembrel/types/manifest_preprocess.h"

#include <array>

#include "manifest_preprocess_audio.h"
#include "zembrel/types/text.h"
#include "zembrel/types/toml_read.h"

namespace zembrel {
namespace {

// In this table and those below, the position of a text is the numeric value of its enumerator,
// because match_text and text_of cast between index and enum. Here "nhwc" sits at index 1 and so
// stands for the Layout whose value is 1. Reordering a table without its enum would silently
// change what a manifest means.
constexpr std::array kLayoutTexts = {std::string_view("nchw"), std::string_view("nhwc")};
constexpr std::array kNormalizationTexts = {std::string_view("unit"), std::string_view("imagenet"),
                                            std::string_view("none")};
constexpr std::array kChannelOrderTexts = {std::string_view("rgb"), std::string_view("bgr")};
// A text added here must also go into the list of expected names that validate_interpolation
// writes out by hand in its error message.
constexpr std::array kInterpolationTexts = {std::string_view("nearest"), std::string_view("bilinear"),
                                            std::string_view("bicubic"), std::string_view("lanczos"),
                                            std::string_view("cv2_bilinear")};
constexpr std::array kResizeModeTexts = {std::string_view("exact"), std::string_view("shorter_side")};
// These texts are the accepted spellings of the 'method' key. A new one needs an enumerator at the
// same position, plus a case in validate_preprocessing and in preprocess_method_debug_text.
constexpr std::array kPreprocessTexts = {
    std::string_view("letterbox"),       std::string_view("resize"),    std::string_view("resize_min_max"),
    std::string_view("resize_crop"),     std::string_view("mel_spectrogram"), std::string_view("raw_audio"),
    std::string_view("pcen_spectrogram"),
};

// Linear search by exact, case-sensitive comparison, so "NCHW" does not match "nchw". An unknown
// text gives nullopt, which leaves the wording of the error to the caller.
template <class E, std::size_t N>
std::optional<E> match_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// The inverse of match_text. The index is not range-checked, so the value must be an enumerator
// that has an entry in the table.
template <class E, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, E value) {
  return texts[static_cast<std::size_t>(value)];
}

// Shared by the four image methods. Missing keys are reported before bad values, and the first
// problem found ends the check, so a manifest with several mistakes shows them one at a time. The
// method is taken by value because it is moved into the result at the end.
Result<ValidatedPreprocessing> validate_image_settings(PreprocessMethod method, const RawPreprocessing& raw,
                                                       std::string_view format) {
  if (!raw.input_size) return invalid_manifest("image models require 'input_size' field");
  if (!raw.layout) return invalid_manifest("image models require 'layout' field");
  if (!raw.normalization) return invalid_manifest("image models require 'normalization' field");
  const std::optional<Layout> layout = match_text<Layout>(kLayoutTexts, *raw.layout);
  if (!layout) return invalid_manifest(quoted("Unknown layout: '{}' (expected 'nchw' or 'nhwc')", *raw.layout));
  // Any format may use "nchw", while "nhwc" passes only when the format is exactly "tflite".
  if (*layout == Layout::Nhwc && format != "tflite")
    return invalid_manifest(
        "layout 'nhwc' is not supported for ONNX models: ORT requires NCHW. Convert with "
        "`tf2onnx --inputs-as-nchw` or onnx-simplifier before onboarding. See ORT issues #27912 / #12288 for the "
        "NHWC Conv bug. (NHWC is permitted only for format = \"tflite\".)");
  const std::optional<Normalization> normalization =
      match_text<Normalization>(kNormalizationTexts, *raw.normalization);
  if (!normalization) return invalid_manifest(quoted("Unknown normalization: '{}'", *raw.normalization));
  const SizePair input_size = *raw.input_size;
  if (input_size[0] == 0 || input_size[1] == 0)
    return invalid_manifest("input_size dimensions must be > 0, got " + pair_text(input_size[0], input_size[1]));
  // For this method the pair is not two image dimensions but a lower and an upper side limit,
  // hence the order rule. [800, 1333] and [800, 800] pass, [1333, 800] is refused.
  if (method.kind() == PreprocessKind::ResizeMinMax && input_size[0] > input_size[1])
    return invalid_manifest(
        "resize_min_max requires input_size = [min_side, max_side] with min_side <= max_side, got " +
        pair_text(input_size[0], input_size[1]));
  // An absent channel_order means RGB, but a text that is present and unknown is an error and does
  // not fall back to this default.
  ChannelOrder channel_order = ChannelOrder::Rgb;
  if (raw.channel_order) {
    const std::optional<ChannelOrder> given = match_text<ChannelOrder>(kChannelOrderTexts, *raw.channel_order);
    if (!given)
      return invalid_manifest(quoted("Unknown channel_order: '{}' (expected 'rgb' or 'bgr')", *raw.channel_order));
    channel_order = *given;
  }
  // 114/255 rounded to the nearest f32.
  const float default_pad = method.kind() == PreprocessKind::Letterbox ? 0.44705883f : 0.0f;
  // A pad_value from the manifest wins over the default for whichever image method is in use. The
  // default has to be worked out before this statement, since it asks the method for its kind and
  // the method is moved away here.
  return ValidatedPreprocessing{std::move(method), input_size, *layout, *normalization, channel_order,
                                raw.pad_value.value_or(default_pad)};
}

}  // namespace

// The views returned by these functions point into string literals, so they stay valid for the
// whole run and callers need not copy them.
std::string_view layout_text(Layout value) noexcept { return text_of(kLayoutTexts, value); }
std::string_view normalization_text(Normalization value) noexcept { return text_of(kNormalizationTexts, value); }
std::string_view channel_order_text(ChannelOrder value) noexcept { return text_of(kChannelOrderTexts, value); }
std::string_view interpolation_text(Interpolation value) noexcept { return text_of(kInterpolationTexts, value); }
std::string_view resize_mode_text(ResizeMode value) noexcept { return text_of(kResizeModeTexts, value); }
std::string_view preprocess_kind_text(PreprocessKind kind) noexcept { return text_of(kPreprocessTexts, kind); }

// The image kinds print as a bare name, while the audio kinds carry parameters and are formatted
// by the audio code. The empty string after the switch is reached only by a value that matches
// none of the cases.
std::string preprocess_method_debug_text(const PreprocessMethod& method) {
  switch (method.kind()) {
    case PreprocessKind::Letterbox: return "Letterbox";
    case PreprocessKind::Resize: return "Resize";
    case PreprocessKind::ResizeMinMax: return "ResizeMinMax";
    case PreprocessKind::ResizeCrop: return "ResizeCrop";
    case PreprocessKind::MelSpectrogram:
    case PreprocessKind::RawAudio:
    case PreprocessKind::PcenSpectrogram: return manifest_audio::audio_preprocess_debug_text(method);
  }
  return {};
}

// Only 'method' is read as required. Which other keys are needed depends on the method, so they
// are read as optional, and their absence is judged later by the validator of that method. Texts
// such as layout or window are kept as written and not matched against known names here.
Result<RawPreprocessing> read_raw_preprocessing(const TomlTable& table) {
  RawPreprocessing raw;
  ZEMBREL_ASSIGN(raw.method, req_string(table, "method"));
  ZEMBREL_ASSIGN(raw.input_size, opt_u32_pair(table, "input_size"));
  ZEMBREL_ASSIGN(raw.layout, opt_string(table, "layout"));
  ZEMBREL_ASSIGN(raw.normalization, opt_string(table, "normalization"));
  ZEMBREL_ASSIGN(raw.pad_value, opt_f32(table, "pad_value"));
  ZEMBREL_ASSIGN(raw.channel_order, opt_string(table, "channel_order"));
  ZEMBREL_ASSIGN(raw.interpolation, opt_string(table, "interpolation"));
  ZEMBREL_ASSIGN(raw.pre_crop_square, opt_bool(table, "pre_crop_square"));
  ZEMBREL_ASSIGN(raw.resize_size, opt_u32_pair(table, "resize_size"));
  ZEMBREL_ASSIGN(raw.resize_mode, opt_string(table, "resize_mode"));
  ZEMBREL_ASSIGN(raw.center_crop, opt_bool(table, "center_crop"));
  ZEMBREL_ASSIGN(raw.sample_rate, opt_u32(table, "sample_rate"));
  ZEMBREL_ASSIGN(raw.n_fft, opt_u32(table, "n_fft"));
  ZEMBREL_ASSIGN(raw.hop_length, opt_u32(table, "hop_length"));
  ZEMBREL_ASSIGN(raw.n_mels, opt_u32(table, "n_mels"));
  ZEMBREL_ASSIGN(raw.fmin, opt_f32(table, "fmin"));
  ZEMBREL_ASSIGN(raw.fmax, opt_f32(table, "fmax"));
  ZEMBREL_ASSIGN(raw.top_db, opt_f32(table, "top_db"));
  ZEMBREL_ASSIGN(raw.window, opt_string(table, "window"));
  ZEMBREL_ASSIGN(raw.mel_scale, opt_string(table, "mel_scale"));
  ZEMBREL_ASSIGN(raw.filter_norm, opt_string(table, "filter_norm"));
  ZEMBREL_ASSIGN(raw.window_samples, opt_u32(table, "window_samples"));
  ZEMBREL_ASSIGN(raw.pass_orig_sample_rate, opt_bool(table, "pass_orig_sample_rate"));
  ZEMBREL_ASSIGN(raw.fill_highfreq, opt_bool(table, "fill_highfreq"));
  ZEMBREL_ASSIGN(raw.resampler, opt_string(table, "resampler"));
  ZEMBREL_ASSIGN(raw.center, opt_bool(table, "center"));
  ZEMBREL_ASSIGN(raw.power, opt_u32(table, "power"));
  ZEMBREL_ASSIGN(raw.spec_height, opt_u64(table, "spec_height"));
  ZEMBREL_ASSIGN(raw.resize_factor, opt_f32(table, "resize_factor"));
  ZEMBREL_ASSIGN(raw.resize_interpolation, opt_string(table, "resize_interpolation"));
  ZEMBREL_ASSIGN(raw.frame_rate_hz, opt_f32(table, "frame_rate_hz"));
  ZEMBREL_ASSIGN(raw.model_time_frames, opt_u64(table, "model_time_frames"));
  ZEMBREL_ASSIGN(raw.pcen_smoothing_constant, opt_f64(table, "pcen_smoothing_constant"));
  ZEMBREL_ASSIGN(raw.pcen_gain, opt_f64(table, "pcen_gain"));
  ZEMBREL_ASSIGN(raw.pcen_bias, opt_f64(table, "pcen_bias"));
  ZEMBREL_ASSIGN(raw.pcen_power, opt_f64(table, "pcen_power"));
  ZEMBREL_ASSIGN(raw.pcen_eps, opt_f64(table, "pcen_eps"));
  ZEMBREL_ASSIGN(raw.pcen_input_scale, opt_f64(table, "pcen_input_scale"));
  ZEMBREL_ASSIGN(raw.spectral_mean_subtraction, opt_bool(table, "spectral_mean_subtraction"));
  ZEMBREL_ASSIGN(raw.tail_policy, opt_string(table, "tail_policy"));
  ZEMBREL_ASSIGN(raw.max_input_duration_s, opt_f32(table, "max_input_duration_s"));
  return raw;
}

// The format matters only to the image branches, where it decides whether "nhwc" is allowed; the
// audio validators do not receive it.
Result<ValidatedPreprocessing> validate_preprocessing(const RawPreprocessing& raw, std::string_view format) {
  const std::optional<PreprocessKind> kind = match_text<PreprocessKind>(kPreprocessTexts, raw.method);
  if (!kind) return invalid_manifest(quoted("Unknown preprocessing method: '{}'", raw.method));
  switch (*kind) {
    case PreprocessKind::Letterbox:
      return validate_image_settings(PreprocessMethod{PreprocessMethod::Letterbox{}}, raw, format);
    case PreprocessKind::Resize:
      return validate_image_settings(PreprocessMethod{PreprocessMethod::Resize{}}, raw, format);
    case PreprocessKind::ResizeMinMax:
      return validate_image_settings(PreprocessMethod{PreprocessMethod::ResizeMinMax{}}, raw, format);
    case PreprocessKind::ResizeCrop:
      return validate_image_settings(PreprocessMethod{PreprocessMethod::ResizeCrop{}}, raw, format);
    case PreprocessKind::MelSpectrogram: {
      ZEMBREL_ASSIGN(PreprocessMethod method, manifest_audio::validate_mel_spectrogram(raw));
      // Audio methods have no image settings, so the remaining members are left value-initialized.
      // That makes input_size empty, which validate_resize_crop tests before using it.
      return ValidatedPreprocessing{std::move(method), {}, {}, {}, {}, {}};
    }
    case PreprocessKind::RawAudio: {
      ZEMBREL_ASSIGN(PreprocessMethod method, manifest_audio::validate_raw_audio(raw));
      return ValidatedPreprocessing{std::move(method), {}, {}, {}, {}, {}};
    }
    case PreprocessKind::PcenSpectrogram: {
      ZEMBREL_ASSIGN(PreprocessMethod method, manifest_audio::validate_pcen_spectrogram(raw));
      return ValidatedPreprocessing{std::move(method), {}, {}, {}, {}, {}};
    }
  }
  return invalid_manifest(quoted("Unknown preprocessing method: '{}'", raw.method));
}

// Success with an empty optional means the key was not given, which is different from the error
// for an unknown name. The method is not consulted, so a bad interpolation is refused even next to
// an audio method.
Result<std::optional<Interpolation>> validate_interpolation(const RawPreprocessing& raw) {
  if (!raw.interpolation) return std::optional<Interpolation>();
  const std::optional<Interpolation> value = match_text<Interpolation>(kInterpolationTexts, *raw.interpolation);
  if (!value)
    return invalid_manifest(quoted(
        "Unknown interpolation: '{}' (expected 'nearest', 'bilinear', 'bicubic', 'lanczos', or 'cv2_bilinear')",
        *raw.interpolation));
  return value;
}

// Both arguments must come from the same manifest table, as the result mixes raw keys with the
// checked input_size. For other methods the answer is an empty optional and the crop keys are not
// looked at.
Result<std::optional<ResizeCropConfig>> validate_resize_crop(const RawPreprocessing& raw,
                                                             const ValidatedPreprocessing& validated) {
  if (validated.method.kind() != PreprocessKind::ResizeCrop || !validated.input_size)
    return std::optional<ResizeCropConfig>();
  ResizeCropConfig config;
  // Without the key, resize_mode keeps whatever default ResizeCropConfig gives it.
  if (raw.resize_mode) {
    const std::optional<ResizeMode> mode = match_text<ResizeMode>(kResizeModeTexts, *raw.resize_mode);
    if (!mode)
      return invalid_manifest(
          quoted("Unknown resize_mode: '{}' (expected 'exact' or 'shorter_side')", *raw.resize_mode));
    config.resize_mode = *mode;
  }
  // The resize target falls back to the model's input size: with input_size [224, 224] and no
  // resize_size, size becomes [224, 224]. The input_size can be dereferenced because the early
  // return above has dealt with the empty case.
  config.size = raw.resize_size.value_or(*validated.input_size);
  config.pre_crop_square = raw.pre_crop_square.value_or(false);
  config.center_crop = raw.center_crop.value_or(false);
  return std::optional<ResizeCropConfig>(config);
}

}  // namespace zembrel
