#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "zembrel/types/engine_config.h"

namespace zembrel {
namespace {

TEST(EngineConfig, IntraThreadsFollowHardwareOverrideAndDevice) {
  const struct {
    const char* name;
    Device device;
    std::optional<std::uint32_t> hardware;
    const char* env;
    std::uint32_t expected;
  } cases[] = {
      {"16 threads, no override", Device::cpu(), 16, nullptr, 8},
      {"4 threads, no override", Device::cpu(), 4, nullptr, 4},
      {"unknown hardware", Device::automatic(), std::nullopt, nullptr, 4},
      {"override with blanks", Device::cpu(), 16, "  12 \t", 12},
      {"override above the cap", Device::cpu(), 4, "64", 64},
      {"leading plus", Device::cpu(), 16, "+3", 3},
      {"zero means all hardware", Device::cpu(), 16, "0", 16},
      {"zero, unknown hardware", Device::cpu(), std::nullopt, "0", 4},
      {"negative ignored", Device::cpu(), 16, "-2", 8},
      {"letters ignored", Device::cpu(), 16, "two", 8},
      {"empty ignored", Device::cpu(), 16, "", 8},
      {"beyond u32 ignored", Device::cpu(), 16, "4294967296", 8},
      {"u32 max accepted", Device::cpu(), 16, "4294967295", 4294967295u},
      {"cuda forces one", Device::cuda(0), 16, "12", 1},
      {"cuda without override", Device::cuda(3), 16, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config = EngineConfig::make(c.device, "/models", c.hardware, parse_intra_threads(c.env));
    EXPECT_EQ(config.intra_threads, c.expected);
    EXPECT_EQ(config.inter_threads, 1u);
    EXPECT_EQ(config.device, c.device);
    EXPECT_EQ(config.model_dir, "/models");
  }
}

TEST(DecodeWorkerSetting, IsParsedTrimmedAndClamped) {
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
    testing::ScopedEnv empty("ORT_DYLIB_PATH", "");
    EXPECT_EQ(ort_dylib_path(), std::nullopt);
  }
  testing::ScopedEnv set("ORT_DYLIB_PATH", "/opt/ort/libonnxruntime.so");
  EXPECT_EQ(ort_dylib_path(), "/opt/ort/libonnxruntime.so");
}

TEST(Device, DisplayText) {
  EXPECT_EQ(Device::cuda(0).text(), "cuda:0");
  EXPECT_EQ(Device::cuda(7).text(), "cuda:7");
  EXPECT_EQ(Device::automatic().text(), "auto");
  EXPECT_EQ(Device::cpu().text(), "cpu");
}

}  // namespace
}  // namespace zembrel
