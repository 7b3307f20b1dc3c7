// The settings an engine is built from; fixed for the engine's life.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/types/device.h"

namespace zembrel {

struct EngineConfig {
  std::filesystem::path model_dir;
  Device device;
  std::uint32_t inter_threads;
  std::uint32_t intra_threads;
  // Threads that prepare a batch's next images beside the calling thread; with the intra-op
  // threads they never outnumber the CPUs the process may use.
  std::uint32_t decode_workers = 0;
  // The CPUs the process may use, 0 when unknown; no worker pool is larger.
  std::uint32_t cpus = 0;

  // `hardware_threads` is the CPUs the process may use (nullopt when unknown).
  static EngineConfig make(Device device, std::filesystem::path model_dir);
  static EngineConfig make(Device device, std::filesystem::path model_dir,
                           std::optional<std::uint32_t> hardware_threads,
                           std::optional<std::uint32_t> intra_override);
};

inline constexpr std::uint32_t kMaxBatchDecodeWorkers = 8;

// The CPUs this process may run on: its affinity mask, lowered by a cgroup CPU quota (v2
// cpu.max, v1 cfs quota) when one is set; nullopt when the platform tells nothing.
std::optional<std::uint32_t> available_cpus();
// A cgroup v2 cpu.max text ("max 100000", "150000 100000") as whole CPUs, rounded up;
// nullopt for no limit or a malformed text.
std::optional<std::uint32_t> cpu_max_quota_cpus(std::string_view text);
// A cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us pair the same way (-1 is no limit).
std::optional<std::uint32_t> cfs_quota_cpus(std::string_view quota, std::string_view period);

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
