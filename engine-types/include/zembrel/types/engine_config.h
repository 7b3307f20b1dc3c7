// The settings an engine is built from; fixed for the engine's life.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "zembrel/types/device.h"

namespace zembrel {

struct EngineConfig {
  std::filesystem::path model_dir;
  Device device;
  std::uint32_t inter_threads;
  std::uint32_t intra_threads;

  // `hardware_threads` is what the platform reports (nullopt when unknown).
  static EngineConfig make(Device device, std::filesystem::path model_dir);
  static EngineConfig make(Device device, std::filesystem::path model_dir,
                           std::optional<std::uint32_t> hardware_threads,
                           std::optional<std::uint32_t> intra_override);
};

// ZEMBREL_ENGINE_INTRA_THREADS as an unsigned 32-bit count; unset or malformed gives nothing.
std::optional<std::uint32_t> intra_threads_override();
std::optional<std::uint32_t> parse_intra_threads(const char* value);

}  // namespace zembrel
