// The audio preprocessing settings of a manifest: mel spectrogram, raw audio and PCEN.
#include <charconv>
#include <cmath>
#include <limits>

#include "manifest_preprocess_audio.h"
#include "zembrel/types/text.h"

namespace zembrel {
namespace {

// Clearing the lowest set bit leaves zero only if there was a single bit: 512 & 511 is 0, while
// 768 & 767 is 512. Zero needs its own test because it would pass the bit trick. Note that 1
// counts as a power of two, so callers wanting a larger FFT size test for that separately.
bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Exactly representable as a double, unlike the largest 64-bit integer, which would round up to
// this value. Range checks therefore have to be strict: a double fits only if it is below this
// bound.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Saturating conversion: NaN and negatives give 0, values from 2^64 up give the maximum.
std::uint64_t saturating_u64(double value) {
  // Written as a negated comparison because each comparison with NaN is false, so NaN lands here
  // along with zero and negatives.
  if (!(value > 0.0)) return 0;
  // Converting a double that does not fit the integer type is undefined behaviour, so the limit
  // has to be tested before the cast below, which drops the fraction (2.9 becomes 2).
  if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Debug form of a float: shortest round-trip digits, ".0" on whole numbers, and exponent form
// below 1e-4 or from 1e16 ("1e-6", "1.5e16").
template <class F>
std::string debug_number(F value) {
  const F magnitude = std::fabs(value);
  // Zero is excluded explicitly, since it lies below 1e-4 and would otherwise print in exponent
  // form. Infinities and NaN also go to the plain formatter.
  const bool exponent_form =
      std::isfinite(value) && magnitude != F(0) && (magnitude < F(1e-4) || magnitude >= F(1e16));
  if (!exponent_form) {
    // Chosen at compile time so that a float is formatted as a float. Widening it first would
    // expose digits it does not really have: 0.1f as a double prints as 0.10000000149011612.
    if constexpr (std::is_same_v<F, float>) return float_debug_text(value);
    else return double_debug_text(value);
  }
  char buffer[64];
  // With no precision given, to_chars writes the fewest digits that read back to the same value.
  // Its exponent has a sign and at least two digits, as in "1e-06" or "1.5e+16", which is why the
  // rest of the function rewrites it.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // The text is split at the 'e': the mantissa is kept unchanged, and the exponent loses its plus
  // sign and leading zeros. "1e-06" splits into "1" and "-06", the sign is noted, "06" shrinks to
  // "6", and the result is "1e-6".
  const std::size_t e_pos = text.find('e');
  std::string out(text.substr(0, e_pos));
  out += 'e';
  std::string_view exponent = text.substr(e_pos + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  // The minus sign is taken off and remembered, because the zeros to be stripped stand behind it.
  // The stripping loop stops at one remaining digit, so the exponent cannot end up empty.
  bool negative = false;
  if (!exponent.empty() && exponent.front() == '-') {
    negative = true;
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  if (negative) out += '-';
  out += exponent;
  return out;
}

// Builds "Name { a: 1, b: 2 }".
class DebugStruct {
 public:
  // The opening brace is written without a trailing space; the first field adds that space and
  // later fields add a comma instead. Fields appear in the order of the calls, and finish must
  // come last to close the brace.
  explicit DebugStruct(std::string_view name) : text_(name) { text_ += " {"; }
  // Takes the value as finished text and does not quote it, which suits numbers and enum-like
  // words; manifest strings go through text_field. Pass a std::string and not a bare literal: a
  // const char* converts to bool in preference to std::string, so a literal would select the bool
  // overload and print "true".
  DebugStruct& field(std::string_view name, std::string value) {
    text_ += first_ ? " " : ", ";
    first_ = false;
    text_ += name;
    text_ += ": ";
    text_ += value;
    return *this;
  }
  // Separate overloads for both integer widths are needed, because a 32-bit argument without its
  // own exact match would be ambiguous between the 64-bit, bool and floating-point ones.
  DebugStruct& field(std::string_view name, std::uint64_t value) { return field(name, std::to_string(value)); }
  DebugStruct& field(std::string_view name, std::uint32_t value) { return field(name, std::to_string(value)); }
  DebugStruct& field(std::string_view name, bool value) { return field(name, std::string(value ? "true" : "false")); }
  DebugStruct& field(std::string_view name, float value) { return field(name, debug_number(value)); }
  DebugStruct& field(std::string_view name, double value) { return field(name, debug_number(value)); }
  DebugStruct& text_field(std::string_view name, std::string_view value) { return field(name, debug_quote(value)); }
  std::string finish() { return text_ + " }"; }

 private:
  std::string text_;
  bool first_ = true;
};

// Gives, for example, "mel_spectrogram requires 'n_fft' field".
std::string missing_field(std::string_view method, std::string_view key) {
  return std::string(method) + " requires '" + std::string(key) + "' field";
}

// Tells whether a frequency falls on the centre of an FFT bin, within 1e-9 of a bin. With n_fft
// 512 at 256000 Hz the bins are 500 Hz apart, so 10000 Hz is bin 20 and passes, while 10100 Hz
// gives 20.2 and fails. The sample rate must already be known to be non-zero.
bool on_integral_bin(std::uint64_t n_fft, float frequency, std::uint32_t sample_rate) {
  const double bin = static_cast<double>(n_fft) * static_cast<double>(frequency) / static_cast<double>(sample_rate);
  return std::fabs(bin - std::round(bin)) <= 1e-9;
}

}  // namespace

namespace manifest_audio {

// Checks presence first, then copies, then checks values, so that the copies can dereference the
// optionals. The only key that may be left out without an error is fill_highfreq, which then
// counts as false.
Result<PreprocessMethod> validate_mel_spectrogram(const RawPreprocessing& raw) {
  const std::pair<std::string_view, bool> presence[] = {
      {"sample_rate", raw.sample_rate.has_value()}, {"n_fft", raw.n_fft.has_value()},
      {"hop_length", raw.hop_length.has_value()},   {"n_mels", raw.n_mels.has_value()},
      {"fmin", raw.fmin.has_value()},               {"fmax", raw.fmax.has_value()},
      {"top_db", raw.top_db.has_value()},           {"window", raw.window.has_value()},
      {"mel_scale", raw.mel_scale.has_value()},     {"filter_norm", raw.filter_norm.has_value()},
  };
  // The order of the table decides which key is named when several are missing. A required key
  // that is dereferenced below but not listed above would be read from an empty optional, which is
  // undefined behaviour.
  for (const auto& [key, present] : presence)
    if (!present) return invalid_manifest(missing_field("mel_spectrogram", key));

  PreprocessMethod::MelSpectrogram mel;
  mel.sample_rate = *raw.sample_rate;
  mel.n_fft = *raw.n_fft;
  mel.hop_length = *raw.hop_length;
  mel.n_mels = *raw.n_mels;
  mel.fmin = *raw.fmin;
  mel.fmax = *raw.fmax;
  mel.top_db = *raw.top_db;
  mel.window = *raw.window;
  mel.mel_scale = *raw.mel_scale;
  mel.filter_norm = *raw.filter_norm;
  mel.fill_highfreq = raw.fill_highfreq.value_or(false);

  if (mel.sample_rate == 0) return invalid_manifest("sample_rate must be > 0");
  // Tested apart from the power-of-two rule, since 1 would satisfy that rule.
  if (mel.n_fft < 2) return invalid_manifest("n_fft must be >= 2");
  if (!is_power_of_two(mel.n_fft))
    return invalid_manifest("n_fft must be a power of 2 (got " + std::to_string(mel.n_fft) +
                            "); the real-input FFT requires power-of-2 input");
  if (mel.hop_length == 0) return invalid_manifest("hop_length must be > 0");
  if (mel.n_mels == 0) return invalid_manifest("n_mels must be > 0");
  if (mel.fmax <= mel.fmin)
    return invalid_manifest("fmax (" + float_text(mel.fmax) + ") must be > fmin (" + float_text(mel.fmin) + ")");
  // Half the sample rate is the highest frequency the samples can represent. The limit itself is
  // allowed: at 48000 Hz an fmax of 24000 passes.
  const float nyquist = static_cast<float>(mel.sample_rate) / 2.0f;
  if (mel.fmax > nyquist)
    return invalid_manifest("fmax (" + float_text(mel.fmax) + ") exceeds Nyquist frequency (" + float_text(nyquist) +
                            ") for sample_rate " + std::to_string(mel.sample_rate));
  // The three text settings below each have one accepted spelling, yet they are stored as strings
  // in the result and show up quoted in the debug text.
  if (mel.window != "hann_symmetric")
    return invalid_manifest(quoted("unsupported window '{}'; only 'hann_symmetric' is implemented", mel.window));
  if (mel.mel_scale != "slaney")
    return invalid_manifest(quoted("unsupported mel_scale '{}'; only 'slaney' is implemented", mel.mel_scale));
  if (mel.filter_norm != "slaney")
    return invalid_manifest(quoted("unsupported filter_norm '{}'; only 'slaney' is implemented", mel.filter_norm));
  return PreprocessMethod{mel};
}

// Both required numbers must be present and non-zero; pass_orig_sample_rate is optional and
// defaults to false.
Result<PreprocessMethod> validate_raw_audio(const RawPreprocessing& raw) {
  if (!raw.sample_rate) return invalid_manifest(missing_field("raw_audio", "sample_rate"));
  if (!raw.window_samples) return invalid_manifest(missing_field("raw_audio", "window_samples"));
  if (*raw.sample_rate == 0) return invalid_manifest("sample_rate must be > 0");
  if (*raw.window_samples == 0) return invalid_manifest("window_samples must be > 0");
  return PreprocessMethod{PreprocessMethod::RawAudio{
      *raw.sample_rate, *raw.window_samples, raw.pass_orig_sample_rate.value_or(false)}};
}

// Works from fixed choices to numbers: first the settings with a single supported value, then
// presence of the rest, then ranges, then rules that relate several values. Unlike for the mel
// method, no key used here has a default, so even the switches that must be true have to be
// written in the manifest.
Result<PreprocessMethod> validate_pcen_spectrogram(const RawPreprocessing& raw) {
  constexpr std::string_view kMethod = "pcen_spectrogram";
  if (!raw.resampler) return invalid_manifest(missing_field(kMethod, "resampler"));
  if (*raw.resampler != "scipy_poly")
    return invalid_manifest(
        quoted("unsupported pcen_spectrogram resampler '{}'; only 'scipy_poly' is implemented", *raw.resampler));
  // The optional is compared directly with the text, and an empty optional is unequal to any
  // value. A missing key therefore gets the same message as a wrong one, here and for
  // resize_interpolation and power.
  if (raw.window != "hann_periodic") return invalid_manifest("pcen_spectrogram requires window = 'hann_periodic'");
  if (raw.resize_interpolation != "torch_bilinear")
    return invalid_manifest("pcen_spectrogram requires resize_interpolation = 'torch_bilinear'");
  if (raw.power != 1u) return invalid_manifest("pcen_spectrogram requires power = 1");
  if (!raw.tail_policy) return invalid_manifest(missing_field(kMethod, "tail_policy"));
  if (*raw.tail_policy != "drop")
    return invalid_manifest(
        quoted("unsupported pcen_spectrogram tail_policy '{}'; only 'drop' is implemented", *raw.tail_policy));

  const std::pair<std::string_view, bool> presence[] = {
      {"sample_rate", raw.sample_rate.has_value()},
      {"n_fft", raw.n_fft.has_value()},
      {"hop_length", raw.hop_length.has_value()},
      {"center", raw.center.has_value()},
      {"fmin", raw.fmin.has_value()},
      {"fmax", raw.fmax.has_value()},
      {"spec_height", raw.spec_height.has_value()},
      {"resize_factor", raw.resize_factor.has_value()},
      {"frame_rate_hz", raw.frame_rate_hz.has_value()},
      {"model_time_frames", raw.model_time_frames.has_value()},
      {"pcen_smoothing_constant", raw.pcen_smoothing_constant.has_value()},
      {"pcen_gain", raw.pcen_gain.has_value()},
      {"pcen_bias", raw.pcen_bias.has_value()},
      {"pcen_power", raw.pcen_power.has_value()},
      {"pcen_eps", raw.pcen_eps.has_value()},
      {"pcen_input_scale", raw.pcen_input_scale.has_value()},
      {"spectral_mean_subtraction", raw.spectral_mean_subtraction.has_value()},
      {"max_input_duration_s", raw.max_input_duration_s.has_value()},
  };
  for (const auto& [key, present] : presence)
    if (!present) return invalid_manifest(missing_field(kMethod, key));

  // The resampler and tail_policy are checked above but not copied, because one value each is
  // possible; audio_preprocess_debug_text prints them as fixed words.
  PcenSpectrogramConfig pcen;
  pcen.sample_rate = *raw.sample_rate;
  pcen.n_fft = *raw.n_fft;
  pcen.hop_length = *raw.hop_length;
  pcen.center = *raw.center;
  pcen.fmin = *raw.fmin;
  pcen.fmax = *raw.fmax;
  pcen.spec_height = *raw.spec_height;
  pcen.resize_factor = *raw.resize_factor;
  pcen.frame_rate_hz = *raw.frame_rate_hz;
  pcen.model_time_frames = *raw.model_time_frames;
  pcen.pcen_smoothing_constant = *raw.pcen_smoothing_constant;
  pcen.pcen_gain = *raw.pcen_gain;
  pcen.pcen_bias = *raw.pcen_bias;
  pcen.pcen_power = *raw.pcen_power;
  pcen.pcen_eps = *raw.pcen_eps;
  pcen.pcen_input_scale = *raw.pcen_input_scale;
  pcen.spectral_mean_subtraction = *raw.spectral_mean_subtraction;
  pcen.max_input_duration_s = *raw.max_input_duration_s;

  // This has to come before the Nyquist and FFT bin checks, which rely on a non-zero sample rate.
  // It also guarantees the non-zero hop_length that validate_pcen_clip_geometry divides by.
  if (pcen.sample_rate == 0 || pcen.n_fft < 2 || !is_power_of_two(pcen.n_fft) || pcen.hop_length == 0 ||
      pcen.spec_height == 0 || pcen.model_time_frames == 0)
    return invalid_manifest("pcen_spectrogram dimensions and sample rate must be positive, with power-of-two n_fft");
  if (!pcen.center) return invalid_manifest("pcen_spectrogram requires center = true");
  const float nyquist = static_cast<float>(pcen.sample_rate) / 2.0f;
  // All conditions are stated positively and then negated, so a NaN fails. fmin may be 0 and fmax
  // may equal the Nyquist frequency.
  if (!(std::isfinite(pcen.fmin) && std::isfinite(pcen.fmax) && pcen.fmin >= 0.0f && pcen.fmin < pcen.fmax &&
        pcen.fmax <= nyquist))
    return invalid_manifest("pcen_spectrogram requires finite 0 <= fmin < fmax <= Nyquist");
  // The float settings are widened to double so that one loop can check them together with the
  // double ones.
  const std::pair<std::string_view, double> positives[] = {
      {"resize_factor", static_cast<double>(pcen.resize_factor)},
      {"frame_rate_hz", static_cast<double>(pcen.frame_rate_hz)},
      {"pcen_smoothing_constant", pcen.pcen_smoothing_constant},
      {"pcen_gain", pcen.pcen_gain},
      {"pcen_bias", pcen.pcen_bias},
      {"pcen_power", pcen.pcen_power},
      {"pcen_eps", pcen.pcen_eps},
      {"pcen_input_scale", pcen.pcen_input_scale},
      {"max_input_duration_s", static_cast<double>(pcen.max_input_duration_s)},
  };
  // The finite test is needed besides the comparison, because positive infinity is greater than
  // zero.
  for (const auto& [key, value] : positives)
    if (!(std::isfinite(value) && value > 0.0))
      return invalid_manifest(quoted("pcen_spectrogram {} must be finite and > 0", key));
  // Together with the loop above this confines the constant to the open range from 0 to 1.
  if (pcen.pcen_smoothing_constant >= 1.0) return invalid_manifest("pcen_smoothing_constant must be less than 1");
  if (!pcen.spectral_mean_subtraction)
    return invalid_manifest("pcen_spectrogram requires spectral_mean_subtraction = true");
  // Both band edges must lie on whole bins, so no edge needs rounding to a neighbouring one. An
  // fmax at the Nyquist frequency passes, being bin n_fft / 2.
  if (!on_integral_bin(pcen.n_fft, pcen.fmin, pcen.sample_rate) ||
      !on_integral_bin(pcen.n_fft, pcen.fmax, pcen.sample_rate))
    return invalid_manifest("pcen_spectrogram fmin/fmax must map to integral FFT bins");
  return PreprocessMethod{PreprocessMethod::PcenSpectrogram{pcen}};
}

// Expects an audio method; an image method gives an empty string. The pointer from get_if is
// dereferenced without a test, which relies on kind() agreeing with the alternative the method
// holds.
std::string audio_preprocess_debug_text(const PreprocessMethod& method) {
  switch (method.kind()) {
    case PreprocessKind::MelSpectrogram: {
      const auto& mel = *method.get_if<PreprocessMethod::MelSpectrogram>();
      return DebugStruct("MelSpectrogram")
          .field("sample_rate", mel.sample_rate)
          .field("n_fft", mel.n_fft)
          .field("hop_length", mel.hop_length)
          .field("n_mels", mel.n_mels)
          .field("fmin", mel.fmin)
          .field("fmax", mel.fmax)
          .field("top_db", mel.top_db)
          .text_field("window", mel.window)
          .text_field("mel_scale", mel.mel_scale)
          .text_field("filter_norm", mel.filter_norm)
          .field("fill_highfreq", mel.fill_highfreq)
          .finish();
    }
    case PreprocessKind::RawAudio: {
      const auto& audio = *method.get_if<PreprocessMethod::RawAudio>();
      return DebugStruct("RawAudio")
          .field("sample_rate", audio.sample_rate)
          .field("window_samples", audio.window_samples)
          .field("pass_orig_sample_rate", audio.pass_orig_sample_rate)
          .finish();
    }
    case PreprocessKind::PcenSpectrogram: {
      const PcenSpectrogramConfig& pcen = method.get_if<PreprocessMethod::PcenSpectrogram>()->config;
      // The config is a struct inside the method, so the text is nested:
      // "PcenSpectrogram(PcenSpectrogramConfig { sample_rate: ... })".
      return "PcenSpectrogram(" +
             DebugStruct("PcenSpectrogramConfig")
                 .field("sample_rate", pcen.sample_rate)
                 .field("resampler", std::string("ScipyPoly"))
                 .field("n_fft", pcen.n_fft)
                 .field("hop_length", pcen.hop_length)
                 .field("center", pcen.center)
                 .field("fmin", pcen.fmin)
                 .field("fmax", pcen.fmax)
                 .field("spec_height", pcen.spec_height)
                 .field("resize_factor", pcen.resize_factor)
                 .field("frame_rate_hz", pcen.frame_rate_hz)
                 .field("model_time_frames", pcen.model_time_frames)
                 .field("pcen_smoothing_constant", pcen.pcen_smoothing_constant)
                 .field("pcen_gain", pcen.pcen_gain)
                 .field("pcen_bias", pcen.pcen_bias)
                 .field("pcen_power", pcen.pcen_power)
                 .field("pcen_eps", pcen.pcen_eps)
                 .field("pcen_input_scale", pcen.pcen_input_scale)
                 .field("spectral_mean_subtraction", pcen.spectral_mean_subtraction)
                 .field("tail_policy", std::string("Drop"))
                 .field("max_input_duration_s", pcen.max_input_duration_s)
                 .finish() +
             ")";
    }
    case PreprocessKind::Letterbox:
    case PreprocessKind::Resize:
    case PreprocessKind::ResizeMinMax:
    case PreprocessKind::ResizeCrop: break;
  }
  return {};
}

}  // namespace manifest_audio

// Checks that a clip of the given length yields exactly the frames the model expects. It needs a
// config that passed validate_pcen_spectrogram. For example, 0.5 s at 256000 Hz is 128000 samples;
// with hop_length 256 that makes 501 hops, and resize_factor 0.5 turns them into 250 frames at 500
// frames per second. Such a manifest must state model_time_frames 250, frame_rate_hz 500 and a
// max_input_duration_s above 0.5.
Result<void> validate_pcen_clip_geometry(const PcenSpectrogramConfig& pcen, float segment_duration_s) {
  const double duration = static_cast<double>(segment_duration_s);
  const double sample_rate = static_cast<double>(pcen.sample_rate);
  const double samples = duration * sample_rate;
  const double rounded_samples = std::round(samples);
  // A clip of 2^64 samples or more has no sample count to divide; refusing it here keeps the
  // frame count below from wrapping.
  if (!(std::fabs(samples - rounded_samples) <= 1e-6) || !(rounded_samples < kTwoTo64))
    return invalid_manifest("tf_event_peaks segment_duration_s × sample_rate must be an integer");
  // The value is already a whole number below 2^64, so the conversion loses nothing for positive
  // clips; a negative one becomes 0.
  const std::uint64_t clip_samples = saturating_u64(rounded_samples);

  // Whole hops plus one for the frame at the start: 128000 / 256 + 1 is 501, and up to 255
  // additional samples would not change it.
  const std::uint64_t hops = clip_samples / pcen.hop_length + 1;
  // The scaled count is cut off, not rounded, so 501 hops at factor 0.5 give 250.5 and then 250
  // frames.
  const double frames_exact = std::trunc(static_cast<double>(pcen.resize_factor) * static_cast<double>(hops));
  // A count too large for 64 bits is reported from the double, since saturating it first would
  // print a wrong number and could even equal a huge model_time_frames.
  if (!(frames_exact < kTwoTo64))
    return invalid_manifest("pcen_spectrogram produces " + double_text(frames_exact) +
                            " frames, expected model_time_frames " + std::to_string(pcen.model_time_frames));
  const std::uint64_t frames = saturating_u64(frames_exact);
  if (frames != pcen.model_time_frames)
    return invalid_manifest("pcen_spectrogram produces " + std::to_string(frames) +
                            " frames, expected model_time_frames " + std::to_string(pcen.model_time_frames));

  const double derived_rate =
      sample_rate * static_cast<double>(pcen.resize_factor) / static_cast<double>(pcen.hop_length);
  const double frame_rate = static_cast<double>(pcen.frame_rate_hz);
  // The tolerance is relative to the derived rate, so at 500 frames per second the manifest may be
  // off by 0.0005. This leaves room for rates that a float cannot hold exactly.
  if (std::fabs(derived_rate - frame_rate) > derived_rate * 1e-6)
    return invalid_manifest("pcen_spectrogram frame_rate_hz " + float_text(pcen.frame_rate_hz) +
                            " does not match derived " + double_text(derived_rate));
  // Ties the truncated frame count back to real time, within 1e-4 of a frame. In the example 0.5 ×
  // 500 is 250 and matches. With resize_factor 1 and a rate of 1000 the same clip would give 501
  // frames against 500 and be refused, as the extra hop is then not cut off.
  if (std::fabs(duration * frame_rate - static_cast<double>(frames)) > 1e-4)
    return invalid_manifest("tf_event_peaks clip duration and frame rate do not match model_time_frames");
  // Equality is refused too: the longest input must be longer than a single clip.
  if (pcen.max_input_duration_s <= segment_duration_s)
    return invalid_manifest("pcen_spectrogram max_input_duration_s must exceed one clip duration");
  return Ok{};
}

}  // namespace zembrel
