// One run of an audio model's session: the session mutex is held for the run and the copy
// of the selected output only, and released on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zembrel/cpu/engine.h"
#include "zembrel/types/result.h"

namespace zembrel::audio_session {

struct Output {
  std::vector<float> values;  // row-major
  std::vector<std::int64_t> shape;
};

// The error for a run that gave `count` outputs where `needed` were required.
using TooFewOutputs = Error (*)(std::size_t count, std::size_t needed);

// With `orig_sample_rate` the model gets the named inputs "audio" and "orig_sample_rate"
// (int64, shape [1]); otherwise `input` is its one positional input.
Result<Output> run(SessionSlot& slot, const ort::InputTensor& input, std::optional<std::int64_t> orig_sample_rate,
                   std::size_t output_index, TooFewOutputs too_few);

}  // namespace zembrel::audio_session
