// Reading files whole: manifests and labels as text, models as bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/types/result.h"

namespace zembrel {

// True when the file system gives metadata for `path` (following symlinks); callers report
// their own not-found kind otherwise.
bool path_has_metadata(const std::filesystem::path& path) noexcept;

// Manifests and labels files are far smaller; the bound only stops a runaway file.
inline constexpr std::uint64_t kMaxTextFileBytes = std::uint64_t{64} << 20;
// A single ONNX protobuf cannot exceed 2 GiB.
inline constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{2} << 30;

// The whole file as text, read as file_read.h says. Anything but a regular file, a read
// failure, more than max_bytes or content that is not valid UTF-8 is an Io error
// ("IO error: {}") naming the path.
Result<std::string> read_utf8_file(const std::filesystem::path& path, std::uint64_t max_bytes = kMaxTextFileBytes);

// The whole file as bytes, with the same refusals.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes = kMaxModelFileBytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace zembrel
