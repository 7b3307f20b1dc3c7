// WAV files written by the tests, byte by byte, so that headers can be bent at will.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zembrel::testing {

struct WavChunk {
  std::string id;
  std::vector<std::uint8_t> body;
};

struct WavSpec {
  std::uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits = 16;
  // 0: channels * bits / 8.
  std::uint16_t block_align = 0;
  // 0: block align * rate.
  std::uint32_t bytes_per_second = 0;
  // 16, 18 or 40 (extensible always writes 40).
  std::uint32_t fmt_length = 16;
  std::uint16_t extension_size = 0;  // cbSize for 18 and 40 byte chunks; extensible default 22
  std::uint16_t valid_bits = 0;
  std::uint16_t sub_format = 1;
  std::vector<WavChunk> before_data;
  std::vector<std::uint8_t> data;
  // Overrides the data chunk's stated length (RF64: 0xFFFFFFFF unless given).
  std::optional<std::uint32_t> data_length;
  // "RF64" with a first "ds64" chunk of ds64_length bytes (0: none) holding the data size
  // (rf64_data_length, else the data's own).
  bool rf64 = false;
  std::uint32_t ds64_length = 28;
  std::optional<std::uint64_t> rf64_data_length;
};

std::vector<std::uint8_t> wav_bytes(const WavSpec& spec);
// The bytes of wav_bytes(spec) up to the start of the samples.
std::vector<std::uint8_t> wav_header_bytes(WavSpec spec);

// Little-endian sample bytes.
std::vector<std::uint8_t> pcm16(const std::vector<std::int16_t>& samples);
std::vector<std::uint8_t> pcm24(const std::vector<std::int32_t>& samples);
std::vector<std::uint8_t> pcm32(const std::vector<std::int32_t>& samples);
std::vector<std::uint8_t> float32(const std::vector<float>& samples);

// Writes `bytes` to a new file of that name in a fresh test directory.
std::filesystem::path write_test_file(const std::string& name, const std::vector<std::uint8_t>& bytes);

}  // namespace zembrel::testing
