// The model directories that tests/models/write_models.py writes before the C++ tests run.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "zembrel/cpu/engine.h"

namespace zembrel::testing {

// <ZEMBREL_TEST_MODELS>/<subdir>, "models" standing in when the variable is unset.
std::filesystem::path test_models(std::string_view subdir = {});

// A CPU engine with one intra-op thread over `model_dir`; nullptr after a failed expectation.
std::unique_ptr<Engine> make_test_engine(const std::filesystem::path& model_dir);

}  // namespace zembrel::testing
