#include <gtest/gtest.h>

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

TEST(Device, DisplayText) {
  EXPECT_EQ(Device::cuda(0).text(), "cuda:0");
  EXPECT_EQ(Device::cuda(7).text(), "cuda:7");
  EXPECT_EQ(Device::automatic().text(), "auto");
  EXPECT_EQ(Device::cpu().text(), "cpu");
}

}  // namespace
}  // namespace zembrel
