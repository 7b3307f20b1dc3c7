// The model directory: identifier guard, listing and verification.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// One plain path component (or "." or empty) that names a directory under the
// model directory; anything else is PathTraversal.
Result<void> validate_model_id(std::string_view id);

// Whether a manifest file exists; a failure other than absence (a permission error) is Io
// naming the path.
Result<bool> manifest_file_exists(const std::filesystem::path& path);

// The refusal of a model directory that holds both "manifest.toml" and "ensemble.toml".
Error ambiguous_model_directory(const std::filesystem::path& directory);

// "Model manifest not found" for `id`, with a note naming the identifiers under `model_dir`
// (directories holding "manifest.toml" or "ensemble.toml") closest to it by edit distance.
Error model_not_found(const std::filesystem::path& model_dir, std::string_view id);

// Every loadable model of the directory, in the order the directory lists them.
// Problems with single entries are logged and the entry skipped; never fails.
std::vector<ModelInfo> list_available_models(const std::filesystem::path& model_dir);

struct VerifyResult {
  enum class Status : std::uint8_t { Ok, NoChecksum, SizeMismatch, ChecksumMismatch };
  Status status = Status::Ok;
  std::uint64_t expected_size = 0;
  std::uint64_t actual_size = 0;
  std::string expected_hash;
  std::string actual_hash;
};

// Compares a model's files (or every file an audio frame ensemble names) with the sizes and
// digests its manifest declares.
Result<VerifyResult> verify_model(const std::filesystem::path& model_dir, std::string_view id);

}  // namespace zembrel
