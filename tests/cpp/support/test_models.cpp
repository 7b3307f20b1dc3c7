/*
 * Finds the model directories through the environment and builds CPU engines on them for the
 * tests.
 */
#include "support/test_models.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zembrel::testing {

std::filesystem::path test_models(std::string_view subdir) {
  const char* dir = std::getenv("ZEMBREL_TEST_MODELS");
  std::filesystem::path root(dir ? dir : "models");
  // Joining an empty subdir would leave a trailing separator on the root.
  return subdir.empty() ? root : root / subdir;
}

std::unique_ptr<Engine> make_test_engine(const std::filesystem::path& model_dir) {
  auto engine = Engine::create(EngineConfig::make(Device::cpu(), model_dir, 1, 1));
  EXPECT_TRUE(engine) << engine.error().message();
  return engine ? std::move(*engine) : nullptr;
}

}  // namespace zembrel::testing
