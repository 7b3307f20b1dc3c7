#include "zembrel/types/engine_config.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "zembrel/types/text.h"
#include "zembrel/types/text_file.h"

namespace zembrel {
namespace {

constexpr std::uint32_t kDefaultThreadCap = 8;
constexpr std::uint32_t kUnknownHardwareThreads = 4;

std::optional<std::uint32_t> available_hardware_threads() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// A numeric setting's text: trimmed of Unicode white space, then one optional '+' and one or more
// ASCII digits within 64 bits; nullopt for anything else, and when unset or not UTF-8.
std::optional<std::uint64_t> read_u64_setting(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  std::uint64_t parsed = 0;
  if (!parse_u64(trim_whitespace(text), parsed)) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<std::uint32_t> parse_intra_threads(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::uint32_t parsed = 0;
  if (!parse_u32(trim_whitespace(value), parsed)) return std::nullopt;
  return parsed;
}

std::optional<std::uint32_t> intra_threads_override() {
  return parse_intra_threads(std::getenv(kIntraThreadsVariable));
}

std::uint32_t encoder_decode_workers() {
  const std::optional<std::uint64_t> setting = read_u64_setting(kDecodeWorkersVariable);
  if (!setting) return kDefaultDecodeWorkers;
  if (*setting == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*setting, kMaxDecodeWorkers));
}

std::uint64_t embed_window() {
  const std::optional<std::uint64_t> setting = read_u64_setting(kEmbedWindowVariable);
  return setting && *setting != 0 ? *setting : kDefaultEmbedWindow;
}

OrtLogLevel ort_log_level() {
  const char* value = std::getenv("ORT_LOG");
  if (value == nullptr) return OrtLogLevel::Warning;
  const std::string_view text(value);
  if (text == "verbose" || text == "trace" || text == "0") return OrtLogLevel::Verbose;
  if (text == "info" || text == "debug" || text == "1") return OrtLogLevel::Info;
  if (text == "error" || text == "3") return OrtLogLevel::Error;
  if (text == "fatal" || text == "4") return OrtLogLevel::Fatal;
  return OrtLogLevel::Warning;
}

std::optional<std::string> ort_dylib_path() {
  const char* value = std::getenv("ORT_DYLIB_PATH");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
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
