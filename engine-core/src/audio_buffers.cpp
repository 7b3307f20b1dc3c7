/*
 * Bounds the size of audio buffers before memory is requested, and reports refusals as errors of
 * the caller's kind.
 */
#include "zembrel/core/audio_buffers.h"

#include <new>
#include <stdexcept>
#include <string>

namespace zembrel {

Result<std::size_t> checked_audio_values(std::size_t rows, std::size_t columns, std::string_view what,
                                         DetailErrorKind kind) {
  std::size_t count = 0;
  // The builtin returns true on overflow, so the limit is compared only with an exact product; a
  // product equal to the limit passes.
  if (!__builtin_mul_overflow(rows, columns, &count) && count <= kMaxAudioBufferFloats) return count;
  return Error::of(kind, "cannot allocate " + std::to_string(rows) + " \xc3\x97 " + std::to_string(columns) +
                             " values for " + std::string(what));
}

Result<LargeBuffer<float>> allocate_floats(std::size_t count, std::string_view what, DetailErrorKind kind) {
  try {
    // A count above the limit and both caught exceptions fall through to the same error.
    if (count <= kMaxAudioBufferFloats) return LargeBuffer<float>(count);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Error::of(kind, "cannot allocate " + std::to_string(count) + " values for " + std::string(what));
}

}  // namespace zembrel
