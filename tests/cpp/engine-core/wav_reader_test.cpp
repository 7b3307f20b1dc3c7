/*
 * Tests the WAV reader on files built in memory, on disk and, for sizes past 32 bits, as sparse
 * files of about 5 GB. A reader first parses the header up to the data chunk, which fixes the
 * format and the sample count; samples are then skipped or read in order as floats. Helpers build
 * a valid header and change one thing at a time, so a refusal can be tied to its exact message.
 * Later tests cover headers whose data size is wrong or held in a ds64 chunk, along with the
 * warning logged when the reader falls back on the file's real length.
 */
#include "zembrel/core/wav_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_models.h"
#include "support/wav_fixtures.h"

namespace zembrel {
namespace {

using testing::WavChunk;
using testing::WavSpec;
using testing::wav_bytes;

// Runs the whole sequence and hands back the first failure, whether it comes from the header, the
// data check or the read. The buffer is sized from a count that began as a declared length, so the
// checks come first: a header declaring 4 GiB over a few bytes must end as an error and not as a
// huge allocation.
Result<std::vector<float>> read_all(const std::vector<std::uint8_t>& bytes) {
  ZEMBREL_ASSIGN(WavReader reader, WavReader::from_bytes(bytes));
  ZEMBREL_TRY(reader.check_data());
  std::vector<float> samples(static_cast<std::size_t>(reader.samples_left()));
  ZEMBREL_TRY(reader.read_samples(samples));
  return samples;
}

// Success yields "ok", so a file that is wrongly accepted shows up as a plain text mismatch.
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
  // The extensible format carries its extra fields in a 40-byte fmt chunk; other tags keep the
  // length the spec starts with.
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
  // The top byte of each container is noise that must be ignored: 0x12800000 keeps 0x800000, which
  // is -8388608 and so -1.0, and 0x7F7FFFFF keeps 0x7FFFFF, which is 8388607.
  WavSpec in_32 = spec_of(0xFFFE, 32, testing::pcm32({0x12800000, 0x7F7FFFFF}));
  in_32.valid_bits = 24;  // 24 bits kept in the lowest three bytes of each container
  WavSpec ext_float = spec_of(0xFFFE, 32, testing::float32({0.25f, -2.0f}));
  ext_float.sub_format = 3;
  // A fuzz input: an empty data chunk is no samples, not an error.
  WavSpec empty_stereo = spec_of(0xFFFE, 32, {}, 2);
  empty_stereo.sub_format = 3;
  // Integers are divided by half their range. A byte is first centred, so 255 becomes 127/128 =
  // 0.9921875. The largest 32-bit value has no exact float and rounds to 2^31, so it gives exactly
  // 1.0, while the 24-bit maximum still fits and stays below one.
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
      // NaN is unequal to itself, so it needs its own check.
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
  // The count covers all channels together: four samples in stereo are two frames.
  EXPECT_EQ(f.sample_count, 4u);
}

// Takes the bytes by value, so the valid file passed in can be reused for the next case. The
// position must lie within the file.
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

TEST(WavReader, RefusesIllFormedFilesWithTheirTexts) {
  // Starts from a valid 16-bit mono file and applies one edit, so that what is reported stems from
  // that edit. Some edits set several fields to keep the rest of the header plausible, such as a
  // two-byte block that still has room for 12 bits.
  const auto pcm = [](auto edit) {
    WavSpec spec = spec_of(1, 16, testing::pcm16({1, 2}));
    edit(spec);
    return wav_bytes(spec);
  };
  const std::vector<std::uint8_t> good = pcm([](WavSpec&) {});
  // Thirty bytes hold the 12-byte RIFF header, the 8-byte chunk header and 10 of the 16 bytes of
  // fmt.
  std::vector<std::uint8_t> truncated_header(good.begin(), good.begin() + 30);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // The messages depend on which check comes first, so a case must pass those before its own. The
  // 40-bit case has ten bytes, two whole samples, which leaves the width as the reason for
  // refusal. In the stereo case the three samples are whole but don't fill the last frame.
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
         // The tag is patched in afterwards because spec_of would lengthen the fmt chunk for
         // 0xFFFE. In little-endian order 0xFE comes first.
         bytes[20] = 0xFE, bytes[21] = 0xFF;
         return bytes;
       }(), "Ill-formed WAVE file: unexpected fmt chunk size"},
      {"extensible without its 22-byte extension", pcm([](WavSpec& s) { s.tag = 0xFFFE; s.fmt_length = 40; s.extension_size = 10; }),
       "Ill-formed WAVE file: unexpected WAVEFORMATEXTENSIBLE size"},
      {"extensible of another sub-format", pcm([](WavSpec& s) { s.tag = 0xFFFE; s.fmt_length = 40; s.sub_format = 2; }),
       "The wave format of the file is not supported."},
      {"A-law", pcm([](WavSpec& s) { s.tag = 6; }), "The wave format of the file is not supported."},
      {"data before fmt", [] {
         // The RIFF size of 12 covers "WAVE" and the eight-byte header of an empty data chunk, so
         // the sole defect is the absent fmt chunk.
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
  // The directory of the written file also hosts the special files below and serves as a case
  // itself.
  const std::filesystem::path dir = testing::write_test_file("tone.wav", wav_bytes(spec_of(1, 16, testing::pcm16({1})))).parent_path();
  EXPECT_TRUE(WavReader::open(dir / "tone.wav").ok());
  // A FIFO without a writer would block a plain open; a link to /dev/zero would never end.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  // The link is followed, so the message names the character device behind it and not a link.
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
  // Division drops a trailing partial value. A file that can't be opened gives an empty vector,
  // which the caller's size comparison then reports. The copy takes the floats in the machine's
  // own byte order.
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
    // The expected samples lie beside each WAV file under the same stem. A copy of the path is
    // changed because replace_extension works in place.
    const std::vector<float> expected = read_f32(std::filesystem::path(entry.path()).replace_extension(".f32"));
    ASSERT_EQ(samples.size(), expected.size());
    // The tolerance is just over 2^-24, the gap between neighbouring floats right below one, so
    // the two readers may differ in the final rounding but not by a 16-bit step.
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], expected[i], 6e-8) << i;
  }
  // Without this the test would pass on a directory that holds no WAV files.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace zembrel

namespace zembrel {
namespace {

using testing::WavSpec;
using testing::wav_bytes;

// The log target used to pick the reader's own events out of everything captured.
constexpr std::string_view kWavTarget = "zembrel_engine_core::wav_reader";

// Leaves tag, width and sample rate at the spec's defaults, which the expected values below take
// to be 16-bit PCM.
WavSpec pcm16_spec(std::vector<std::int16_t> samples, std::uint16_t channels = 1) {
  WavSpec spec;
  spec.channels = channels;
  spec.data = testing::pcm16(samples);
  return spec;
}

// A data size of zero can mean a recording that was not finished or a chunk that really is empty.
// What follows the header decides: plain sample bytes are read to the end of the file, whereas a
// further chunk means there are no samples.
TEST(WavReader, ReadsSmallFilesWhoseDataSizeWasLeftAtZeroOrInRf64) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
    bool warned;
  };
  WavSpec unfinished = pcm16_spec({100, -100, 7, 9}, 2);
  unfinished.data_length = 0;
  std::vector<std::uint8_t> unfinished_odd = wav_bytes(unfinished);
  // A stereo frame has four bytes here, so these three hold one whole sample and a stray byte. The
  // sample is dropped too, since reading it would leave the channels uneven.
  unfinished_odd.insert(unfinished_odd.end(), {5, 5, 5});  // half a frame more: left out
  WavSpec empty_then_list = pcm16_spec({});
  std::vector<std::uint8_t> empty_list = wav_bytes(empty_then_list);
  // Read as audio, these twelve bytes would be six bogus samples.
  empty_list.insert(empty_list.end(), {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'});
  WavSpec rf64 = pcm16_spec({100, -100, 7});
  rf64.rf64 = true;
  WavSpec rf64_small = rf64;
  // Four bytes are two samples, although the ds64 chunk still describes all three.
  rf64_small.data_length = 4;  // a real 32-bit size wins over ds64
  WavSpec rf64_then_list = rf64;
  // Three bytes and a pad byte, so the chunk walk must honour padding in RF64 files as well.
  rf64_then_list.before_data = {testing::WavChunk{"LIST", {1, 2, 3}}};
  const float a = 100.0f / 32768.0f, b = -100.0f / 32768.0f, c = 7.0f / 32768.0f;
  const Case cases[] = {
      {"size 0, four stereo samples", wav_bytes(unfinished), {a, b, c, 9.0f / 32768.0f}, true},
      {"size 0, whole frames only", unfinished_odd, {a, b, c, 9.0f / 32768.0f}, true},
      {"size 0 followed by a LIST chunk: empty", empty_list, {}, false},
      {"RF64", wav_bytes(rf64), {a, b, c}, false},
      {"RF64 with a 32-bit data size", wav_bytes(rf64_small), {a, b}, false},
      {"RF64 with a chunk before data", wav_bytes(rf64_then_list), {a, b, c}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::filesystem::path path = testing::write_test_file("recording.wav", k.bytes);
    // Events add up across cases, so they are cleared before the open whose warnings are counted.
    testing::clear_captured_events();
    auto reader = WavReader::open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    std::vector<float> samples(static_cast<std::size_t>(reader->samples_left()));
    ASSERT_TRUE(reader->read_samples(samples).ok());
    EXPECT_EQ(samples, k.expected);
    const auto warnings = testing::captured_events(kWavTarget);
    // Just the guessed length is worth a warning. An empty chunk and a size taken from ds64 are
    // what the file says, so they must stay quiet.
    ASSERT_EQ(warnings.size(), k.warned ? 1u : 0u);
    if (k.warned) {
      EXPECT_EQ(warnings[0].level, LogLevel::Warn);
      EXPECT_NE(warnings[0].text.find(path.string()), std::string::npos);
      EXPECT_NE(warnings[0].text.find("declares 0 samples"), std::string::npos) << warnings[0].text;
      // Both cases that warn hold four whole samples, which is why the number can be fixed here.
      EXPECT_NE(warnings[0].text.find("read 4 samples"), std::string::npos) << warnings[0].text;
    }
    // The header alone says the same without a warning.
    testing::clear_captured_events();
    auto probed = WavReader::probe(path);
    ASSERT_TRUE(probed.ok());
    // Probing must reach the same count as opening, including the guess from the file length, or
    // callers would plan for a different amount than they read.
    EXPECT_EQ(probed->sample_count, k.expected.size());
    EXPECT_TRUE(testing::captured_events(kWavTarget).empty());
  }
}

TEST(WavReader, RefusesRf64FilesByTheTextsOfRiff) {
  const auto rf64 = [](auto edit) {
    WavSpec spec = pcm16_spec({1, 2});
    spec.rf64 = true;
    edit(spec);
    return wav_bytes(spec);
  };
  // Laid out by hand: an RF64 header, a ds64 chunk of 28 zero bytes and a data chunk whose 32-bit
  // size defers to ds64, with no fmt chunk in between.
  std::vector<std::uint8_t> no_fmt = {'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'd', 's', '6', '4', 28, 0, 0, 0};
  no_fmt.resize(no_fmt.size() + 28, 0);
  no_fmt.insert(no_fmt.end(), {'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF});
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {"no ds64 chunk", rf64([](WavSpec& s) { s.ds64_length = 0; }), "Ill-formed WAVE file: no ds64 chunk found"},
      {"a ds64 chunk of 20 bytes", rf64([](WavSpec& s) { s.ds64_length = 20; }), "Ill-formed WAVE file: invalid ds64 chunk size"},
      {"ends inside ds64", std::vector<std::uint8_t>{'R', 'F', '6', '4', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 's', '6', '4', 28, 0},
       "Failed to read enough bytes."},
      {"no WAVE", with_byte(rf64([](WavSpec&) {}), 8, 'X'), "Ill-formed WAVE file: no WAVE tag found"},
      {"data before fmt", no_fmt, "Ill-formed WAVE file: missing fmt chunk"},
      {"ds64 data beyond the end", rf64([](WavSpec& s) { s.rf64_data_length = std::uint64_t{1} << 33; }),
       "Failed to read enough bytes."},
      {"ds64 data of half a sample", rf64([](WavSpec& s) { s.rf64_data_length = 3; }),
       "Ill-formed WAVE file: data chunk length is not a multiple of sample size"},
      {"odd stereo count in ds64", rf64([](WavSpec& s) { s.channels = 2; s.rf64_data_length = 2; }),
       "Ill-formed WAVE file: invalid data chunk length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.bytes), std::string("Failed to decode audio: ") + c.text);
  }
  // 0xFFFFFFFF in a file that holds less stays a declared size beyond the end.
  WavSpec unknown = pcm16_spec({1, 2});
  // The size is odd, so it can't be a whole number of 16-bit samples, and that is reported before
  // the shortage of bytes. The even 0xFFFFFFFE in the RIFF table gets past that check and fails
  // for lack of bytes instead.
  unknown.data_length = 0xFFFFFFFFu;
  EXPECT_EQ(error_of(wav_bytes(unknown)),
            "Failed to decode audio: Ill-formed WAVE file: data chunk length is not a multiple of sample size");
}

// A sparse file: `header`, then `data_bytes` bytes of silence with the 16-bit samples of
// `known` (sample index, value) written in place.
std::filesystem::path sparse_wav(const std::string& name, const std::vector<std::uint8_t>& header, std::uint64_t data_bytes,
                                 const std::vector<std::pair<std::uint64_t, std::int16_t>>& known) {
  const std::filesystem::path path = testing::write_test_file(name, header);
  // Growing the file fills it with zeros without writing them, so a file system with sparse files
  // stores little more than the header and the known samples.
  std::filesystem::resize_file(path, header.size() + data_bytes);
  // Opening for both input and output keeps the contents; output alone would truncate the file.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [index, value] : known) {
    // Samples start right after the header, two bytes each, so the header must end with the data
    // chunk's own eight bytes. The offset needs 64 bits for the large files.
    out.seekp(static_cast<std::streamoff>(header.size() + 2 * index));
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
    out.write(bytes, 2);
  }
  return path;
}

// The samples [at, at + count) of an opened file, reached by skipping.
std::vector<float> samples_at(const std::filesystem::path& path, std::uint64_t at, std::size_t count) {
  auto reader = WavReader::open(path);
  EXPECT_TRUE(reader.ok()) << reader.error().message();
  // Fatal assertions can't be used in a function that returns a value, so the failure is recorded
  // above and the function leaves by hand before it touches an absent reader.
  if (!reader.ok()) return {};
  // Counts samples, not frames. The files read here are mono, where both are the same.
  EXPECT_TRUE(reader->skip_samples(at).ok());
  std::vector<float> out(count);
  EXPECT_TRUE(reader->read_samples(out).ok());
  return out;
}

// The long file is checked against two ordinary files that hold the same samples in two parts,
// each short enough for a 32-bit size: 4e9 and 1e9 bytes. The expected values thus come through
// the plain path of the same reader, and the long file has to agree with them around each risky
// position.
TEST(WavReader, ReadsFilesOverFourGibibytesAsTheirPartsJoined) {
  // 2.5e9 mono 16-bit samples (5 GB), cut for the ordinary pair after 2e9 of them.
  constexpr std::uint64_t kSamples = 2'500'000'000;
  constexpr std::uint64_t kFirst = 2'000'000'000;
  constexpr std::uint64_t kGiB4 = std::uint64_t{1} << 31;  // the sample at byte 2^32
  std::vector<std::pair<std::uint64_t, std::int16_t>> known;
  std::int16_t v = 1;
  // Four samples are set around each position: near the start, across the cut, across byte 2^32
  // and at the very end. The values run from 97 to 1552, all distinct and none zero, so reading
  // from a wrong offset can't go unnoticed against the silence.
  for (const std::uint64_t around : {std::uint64_t{3}, kFirst, kGiB4, kSamples - 2})
    for (std::uint64_t i = around - 2; i < around + 2; ++i) known.emplace_back(i, v++ * 97);
  std::vector<std::pair<std::uint64_t, std::int16_t>> first_known, second_known;
  // Indices in the second part are counted from its own start, so the cut is subtracted.
  for (const auto& [i, value] : known) (i < kFirst ? first_known : second_known).emplace_back(i < kFirst ? i : i - kFirst, value);

  // The length is the 32-bit size field. RF64 passes none and supplies the 64-bit size separately.
  const auto header = [](std::optional<std::uint32_t> length, bool rf64, std::uint64_t data_bytes) {
    WavSpec spec;
    spec.data_length = length;
    spec.rf64 = rf64;
    spec.rf64_data_length = data_bytes;
    return testing::wav_header_bytes(spec);
  };
  const auto first = sparse_wav("first.wav", header(static_cast<std::uint32_t>(2 * kFirst), false, 0), 2 * kFirst, first_known);
  const auto second = sparse_wav("second.wav", header(static_cast<std::uint32_t>(2 * (kSamples - kFirst)), false, 0),
                                 2 * (kSamples - kFirst), second_known);
  const auto joined = [&](std::uint64_t at, std::size_t count) {
    std::vector<float> out;
    // Samples are fetched one by one so that a range may run across the cut without special
    // handling.
    for (std::uint64_t i = at; i < at + count; ++i) {
      const std::vector<float> one = i < kFirst ? samples_at(first, i, 1) : samples_at(second, i - kFirst, 1);
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  };

  const std::uint64_t data_bytes = 2 * kSamples;
  // The wrapped size is 5,000,000,000 - 4,294,967,296 = 705,032,704, a believable value that the
  // real file length contradicts. The case with an extra byte must still yield the same count, as
  // half a sample is left out.
  const struct {
    const char* name;
    std::vector<std::uint8_t> header;
    std::uint64_t extra_bytes;
    bool warned;
  } cases[] = {
      {"size wrapped modulo 2^32", header(static_cast<std::uint32_t>(data_bytes), false, 0), 0, true},
      {"size 0", header(0u, false, 0), 0, true},
      {"size 0xFFFFFFFF, half a sample more", header(0xFFFFFFFFu, false, 0), 1, true},
      {"RF64", header(std::nullopt, true, data_bytes), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = sparse_wav("long.wav", c.header, data_bytes + c.extra_bytes, known);
    testing::clear_captured_events();
    auto reader = WavReader::open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    EXPECT_EQ(reader->samples_left(), kSamples);
    // Counted before samples_at opens the same file again, which may log more warnings.
    EXPECT_EQ(testing::captured_events(kWavTarget).size(), c.warned ? 1u : 0u);
    for (const std::uint64_t around : {std::uint64_t{3}, kFirst, kGiB4}) {
      SCOPED_TRACE(around);
      // Six samples from around - 3 take in the four known ones with a zero on each side, so a
      // shift by a single sample shows. For the first position this begins at sample 0.
      const std::vector<float> expected = joined(around - 3, 6);
      // Two all-zero stretches would agree without proving anything.
      EXPECT_NE(expected, std::vector<float>(6, 0.0f));
      EXPECT_EQ(samples_at(path, around - 3, 6), expected);
    }
    // The last stretch through the streaming read, up to the last sample and no further.
    ASSERT_TRUE(reader->skip_samples(kSamples - 5000).ok());
    std::vector<float> tail;
    ASSERT_TRUE(reader->read_all(WavReader::Texts::Reader, [&](std::span<const float> piece) {
      // The pieces are joined whatever their size, so the test doesn't depend on how the reader
      // divides its work.
      tail.insert(tail.end(), piece.begin(), piece.end());
    }).ok());
    ASSERT_EQ(tail.size(), 5000u);
    // The last four samples are known values, so an end that is off by one sample would show here
    // even if the total count were right.
    EXPECT_EQ(std::vector<float>(tail.end() - 6, tail.end()), joined(kSamples - 6, 6));
    // The same name is used again for the next case, and its nominal size is about 5 GB.
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace zembrel
