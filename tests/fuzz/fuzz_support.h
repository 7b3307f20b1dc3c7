// Shared pieces of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>

namespace zembrel::fuzz {

// Stops the run, so that libFuzzer keeps the input, when two decoding paths disagree.
[[noreturn]] void disagree(std::string_view what);

// The input written to `name` in a directory of this process's own (in memory where the
// system offers it), for readers that only take paths.
std::filesystem::path write_input(std::string_view name, std::span<const std::uint8_t> bytes);

// The input as a read-only stdio stream, for decoders that read through FILE*.
std::FILE* open_memory_stream(std::span<const std::uint8_t> bytes);

}  // namespace zembrel::fuzz
