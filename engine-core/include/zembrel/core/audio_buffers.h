// Float buffers of audio windows, batches and spectrograms, sized by settings and requests:
// refused with a text naming the sizes instead of failing the whole call in the allocator.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "zembrel/core/large_buffer.h"
#include "zembrel/types/error.h"
#include "zembrel/types/result.h"

namespace zembrel {

// A window or a batch holds seconds of audio; a gigabyte of them is a setting no recording
// needs. Refused before the allocator is asked: it could hand out the pages lazily and the
// process be killed when the zeros are written.
inline constexpr std::size_t kMaxAudioBufferFloats = (std::size_t{1} << 30) / sizeof(float);

// rows × columns, or `kind`'s error "cannot allocate {rows} × {columns} values for {what}"
// when the product overflows or passes kMaxAudioBufferFloats.
Result<std::size_t> checked_audio_values(std::size_t rows, std::size_t columns, std::string_view what,
                                         DetailErrorKind kind);

// `count` zeros, or "cannot allocate {count} values for {what}" (also when the allocator refuses).
Result<LargeBuffer<float>> allocate_floats(std::size_t count, std::string_view what,
                                           DetailErrorKind kind = ErrorKind::InvalidManifest);

}  // namespace zembrel
