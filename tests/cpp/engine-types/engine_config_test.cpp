/*
 * Checks how the engine derives its thread counts and reads its settings from the environment and
 * from the CPUs the process may use. Pure functions get their input as arguments and are tested
 * through tables. Settings read from the process are changed through ScopedEnv, which limits each
 * value to its block, and through the thread's affinity mask, which the test restores itself.
 * Malformed numbers fall back to defaults instead of raising errors.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include "support/scoped_env.h"
#include "zembrel/types/engine_config.h"

namespace zembrel {
namespace {

TEST(EngineConfig, ThreadsFollowCpusOverrideAndDevice) {
  // Without an override, intra-op threads are half the CPUs rounded up, at most 8, and decode
  // workers get the rest up to their own cap: 15 CPUs give 8 and 7. With '+3' on 16 CPUs, 13 are
  // left and capped to 8. An override above the CPU count leaves 0 workers, so the subtraction
  // must not wrap around. CUDA uses one intra-op thread whatever the override says.
  const struct {
    const char* name;
    Device device;
    std::optional<std::uint32_t> cpus;
    const char* env;
    std::uint32_t intra;
    std::uint32_t workers;
  } cases[] = {
      {"16 cpus, no override", Device::cpu(), 16, nullptr, 8, 8},
      {"15 cpus, no override", Device::cpu(), 15, nullptr, 8, 7},
      {"4 cpus split in halves", Device::cpu(), 4, nullptr, 2, 2},
      {"3 cpus", Device::cpu(), 3, nullptr, 2, 1},
      {"1 cpu runs everything on the caller", Device::cpu(), 1, nullptr, 1, 0},
      {"64 cpus, workers capped", Device::cpu(), 64, nullptr, 8, kMaxBatchDecodeWorkers},
      {"unknown cpus", Device::automatic(), std::nullopt, nullptr, 4, 0},
      {"override with blanks", Device::cpu(), 16, "  12 \t", 12, 4},
      {"override above the cpus", Device::cpu(), 4, "64", 64, 0},
      {"override leaves the rest to workers", Device::cpu(), 4, "1", 1, 3},
      {"leading plus", Device::cpu(), 16, "+3", 3, 8},
      {"zero means all cpus", Device::cpu(), 16, "0", 16, 0},
      {"zero, unknown cpus", Device::cpu(), std::nullopt, "0", 4, 0},
      {"negative ignored", Device::cpu(), 16, "-2", 8, 8},
      {"letters ignored", Device::cpu(), 16, "two", 8, 8},
      {"empty ignored", Device::cpu(), 16, "", 8, 8},
      {"beyond u32 ignored", Device::cpu(), 16, "4294967296", 8, 8},
      {"u32 max accepted", Device::cpu(), 16, "4294967295", 4294967295u, 0},
      {"cuda forces one", Device::cuda(0), 16, "12", 1, 8},
      {"cuda without override", Device::cuda(3), 4, nullptr, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config = EngineConfig::make(c.device, "/models", c.cpus, parse_intra_threads(c.env));
    EXPECT_EQ(config.intra_threads, c.intra);
    EXPECT_EQ(config.decode_workers, c.workers);
    EXPECT_EQ(config.inter_threads, 1u);
    EXPECT_EQ(config.device, c.device);
    EXPECT_EQ(config.model_dir, "/models");
  }
}

TEST(AvailableCpus, CgroupQuotasRoundUpToWholeCpus) {
  // The text is quota and period: 150000 / 100000 is 1.5 and rounds up to 2, and 50000 / 100000
  // gives 1, not 0. The word 'max', a period of 0 and unreadable text give no limit.
  const struct {
    const char* cpu_max;
    std::optional<std::uint32_t> cpus;
  } v2[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 2}, {"200000 100000", 2}, {"50000 100000", 1},
      {"100000 0", std::nullopt},     {"", std::nullopt},      {"abc 100000", std::nullopt},
  };
  for (const auto& c : v2) {
    SCOPED_TRACE(c.cpu_max);
    EXPECT_EQ(cpu_max_quota_cpus(c.cpu_max), c.cpus);
  }
  // The older cgroup interface keeps the two numbers in separate files and marks 'no limit' with
  // -1. A quota of 350000 over 100000 is 3.5 and gives 4.
  EXPECT_EQ(cfs_quota_cpus("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cfs_quota_cpus("350000\n", "100000\n"), 4u);
}

TEST(AvailableCpus, CountsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  const std::optional<std::uint32_t> all = available_cpus();
  ASSERT_TRUE(all.has_value());
  // An upper bound, not equality, because the reported number may be smaller than the affinity
  // mask.
  EXPECT_LE(*all, static_cast<std::uint32_t>(CPU_COUNT(&original)));
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks a CPU from the current mask instead of assuming CPU 0, which may not be open to this
  // process; setting a mask without any permitted CPU fails.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &one);
      break;
    }
  // The mask is per thread: this test's thread alone runs on one CPU while it looks.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::optional<std::uint32_t> reduced = available_cpus();
  const EngineConfig one_cpu = EngineConfig::make(Device::cpu(), "/models");
  EngineConfig overridden = one_cpu;
  {
    // Set in an inner block so that the variable is put back before the checks. The two-argument
    // make takes both the CPUs and this setting from the process.
    testing::ScopedEnv env(kIntraThreadsVariable, "3");
    overridden = EngineConfig::make(Device::cpu(), "/models");
  }
  // The mask is restored before the results are checked, because later tests on this thread would
  // otherwise still see one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(reduced, 1u);
  EXPECT_EQ(one_cpu.intra_threads, 1u);
  EXPECT_EQ(one_cpu.decode_workers, 0u);
  EXPECT_EQ(one_cpu.cpus, 1u);
  // The setting wins, and leaves no CPU to workers.
  EXPECT_EQ(overridden.intra_threads, 3u);
  EXPECT_EQ(overridden.decode_workers, 0u);
}

TEST(DecodeWorkerSetting, IsParsedTrimmedAndClamped) {
  // Readable numbers are clamped to 1..16, unreadable ones give the default 4.
  // 18446744073709551615 still fits 64 bits and becomes 16, while one more overflows and gives 4.
  // '-0' is refused for its sign. The literals are split after a hex escape because C++ would take
  // the following digit into it.
  const struct {
    const char* value;  // nullptr: unset
    std::uint32_t workers;
  } cases[] = {
      {nullptr, 4},
      {"0", 1},
      {"1", 1},
      {"+6", 6},
      {" 12 ", 12},
      {"\t3\n", 3},
      {"\xc2\xa0" "5\xe3\x80\x80", 5},  // no-break space and ideographic space
      {"16", 16},
      {"17", 16},
      {"64", 16},
      {"18446744073709551615", 16},
      {"18446744073709551616", 4},
      {"-1", 4},
      {"-0", 4},
      {"abc", 4},
      {"6x", 4},
      {"6 6", 4},
      {"", 4},
      {"   ", 4},
      {"+", 4},
      {"-", 4},
      {"++6", 4},
      {"\xff" "6", 4},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::ScopedEnv env(kDecodeWorkersVariable, c.value);
    EXPECT_EQ(encoder_decode_workers(), c.workers);
  }
}

TEST(EmbedWindowSetting, InvalidAndZeroGiveTheDefault) {
  // Zero gives the default here, whereas the decode worker setting raises it to 1. There is no
  // upper clamp: the largest 64-bit value comes back unchanged.
  const struct {
    const char* value;  // nullptr: unset
    std::uint64_t window;
  } cases[] = {
      {nullptr, 256}, {" 64 ", 64}, {"+64", 64}, {"1", 1}, {"18446744073709551615", 18446744073709551615ull},
      {"0", 256},     {"", 256},    {"abc", 256}, {"-1", 256}, {"64.0", 256}, {"18446744073709551616", 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::ScopedEnv env(kEmbedWindowVariable, c.value);
    EXPECT_EQ(embed_window(), c.window);
  }
}

TEST(OrtSettings, LogLevelNamesAndLibraryPath) {
  // Names are matched in lower case, so 'ERROR' falls back to Warning. Names and digits share the
  // levels, and 'trace' and 'debug' are further names for Verbose and Info.
  const struct {
    const char* value;
    OrtLogLevel level;
  } levels[] = {
      {nullptr, OrtLogLevel::Warning}, {"verbose", OrtLogLevel::Verbose}, {"trace", OrtLogLevel::Verbose},
      {"0", OrtLogLevel::Verbose},     {"info", OrtLogLevel::Info},       {"debug", OrtLogLevel::Info},
      {"1", OrtLogLevel::Info},        {"warning", OrtLogLevel::Warning}, {"error", OrtLogLevel::Error},
      {"3", OrtLogLevel::Error},       {"fatal", OrtLogLevel::Fatal},     {"4", OrtLogLevel::Fatal},
      {"ERROR", OrtLogLevel::Warning}, {"", OrtLogLevel::Warning},
  };
  for (const auto& c : levels) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::ScopedEnv env("ORT_LOG", c.value);
    EXPECT_EQ(ort_log_level(), c.level);
  }
  {
    // A variable that is set but empty must count as no path, so that an empty string is never
    // returned as the library's location.
    testing::ScopedEnv empty("ORT_DYLIB_PATH", "");
    EXPECT_EQ(ort_dylib_path(), std::nullopt);
  }
  testing::ScopedEnv set("ORT_DYLIB_PATH", "/opt/ort/libonnxruntime.so");
  EXPECT_EQ(ort_dylib_path(), "/opt/ort/libonnxruntime.so");
}

// The CUDA text carries the index even for device 0, so 'cuda' alone is not what text() returns.
TEST(Device, DisplayText) {
  EXPECT_EQ(Device::cuda(0).text(), "cuda:0");
  EXPECT_EQ(Device::cuda(7).text(), "cuda:7");
  EXPECT_EQ(Device::automatic().text(), "auto");
  EXPECT_EQ(Device::cpu().text(), "cpu");
}

}  // namespace
}  // namespace zembrel
