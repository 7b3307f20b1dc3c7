// SHA-256 of files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "zembrel/types/result.h"

namespace zembrel {

// 64 lower-case hexadecimal characters; streamed in 1 MiB chunks. Anything but a
// regular file, or an unreadable one, is an IO error naming the path.
Result<std::string> hash_file(const std::filesystem::path& path);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace zembrel
