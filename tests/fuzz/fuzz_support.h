// Shared pieces of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>

#include "zembrel/core/image.h"

namespace zembrel::fuzz {

// Stops the run, so that libFuzzer keeps the input, when two decoding paths disagree.
[[noreturn]] void disagree(std::string_view what);

// Two decodings of one input: both fail, or both give the same image; otherwise disagree().
void expect_same_image(const Result<RgbImage>& a, const Result<RgbImage>& b, std::string_view what);

// The input written to `name` in a directory of this process's own (in memory where the
// system offers it), for readers that only take paths.
std::filesystem::path write_input(std::string_view name, std::span<const std::uint8_t> bytes);

// A reader that only takes paths run on the input written to `name`; its outcome is dropped.
template <class Load>
int load_written(std::string_view name, const std::uint8_t* data, std::size_t size, Load load) {
  (void)load(write_input(name, std::span(data, size)));
  return 0;
}

// The input decoded through a read-only stdio stream by a decoder's stream form.
Result<RgbImage> decode_stream(std::span<const std::uint8_t> bytes, Result<RgbImage> (*decode)(std::FILE*));

}  // namespace zembrel::fuzz
