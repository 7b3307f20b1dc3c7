/*
 * Turns error kinds into text. Names, codes and templates sit in tables indexed by the numeric
 * value of the kind, and Error::render fills the templates in. The factories at the end turn their
 * numbers into strings first, since render and its callers deal in text.
 */
#include "zembrel/types/error.h"

#include <array>

#include "zembrel/types/text.h"

namespace zembrel {
namespace {

using error_table::kKinds;

struct RejectionEntry {
  std::string_view code;
  std::string_view templ;
};

// An entry's position must equal the numeric value of its kind, because the lookups below index
// without a bounds check.
constexpr std::array kRejections = {
#define ZEMBREL_TRT_ENTRY(kind, code, text) RejectionEntry{code, text},
    ZEMBREL_TRT_REJECTIONS(ZEMBREL_TRT_ENTRY)
#undef ZEMBREL_TRT_ENTRY
};

}  // namespace

std::string_view error_kind_name(ErrorKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)].name; }

std::string_view error_template(ErrorKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)].templ; }

std::string_view TrtWarmupRejection::code() const noexcept {
  return kRejections[static_cast<std::size_t>(kind_)].code;
}

std::string TrtWarmupRejection::message() const {
  return Error::render(kRejections[static_cast<std::size_t>(kind_)].templ, {detail_});
}

// Replaces each "{}" with the next argument, so "{}: '{}'" with a and b gives "a: 'b'". A
// placeholder without an argument disappears, surplus arguments are ignored, and inserted text is
// not scanned again.
std::string Error::render(std::string_view templ, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(templ.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}') {
      if (next != args.end()) out += *next++;
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

Error Error::trt_rejected(TrtWarmupRejection rejection) {
  // The message must be rendered before the next statement moves the rejection away.
  Error error(ErrorKind::TrtWarmupRejected, rejection.message());
  error.rejection_ = std::move(rejection);
  return error;
}

Error Error::audio_too_long(std::string_view id, float seconds, float max_seconds) {
  return of(ErrorKind::AudioTooLong, id, fixed_text(seconds, 3), fixed_text(max_seconds, 3));
}

Error Error::invalid_stride(std::uint32_t stride, std::uint32_t width, std::uint32_t bytes_per_pixel) {
  return of(ErrorKind::InvalidStride, std::to_string(stride), std::to_string(width), std::to_string(bytes_per_pixel));
}

Error Error::clip_frame_mismatch(std::string_view id, std::uint64_t clip, std::uint64_t produced,
                                 std::uint64_t expected) {
  return of(ErrorKind::ClipFrameMismatch, id, std::to_string(clip), std::to_string(produced),
            std::to_string(expected));
}

}  // namespace zembrel
