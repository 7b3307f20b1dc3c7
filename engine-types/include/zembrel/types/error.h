// The one error type of the engine: a kind and its rendered message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zembrel {

// X(kind, template): the declared order is part of the contract.
#define ZEMBREL_ERROR_KINDS(X)                                                                          \
  X(EngineAlreadyCreated, "Engine already created. ORT Environment is process-global; only one Engine allowed.") \
  X(EngineFreed, "Engine has been freed")                                                               \
  X(ManifestNotFound, "Model manifest not found: {}")                                                   \
  X(InvalidManifest, "Invalid manifest: {}")                                                            \
  X(UnsupportedModelFormat, "Unsupported model format '{}' for this engine flavor.")                    \
  X(OutputShapeMismatch, "Model '{}' output shape {} does not match expected postprocessing method '{}'.") \
  X(HashMismatch, "Model hash mismatch for '{}': expected {}, actual {}")                               \
  X(PathTraversal, "Path traversal or absolute path rejected: {}")                                      \
  X(LabelFileNotFound, "Label file not found: {}")                                                      \
  X(InvalidLabelFile, "Invalid label file format: {}")                                                  \
  X(ModelUnloaded, "Model has been unloaded")                                                           \
  X(IsClassifier, "Model '{}' is a classifier (postprocessing: {}). Use classify() instead.")           \
  X(IsDetector, "Model '{}' is a detector (postprocessing: {}). Use detect() instead.")                 \
  X(NotImageEncoder, "Model '{}' is not an image encoder (postprocessing: {}). Use embed() only with encoder models.") \
  X(EmbeddingNonFinite, "Embedding output for model '{}' contains a non-finite value")                  \
  X(EmbeddingZeroNorm, "Embedding output for model '{}' has zero L2 norm and cannot be normalized")     \
  X(PipelineNotFound, "Pipeline '{}' not found")                                                        \
  X(PipelineModelsNotLoaded, "Pipeline '{}' references unloaded models: {}")                            \
  X(InvalidPipelineManifest, "Invalid pipeline manifest: {}")                                           \
  X(IncompatiblePipeline, "Incompatible pipeline: detector={}, classifier={}: {}")                      \
  X(EmptyPipeline, "Pipeline must contain at least one model")                                          \
  X(AudioEnsembleNotFound, "Audio frame ensemble '{}' not found")                                       \
  X(InvalidAudioEnsembleManifest, "Invalid audio frame ensemble manifest: {}")                          \
  X(TiledMissingFields, "Tiled strategy requires 'tile_size' and 'tile_overlap' fields")                \
  X(ExpectedModelManifest, "Expected model manifest ([model] section), found pipeline manifest")        \
  X(ExpectedPipelineManifest, "Expected pipeline manifest ([pipeline] section), found model manifest")  \
  X(ExpectedEnsembleManifest, "Expected audio frame ensemble manifest ([ensemble] section), found another manifest type") \
  X(AudioDecode, "Failed to decode audio: {}")                                                          \
  X(AudioPreprocess, "Audio preprocessing error: {}")                                                   \
  X(AudioResample, "Failed to resample audio: {}")                                                      \
  X(NotAudioModel, "Model '{}' is not an audio model (preprocessing: {}). Use detect_audio() for audio models.") \
  X(IsAudioModel, "Model '{}' is an audio model (preprocessing: {}). Use detect() or classify() for vision models.") \
  X(NotAudioEventModel, "Model '{}' is not a time-frequency audio event detector (postprocessing: {}). Use detect_audio_events() only with audio event models.") \
  X(IsAudioEventModel, "Model '{}' is a time-frequency audio event detector (postprocessing: {}). Use detect_audio_events() instead of detect_audio().") \
  X(ClipFrameMismatch, "Model '{}' clip {} produced {} time frames; expected fixed model shape {}")     \
  X(AudioTooLong, "Model '{}' rejects {}s audio; maximum supported duration is {}s")                    \
  X(ImageDecode, "Failed to decode image: {}")                                                          \
  X(InvalidStride, "Invalid stride: stride ({}) must be >= width ({}) * bytes_per_pixel ({})")          \
  X(ImageNotFound, "Image file not found: {}")                                                          \
  X(NvjpegUnavailable, "nvjpeg runtime unavailable: {}")                                                \
  X(Other, "{}")                                                                                        \
  X(TrtWarmupRejected, "{}")                                                                            \
  X(Ort, "ONNX Runtime error: {}")                                                                      \
  X(Io, "IO error: {}")                                                                                 \
  X(Toml, "TOML parse error: {}")                                                                       \
  X(Json, "JSON error: {}")                                                                             \
  X(Interrupted, "Interrupted by a signal")

// The enumerators are expanded from ZEMBREL_ERROR_KINDS and count up from 0 in list order, so a
// kind's value is also its index into error_table::kKinds. Giving an enumerator its own value
// would break that lookup. The 8-bit underlying type leaves room for 256 kinds.
enum class ErrorKind : std::uint8_t {
#define ZEMBREL_ERROR_ENUM(kind, text) kind,
  ZEMBREL_ERROR_KINDS(ZEMBREL_ERROR_ENUM)
#undef ZEMBREL_ERROR_ENUM
};

namespace error_table {

// Both views point at string literals when filled from the list, so they stay valid for the whole
// program.
struct KindEntry {
  std::string_view name;
  std::string_view templ;
};

// Expanded from the same list as ErrorKind, which keeps entry i in step with the enumerator of
// value i without any search. The first column becomes the name through #kind, the second is the
// message template.
inline constexpr KindEntry kKinds[] = {
#define ZEMBREL_ERROR_ENTRY(kind, text) KindEntry{#kind, text},
    ZEMBREL_ERROR_KINDS(ZEMBREL_ERROR_ENTRY)
#undef ZEMBREL_ERROR_ENTRY
};

// The "{}" placeholders of a template.
constexpr std::size_t placeholder_count(std::string_view templ) noexcept {
  std::size_t count = 0;
  // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty template from
  // wrapping around to a huge bound, and keeps the look at the next character inside the text.
  for (std::size_t i = 0; i + 1 < templ.size(); ++i) {
    if (templ[i] == '{' && templ[i + 1] == '}') {
      ++count;
      // Together with the loop's own step this moves past both braces. In "Pipeline '{}'
      // references unloaded models: {}" the two pairs are each counted once, giving 2.
      ++i;
    }
  }
  return count;
}

// The kind indexes the table without a range check, so it must be a declared enumerator. In a
// constant expression an index past the end fails to compile.
constexpr std::size_t placeholder_count(ErrorKind kind) noexcept {
  return placeholder_count(kKinds[static_cast<std::size_t>(kind)].templ);
}

}  // namespace error_table

// Taken from the table, so it follows the list when a kind is added or removed.
inline constexpr std::size_t kErrorKindCount = std::size(error_table::kKinds);

// The kind's name as declared ("InvalidManifest").
std::string_view error_kind_name(ErrorKind kind) noexcept;
// The kind's message template with "{}" placeholders.
std::string_view error_template(ErrorKind kind) noexcept;

// A kind named where Error::of is called, whose template has exactly `N` placeholders: another
// argument count fails to compile instead of printing a truncated message.
template <std::size_t N>
class ErrorKindWithArgs {
 public:
  // Left non-explicit so that a plain ErrorKind converts at the call, as in
  // Error::of(ErrorKind::Io, text). Being consteval, it accepts only a kind known at compile time,
  // so a kind held in a runtime variable cannot be passed.
  consteval ErrorKindWithArgs(ErrorKind kind) : kind_(kind) {
    // Reaching a throw during constant evaluation is a compile error, so nothing is thrown at run
    // time. InvalidStride has three placeholders: N = 3 passes, N = 2 stops the build.
    if (error_table::placeholder_count(kind) != N) throw "Error::of: argument count differs from the placeholders";
  }
  constexpr ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// A kind with one detail text, passed on by code that serves several manifest kinds.
using DetailErrorKind = ErrorKindWithArgs<1>;

// Each row is X(kind, code, text). CpuBuild and Disabled have no placeholder, so their texts have
// no slot for a detail; the other three have one.
#define ZEMBREL_TRT_REJECTIONS(X)                                                            \
  X(HardwareUnsupported, "hardware_unsupported_sm", "hardware does not support TensorRT warm-up: {}") \
  X(RuntimeMissing, "trt_runtime_missing", "TensorRT runtime is unavailable for warm-up: {}")        \
  X(CpuBuild, "cpu_build", "TensorRT warm-up is unavailable in the CPU build")                       \
  X(NotEligible, "trt_not_eligible", "model is not eligible for TensorRT warm-up: {}")               \
  X(Disabled, "trt_disabled", "TensorRT warm-up is disabled")

// Why a TensorRT warm-up is refused.
class TrtWarmupRejection {
 public:
  // Only the first column is used here; the values count up from 0 in row order.
  enum class Kind : std::uint8_t {
#define ZEMBREL_TRT_ENUM(kind, code, text) kind,
    ZEMBREL_TRT_REJECTIONS(ZEMBREL_TRT_ENUM)
#undef ZEMBREL_TRT_ENUM
  };

  // The detail may be left out, which suits the kinds whose text has no placeholder. It is taken
  // by value and moved in, so the rejection owns its text.
  explicit TrtWarmupRejection(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const noexcept { return kind_; }
  std::string_view code() const noexcept;
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

// An error owns its finished message, so the arguments it was rendered from need not outlive the
// call that made it. The constructor is private: new errors come from the static factories, which
// keeps kind and message matched.
class Error {
 public:
  // Renders the kind's template, filling each "{}" with the next argument in order; the kind
  // must be a constant whose template has one placeholder per argument.
  template <class... Args>
  static Error of(ErrorKindWithArgs<sizeof...(Args)> kind, const Args&... args) {
    // Args is deduced from the arguments alone, and its count then selects the placeholder check
    // on the kind. Each argument must convert to std::string_view, so numbers have to be turned
    // into text first. A kind without placeholders takes no arguments and passes an empty list.
    return Error(kind.kind(), render(error_template(kind.kind()), {std::string_view(args)...}));
  }
  static Error trt_rejected(TrtWarmupRejection rejection);
  // "Model '{}' rejects {:.3}s audio; ...": the seconds keep exactly three decimals.
  static Error audio_too_long(std::string_view id, float seconds, float max_seconds);
  // Takes the integers that of() cannot accept directly, in template order. The message states the
  // rule stride >= width * bytes_per_pixel: a width of 640 at 3 bytes per pixel needs a stride of
  // at least 1920.
  static Error invalid_stride(std::uint32_t stride, std::uint32_t width, std::uint32_t bytes_per_pixel);
  // The parameters follow the template's order. The last three share one type, so swapping
  // produced and expected would compile and give a misleading message.
  static Error clip_frame_mismatch(std::string_view id, std::uint64_t clip, std::uint64_t produced,
                                   std::uint64_t expected);

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<TrtWarmupRejection>& rejection() const noexcept { return rejection_; }
  // A hint shown after the message (in Python, the exception's note); the message is unchanged.
  const std::optional<std::string>& note() const noexcept { return note_; }
  // Callable only on a temporary or a moved error, as in Error::of(...).with_note(...). It returns
  // a reference to that same object, not a new one, so the result must be moved into an Error
  // before the temporary dies. A second call replaces the earlier note.
  Error&& with_note(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
  }

  // The compile-time count check belongs to of(), not to this function, so a direct caller must
  // match arguments to placeholders itself.
  static std::string render(std::string_view templ, std::initializer_list<std::string_view> args);

 private:
  // Sets neither the rejection nor the note; both start out empty.
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  std::string message_;
  // Readers must test this before use, since an error made by of() carries no rejection.
  std::optional<TrtWarmupRejection> rejection_;
  std::optional<std::string> note_;
};

// Shorthands for the kinds most code raises.
inline Error ort_error(std::string_view text) { return Error::of(ErrorKind::Ort, text); }
// The template supplies the "Invalid manifest: " prefix, so the text should hold the detail alone.
inline Error invalid_manifest(std::string_view text) { return Error::of(ErrorKind::InvalidManifest, text); }
// For example, io_error("disk full") reads "IO error: disk full".
inline Error io_error(std::string_view text) { return Error::of(ErrorKind::Io, text); }

}  // namespace zembrel
