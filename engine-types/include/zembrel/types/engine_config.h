// The settings an engine is built from; fixed for the engine's life.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

// The settings read from the environment: every variable the engine reads is read here.

inline constexpr const char* kIntraThreadsVariable = "ZEMBREL_ENGINE_INTRA_THREADS";
inline constexpr const char* kDecodeWorkersVariable = "ZEMBREL_ENGINE_ENCODER_DECODE_WORKERS";
inline constexpr const char* kEmbedWindowVariable = "ZEMBREL_ENGINE_EMBED_WINDOW";

// ZEMBREL_ENGINE_INTRA_THREADS as an unsigned 32-bit count; unset or malformed gives nothing.
std::optional<std::uint32_t> intra_threads_override();
std::optional<std::uint32_t> parse_intra_threads(const char* value);

inline constexpr std::uint32_t kDefaultDecodeWorkers = 4;
inline constexpr std::uint32_t kMaxDecodeWorkers = 16;
// The image decode workers of one embedding chunk, read on every call: unset or invalid gives 4,
// 0 gives 1, above 16 gives 16.
std::uint32_t encoder_decode_workers();

inline constexpr std::uint64_t kDefaultEmbedWindow = 256;
// The paths per embedding batch, read on every call: unset, invalid and 0 give 256.
std::uint64_t embed_window();

// ORT_LOG: "verbose"/"trace"/"0", "info"/"debug"/"1", "error"/"3", "fatal"/"4"; anything else
// and unset give Warning.
enum class OrtLogLevel : std::uint8_t { Verbose, Info, Warning, Error, Fatal };
OrtLogLevel ort_log_level();

// ORT_DYLIB_PATH when set and not empty.
std::optional<std::string> ort_dylib_path();

}  // namespace zembrel
