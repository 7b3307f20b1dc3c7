#include "zembrel/core/wav_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "support/test_models.h"
#include "support/wav_fixtures.h"

namespace zembrel {
namespace {

using testing::WavChunk;
using testing::WavSpec;
using testing::wav_bytes;

Result<std::vector<float>> read_all(const std::vector<std::uint8_t>& bytes) {
  ZEMBREL_ASSIGN(WavReader reader, WavReader::from_bytes(bytes));
  ZEMBREL_TRY(reader.check_data());
  std::vector<float> samples(static_cast<std::size_t>(reader.samples_left()));
  ZEMBREL_TRY(reader.read_samples(samples));
  return samples;
}

std::string error_of(const std::vector<std::uint8_t>& bytes) {
  auto read = read_all(bytes);
  return read ? "ok" : read.error().message();
}

WavSpec spec_of(std::uint16_t tag, std::uint16_t bits, std::vector<std::uint8_t> data, std::uint16_t channels = 1) {
  WavSpec spec;
  spec.tag = tag;
  spec.bits = bits;
  spec.channels = channels;
  spec.data = std::move(data);
  if (tag == 0xFFFE) spec.fmt_length = 40;
  return spec;
}

TEST(WavReader, ScalesEverySampleFormatByItsWidth) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    WavSpec spec;
    std::vector<float> expected;
  };
  WavSpec in_32 = spec_of(0xFFFE, 32, testing::pcm32({0x12800000, 0x7F7FFFFF}));
  in_32.valid_bits = 24;  // 24 bits kept in the lowest three bytes of each container
  WavSpec ext_float = spec_of(0xFFFE, 32, testing::float32({0.25f, -2.0f}));
  ext_float.sub_format = 3;
  // A fuzz input: an empty data chunk is no samples, not an error.
  WavSpec empty_stereo = spec_of(0xFFFE, 32, {}, 2);
  empty_stereo.sub_format = 3;
  const Case cases[] = {
      {"8-bit stores unsigned bytes", spec_of(1, 8, {0, 128, 255}), {-1.0f, 0.0f, 0.9921875f}},
      {"16-bit", spec_of(1, 16, testing::pcm16({-32768, 32767, 16384})), {-1.0f, 0.999969482421875f, 0.5f}},
      {"24-bit", spec_of(1, 24, testing::pcm24({-8388608, 8388607, 1})),
       {-1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f}},
      {"32-bit is rounded to single precision first", spec_of(1, 32, testing::pcm32({2147483647, -2147483647 - 1})),
       {1.0f, -1.0f}},
      {"IEEE float as stored", spec_of(3, 32, testing::float32({0.5f, -3.0f, nan})), {0.5f, -3.0f, nan}},
      {"extensible 24 in 32", in_32, {-1.0f, 8388607.0f / 8388608.0f}},
      {"extensible float", ext_float, {0.25f, -2.0f}},
      {"an empty data chunk has no samples", empty_stereo, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = read_all(wav_bytes(c.spec));
    ASSERT_TRUE(samples.ok()) << samples.error().message();
    ASSERT_EQ(samples->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      if (std::isnan(c.expected[i])) EXPECT_TRUE(std::isnan((*samples)[i]));
      else EXPECT_EQ((*samples)[i], c.expected[i]) << i;
    }
  }
}

TEST(WavReader, SkipsEveryChunkBeforeDataByItsLengthAndPad) {
  WavSpec spec = spec_of(1, 16, testing::pcm16({100, -100, 7}));
  // A "fact" chunk longer than four bytes and an odd-length LIST chunk, each padded.
  spec.before_data = {WavChunk{"fact", {3, 0, 0, 0, 9, 9, 9, 9}}, WavChunk{"LIST", {1, 2, 3, 4, 5}},
                      WavChunk{"junk", {}}};
  // The reader reads from these bytes, so they must outlive it.
  const std::vector<std::uint8_t> bytes = wav_bytes(spec);
  auto reader = WavReader::from_bytes(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_EQ(reader->format().sample_count, 3u);
  std::vector<float> samples(3);
  ASSERT_TRUE(reader->read_samples(samples).ok());
  EXPECT_EQ(samples, (std::vector<float>{100.0f / 32768.0f, -100.0f / 32768.0f, 7.0f / 32768.0f}));
}

TEST(WavReader, ReportsTheFormatOfTheHeader) {
  WavSpec spec = spec_of(1, 24, testing::pcm24({1, 2, 3, 4}), 2);
  spec.sample_rate = 44100;
  const std::vector<std::uint8_t> bytes = wav_bytes(spec);
  auto reader = WavReader::from_bytes(bytes);
  ASSERT_TRUE(reader.ok());
  const WavFormat& f = reader->format();
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.sample_rate, 44100u);
  EXPECT_EQ(f.bits_per_sample, 24);
  EXPECT_EQ(f.bytes_per_sample, 3);
  EXPECT_EQ(f.kind, WavSampleKind::Int);
  EXPECT_EQ(f.sample_count, 4u);
}

std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

TEST(WavReader, RefusesIllFormedFilesWithTheirTexts) {
  const auto pcm = [](auto edit) {
    WavSpec spec = spec_of(1, 16, testing::pcm16({1, 2}));
    edit(spec);
    return wav_bytes(spec);
  };
  const std::vector<std::uint8_t> good = pcm([](WavSpec&) {});
  std::vector<std::uint8_t> truncated_header(good.begin(), good.begin() + 30);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {"no RIFF", with_byte(good, 0, 'X'), "Ill-formed WAVE file: no RIFF tag found"},
      {"no WAVE", with_byte(good, 8, 'X'), "Ill-formed WAVE file: no WAVE tag found"},
      {"empty file", {}, "Failed to read enough bytes."},
      {"ends inside the fmt chunk", truncated_header, "Failed to read enough bytes."},
      {"zero channels", pcm([](WavSpec& s) { s.channels = 0; s.block_align = 2; }),
       "Ill-formed WAVE file: file contains zero channels"},
      {"bits wider than the block", pcm([](WavSpec& s) { s.block_align = 1; }),
       "Ill-formed WAVE file: sample bits exceeds size of sample"},
      {"bytes per second", pcm([](WavSpec& s) { s.bytes_per_second = 7; }), "Ill-formed WAVE file: inconsistent fmt chunk"},
      {"12 bits", pcm([](WavSpec& s) { s.bits = 12; s.block_align = 2; }),
       "Ill-formed WAVE file: bits per sample is not a multiple of 8"},
      {"0 bits", pcm([](WavSpec& s) { s.bits = 0; s.block_align = 2; }), "Ill-formed WAVE file: bits per sample is 0"},
      {"fmt shorter than 16", pcm([](WavSpec& s) { s.fmt_length = 14; }), "Ill-formed WAVE file: invalid fmt chunk size"},
      {"PCM fmt of 20 bytes", pcm([](WavSpec& s) { s.fmt_length = 20; }), "Ill-formed WAVE file: unexpected fmt chunk size"},
      {"32-bit PCM in an 18-byte fmt", pcm([](WavSpec& s) { s.bits = 32; s.fmt_length = 18; s.data = testing::pcm32({1}); }),
       "Ill-formed WAVE file: bits per sample is not 8 or 16"},
      {"float with an extension", pcm([](WavSpec& s) { s.tag = 3; s.bits = 32; s.fmt_length = 18; s.extension_size = 2; }),
       "Ill-formed WAVE file: unexpected WAVEFORMATEX size"},
      {"24-bit float", pcm([](WavSpec& s) { s.tag = 3; s.bits = 24; s.data = testing::pcm24({1, 2}); }),
       "Ill-formed WAVE file: bits per sample is not 32"},
      {"extensible of 16 bytes", [] {
         WavSpec s = spec_of(1, 16, testing::pcm16({1}));
         auto bytes = wav_bytes(s);
         bytes[20] = 0xFE, bytes[21] = 0xFF;
         return bytes;
       }(), "Ill-formed WAVE file: unexpected fmt chunk size"},
      {"extensible without its 22-byte extension", pcm([](WavSpec& s) { s.tag = 0xFFFE; s.fmt_length = 40; s.extension_size = 10; }),
       "Ill-formed WAVE file: unexpected WAVEFORMATEXTENSIBLE size"},
      {"extensible of another sub-format", pcm([](WavSpec& s) { s.tag = 0xFFFE; s.fmt_length = 40; s.sub_format = 2; }),
       "The wave format of the file is not supported."},
      {"A-law", pcm([](WavSpec& s) { s.tag = 6; }), "The wave format of the file is not supported."},
      {"data before fmt", [] {
         std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 0, 0, 0, 0};
         return b;
       }(), "Ill-formed WAVE file: missing fmt chunk"},
      {"half a sample", pcm([](WavSpec& s) { s.data = {1, 2, 3}; }),
       "Ill-formed WAVE file: data chunk length is not a multiple of sample size"},
      {"odd stereo sample count", pcm([](WavSpec& s) { s.channels = 2; s.data = testing::pcm16({1, 2, 3}); }),
       "Ill-formed WAVE file: invalid data chunk length"},
      {"data ends early", pcm([](WavSpec& s) { s.data_length = 8; }), "Failed to read enough bytes."},
      {"a declared 4 GiB of data", pcm([](WavSpec& s) { s.data_length = 0xFFFFFFFEu; }), "Failed to read enough bytes."},
      {"16 bits in 4-byte containers", pcm([](WavSpec& s) { s.block_align = 4; s.data = testing::pcm32({1}); }),
       "The wave format of the file is not supported."},
      {"40-bit samples", pcm([](WavSpec& s) { s.bits = 40; s.data = std::vector<std::uint8_t>(10, 1); }),
       "The sample has more bits than the destination type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.bytes), std::string("Failed to decode audio: ") + c.text);
  }
}

TEST(WavReader, OpensOnlyRegularFilesAndSaysWhyOthersFail) {
  const std::filesystem::path dir = testing::write_test_file("tone.wav", wav_bytes(spec_of(1, 16, testing::pcm16({1})))).parent_path();
  EXPECT_TRUE(WavReader::open(dir / "tone.wav").ok());
  // A FIFO without a writer would block a plain open; a link to /dev/zero would never end.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.wav");
  const struct {
    std::filesystem::path path;
    const char* reason;
  } cases[] = {
      {dir / "missing.wav", "No such file or directory (os error 2)"},
      {dir, "Is a directory (os error 21)"},
      {dir / "fifo.wav", "not a regular file (named pipe)"},
      {dir / "zero.wav", "not a regular file (character device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto refused = WavReader::open(c.path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::AudioDecode);
    EXPECT_EQ(refused.error().message(),
              "Failed to decode audio: failed to read '" + c.path.string() + "': " + c.reason);
  }
}

}  // namespace
}  // namespace zembrel

namespace zembrel {
namespace {

std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

TEST(WavReader, AgreesWithAnIndependentReaderOnTheFilesItWrote) {
  const std::filesystem::path dir = testing::test_models("audio");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".wav") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    auto reader = WavReader::open(entry.path());
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    EXPECT_EQ(reader->format().sample_rate, 22050u);
    std::vector<float> samples(static_cast<std::size_t>(reader->samples_left()));
    ASSERT_TRUE(reader->read_samples(samples).ok());
    const std::vector<float> expected = read_f32(std::filesystem::path(entry.path()).replace_extension(".f32"));
    ASSERT_EQ(samples.size(), expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], expected[i], 6e-8) << i;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace zembrel
