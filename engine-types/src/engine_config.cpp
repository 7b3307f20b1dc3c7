/*
 * Works out how many threads and decode workers the engine uses, from the CPUs this process may
 * use and from environment variables. The short EngineConfig::make gathers the CPU count and the
 * thread override and hands them to the long one, which only calculates and so gives the same
 * result for the same arguments. The CPU count is the lower of the affinity mask and the cgroup
 * quota, with the hardware count as a fallback. Throughout, nullopt means unknown or unlimited,
 * never zero.
 */
#include "zembrel/types/engine_config.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "zembrel/types/text.h"
#include "zembrel/types/text_file.h"

namespace zembrel {
namespace {

// Caps only the derived thread count; an explicit override may exceed it.
constexpr std::uint32_t kDefaultThreadCap = 8;
constexpr std::uint32_t kUnknownHardwareThreads = 4;

// CPU_FREE is a macro, so unique_ptr needs this small type to call it.
struct CpuSetFree {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

// Tries sets for 1024, 4096, 16384 and 65536 CPUs, then gives up with nullopt.
std::optional<std::uint32_t> affinity_cpus() {
  // A mask wider than the set is refused with EINVAL: grow the set until it fits.
  for (std::size_t capacity = 1024; capacity <= (std::size_t{1} << 16); capacity *= 4) {
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(capacity));
    if (!set) return std::nullopt;
    // The size is in bytes, while capacity counts CPUs: 1024 CPUs take 128 bytes.
    const std::size_t size = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      const int count = CPU_COUNT_S(size, set.get());
      if (count <= 0) return std::nullopt;
      return static_cast<std::uint32_t>(count);
    }
    // Only EINVAL can be cured by a larger set; with another error a retry would be pointless.
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// Kernel-provided files report no size, so they are read to their end, a few KiB at most.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string text(4096, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read sets the stream's fail state, which is expected here, so the result is judged by
  // gcount alone. Text beyond 4096 bytes is cut off.
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

std::optional<std::uint32_t> quota_cpus(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return std::nullopt;
  // Rounds up to whole CPUs, with at least one: 150000 over 100000 gives 2, 50000 over 100000
  // gives 1, and a quota of 0 also gives 1. Testing the remainder avoids the overflow that adding
  // period - 1 to a large quota could cause.
  const std::uint64_t cpus = std::max<std::uint64_t>(quota / period + (quota % period != 0 ? 1 : 0), 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cpus, UINT32_MAX));
}

// An unknown side does not lower the other; the result is unknown only when both are.
std::optional<std::uint32_t> lower(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// The smallest quota of `relative` and every cgroup above it under `mount`; limits nest.
template <class ReadQuota>
std::optional<std::uint32_t> nested_quota(const std::string& mount, std::string relative, ReadQuota&& read_quota) {
  // For "/a/b" this reads the directories mount/a/b/, mount/a/ and mount/ in turn. The last pass
  // has an empty relative path, finds no slash and returns.
  std::optional<std::uint32_t> cpus;
  while (true) {
    cpus = lower(cpus, read_quota(mount + relative + "/"));
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string::npos || relative.empty()) return cpus;
    relative.resize(slash);
  }
}

// Compares whole names between commas, so "cpu,cpuacct" matches while "cpuset" does not.
bool names_cpu_controller(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

// The CPU quota of this process' cgroups, v2 and v1, from /proc/self/cgroup. A cgroup
// namespace shows its own root as "/", which the walk to the mount's root covers too.
std::optional<std::uint32_t> cgroup_quota_cpus() {
  const std::optional<std::string> membership = read_small_file("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  std::optional<std::uint32_t> cpus;
  std::string_view lines(*membership);
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    // A line has the form id:controllers:path, such as "4:cpu,cpuacct:/a" for v1 or "0::/a" for
    // v2. Only the first two colons split it, so a path may contain colons of its own.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string relative(line.substr(second + 1));
    // Left as "/", the root would be read twice, first under a doubled slash.
    if (relative == "/") relative.clear();
    // An empty controller list marks the v2 hierarchy, which hybrid systems mount under unified. A
    // mount that does not exist yields nullopt and changes nothing.
    if (controllers.empty()) {
      for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        cpus = lower(cpus, nested_quota(mount, relative, [](const std::string& dir) {
                       const auto text = read_small_file(dir + "cpu.max");
                       return text ? cpu_max_quota_cpus(*text) : std::nullopt;
                     }));
    } else if (names_cpu_controller(controllers)) {
      // The v1 controller may be mounted alone or together with cpuacct, with the names in either
      // order, so each place is tried.
      for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu"})
        cpus = lower(cpus, nested_quota(mount, relative, [](const std::string& dir) {
                       const auto quota = read_small_file(dir + "cpu.cfs_quota_us");
                       const auto period = read_small_file(dir + "cpu.cfs_period_us");
                       return quota && period ? cfs_quota_cpus(*quota, *period) : std::nullopt;
                     }));
    }
  }
  return cpus;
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

// Takes the two numbers of cpu.max, "quota period". "150000 100000" gives 2 CPUs; in "max 100000"
// the first word is no number, so the result is nullopt, meaning no limit.
std::optional<std::uint32_t> cpu_max_quota_cpus(std::string_view text) {
  text = trim_whitespace(text);
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!parse_u64(text.substr(0, blank), quota) || !parse_u64(trim_whitespace(text.substr(blank + 1)), period))
    return std::nullopt;
  return quota_cpus(quota, period);
}

// In v1 a quota of -1 means no limit; the minus sign makes the parse fail, which gives nullopt as
// wanted.
std::optional<std::uint32_t> cfs_quota_cpus(std::string_view quota_text, std::string_view period_text) {
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!parse_u64(trim_whitespace(quota_text), quota) || !parse_u64(trim_whitespace(period_text), period))
    return std::nullopt;
  return quota_cpus(quota, period);
}

// With 16 CPUs in the affinity mask and a quota of 4, the answer is 4. The hardware count ignores
// such limits, so it is asked only when neither is known.
std::optional<std::uint32_t> available_cpus() {
  std::optional<std::uint32_t> cpus = lower(affinity_cpus(), cgroup_quota_cpus());
  if (cpus) return cpus;
  const unsigned n = std::thread::hardware_concurrency();
  // The standard library returns 0 when it cannot tell the count.
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Keeps 0 as a value distinct from nullopt, because EngineConfig::make gives it a meaning of its
// own.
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
  // 0 asks for the smallest count, not for the default, which applies only when the setting is
  // unset or unreadable.
  if (*setting == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*setting, kMaxDecodeWorkers));
}

// Unlike the worker count, 0 here means the default, and there is no upper limit.
std::uint64_t embed_window() {
  const std::optional<std::uint64_t> setting = read_u64_setting(kEmbedWindowVariable);
  return setting && *setting != 0 ? *setting : kDefaultEmbedWindow;
}

// Matches exact lowercase names or digits without trimming. Anything else, "2" and "warning"
// included, ends as Warning.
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

// A variable set to empty text counts as unset.
std::optional<std::string> ort_dylib_path() {
  const char* value = std::getenv("ORT_DYLIB_PATH");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

EngineConfig EngineConfig::make(Device device, std::filesystem::path model_dir) {
  return make(device, std::move(model_dir), available_cpus(), intra_threads_override());
}

EngineConfig EngineConfig::make(Device device, std::filesystem::path model_dir,
                                std::optional<std::uint32_t> hardware_threads,
                                std::optional<std::uint32_t> intra_override) {
  // A positive override is taken as it is, and an override of 0 means all hardware threads.
  // Without one, half the CPUs rounded up are used, within 1 to 8: 7 CPUs give 4 and 32 give 8.
  // With no known count it is 4.
  std::uint32_t intra = 0;
  if (intra_override && *intra_override > 0) {
    intra = *intra_override;
  } else if (intra_override) {
    intra = hardware_threads.value_or(kUnknownHardwareThreads);
  } else if (hardware_threads) {
    // Half the CPUs run the model while the other half prepare the next images.
    intra = std::clamp<std::uint32_t>(*hardware_threads - *hardware_threads / 2, 1, kDefaultThreadCap);
  } else {
    intra = kUnknownHardwareThreads;
  }
  // Comes after the choice above, so on CUDA even an explicit override is replaced by 1.
  if (device.is_cuda()) intra = 1;
  std::uint32_t workers = 0;
  // The workers get the CPUs that intra leaves over, up to their own cap. The comparison keeps the
  // unsigned subtraction from wrapping when an override exceeds the CPU count; then, or when the
  // count is unknown, there are 0 workers.
  if (hardware_threads && *hardware_threads > intra)
    workers = std::min(*hardware_threads - intra, kMaxBatchDecodeWorkers);
  // An unknown CPU count is stored as 0.
  return EngineConfig{std::move(model_dir), device, 1, intra, workers, hardware_threads.value_or(0)};
}

}  // namespace zembrel
