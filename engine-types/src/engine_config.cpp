#include "zembrel/types/engine_config.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "zembrel/types/text.h"

namespace zembrel {
namespace {

constexpr std::uint32_t kDefaultThreadCap = 8;
constexpr std::uint32_t kUnknownHardwareThreads = 4;

std::optional<std::uint32_t> available_hardware_threads() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::optional<std::uint32_t> parse_intra_threads(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::uint32_t parsed = 0;
  if (!parse_u32(trim_whitespace(value), parsed)) return std::nullopt;
  return parsed;
}

std::optional<std::uint32_t> intra_threads_override() {
  return parse_intra_threads(std::getenv("ZEMBREL_ENGINE_INTRA_THREADS"));
}

EngineConfig EngineConfig::make(Device device, std::filesystem::path model_dir) {
  return make(device, std::move(model_dir), available_hardware_threads(), intra_threads_override());
}

EngineConfig EngineConfig::make(Device device, std::filesystem::path model_dir,
                                std::optional<std::uint32_t> hardware_threads,
                                std::optional<std::uint32_t> intra_override) {
  std::uint32_t intra = 0;
  if (intra_override && *intra_override > 0) {
    intra = *intra_override;
  } else if (intra_override) {
    intra = hardware_threads.value_or(kUnknownHardwareThreads);
  } else {
    intra = hardware_threads ? std::min(*hardware_threads, kDefaultThreadCap) : kUnknownHardwareThreads;
  }
  if (device.is_cuda()) intra = 1;
  return EngineConfig{std::move(model_dir), device, 1, intra};
}

}  // namespace zembrel
