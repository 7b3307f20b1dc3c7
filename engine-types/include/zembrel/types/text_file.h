// Reading files whole: manifests and labels as text, models as bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zembrel/types/result.h"

namespace zembrel {

// The operating system's description of an error number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// True when the file system gives metadata for `path` (following symlinks); callers report
// their own not-found kind otherwise.
bool path_has_metadata(const std::filesystem::path& path) noexcept;

// The whole file as text. A directory, a read failure or content that is not valid UTF-8 is
// an Io error ("IO error: {}") naming the path.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The whole file as bytes; a directory or a read failure is an Io error naming the path.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);
// The same read for callers that word the failure themselves: nullopt with the operating
// system's error number (EISDIR for a directory).
std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, int& error_number);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace zembrel
