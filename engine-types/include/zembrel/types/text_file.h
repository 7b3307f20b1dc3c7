// Reading small text files (manifests, labels files) whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zembrel/types/result.h"

namespace zembrel {

// True when the file system gives metadata for `path` (following symlinks); callers report
// their own not-found kind otherwise.
bool path_has_metadata(const std::filesystem::path& path) noexcept;

// The whole file as text. A directory, a read failure or content that is not valid UTF-8 is
// an Io error ("IO error: {}") naming the path.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace zembrel
