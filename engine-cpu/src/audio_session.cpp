/*
 * Runs an audio session once and hands back one chosen output as floats with its shape. Inputs are
 * assembled before the lock is taken; the run, the output count check and the conversion follow
 * under it.
 */
#include "audio_session.h"

#include <mutex>
#include <string>

namespace zembrel::audio_session {

Result<Output> run(SessionSlot& slot, const ort::InputTensor& input, std::optional<std::int64_t> orig_sample_rate,
                   std::size_t output_index, TooFewOutputs too_few) {
  const std::int64_t rate[1] = {orig_sample_rate.value_or(0)};
  const std::vector<ort::InputTensor> inputs =
      orig_sample_rate ? std::vector<ort::InputTensor>{input, ort::InputTensor::of(std::span<const std::int64_t>(rate), {1})}
                       : std::vector<ort::InputTensor>{input};
  // The order must match the inputs vector above: audio first, then the rate.
  static const std::string kNames[] = {"audio", "orig_sample_rate"};
  std::lock_guard lock(slot.mutex);
  ZEMBREL_ASSIGN(const std::vector<ort::OutputTensor> outputs,
                 orig_sample_rate ? slot.session.run(kNames, inputs) : slot.session.run(inputs));
  // Index 1 with a single output calls too_few(1, 2).
  if (outputs.size() <= output_index) return too_few(outputs.size(), output_index + 1);
  const ort::OutputTensor& selected = outputs[output_index];
  ZEMBREL_ASSIGN(std::vector<float> values, selected.to_floats());
  return Output{std::move(values), selected.shape()};
}

}  // namespace zembrel::audio_session
