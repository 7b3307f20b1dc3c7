/*
 * Tests decoding WAV files and in-memory samples to mono or separate channels, and resampling them
 * to a target rate. Most inputs are generated: a WavSpec is serialised, written to a test file and
 * loaded back through the public functions. Small cases compare with values worked out by hand,
 * while long ones compare two routes to the same result, such as streamed against whole or many
 * threads against one. Error texts and log events are compared exactly, including which of two
 * errors is reported first.
 */
#include "zembrel/core/preprocess_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/wav_fixtures.h"
#include "zembrel/cpu/preprocess.h"

namespace zembrel {
namespace {

using testing::WavSpec;

// Goes through a real file so that the reading code is exercised too. The spec may lie about its
// data length, which is how the truncated inputs below are made.
AudioInput file_input(const std::string& name, const WavSpec& spec) {
  return AudioInput{AudioInput::Path{testing::write_test_file(name, testing::wav_bytes(spec))}};
}

AudioInput memory_input(std::vector<float> samples, std::uint32_t rate) {
  return AudioInput{AudioInput::Samples{std::move(samples), rate}};
}

WavSpec pcm_spec(std::uint16_t bits, std::vector<std::uint8_t> data, std::uint16_t channels = 1,
                 std::uint32_t rate = 16000) {
  WavSpec spec;
  spec.bits = bits;
  spec.channels = channels;
  spec.sample_rate = rate;
  spec.data = std::move(data);
  return spec;
}

// Folds success and failure into one string, so a single comparison covers both: an unexpected
// success shows up as "ok" in the failure output. The auto parameter lets it take each loader's
// result type.
std::string error_text(const auto& result) { return result ? "ok" : result.error().message(); }

TEST(DecodeAudio, MixesChannelsIntoTheirMeanWhileTheChannelLoaderKeepsThem) {
  // Samples are interleaved by frame and scaled by 1 / 32768: the first frame is 0.5 and -0.5 with
  // a mean of 0, the last 0.25 and 0 with a mean of 0.125.
  const AudioInput stereo = file_input("stereo.wav", pcm_spec(16, testing::pcm16({16384, -16384, 16384, -16384, 8192, 0}), 2));
  auto mono = decode_audio_input(stereo);
  ASSERT_TRUE(mono.ok()) << mono.error().message();
  EXPECT_EQ(mono->samples, (std::vector<float>{0.0f, 0.0f, 0.125f}));
  EXPECT_EQ(mono->sample_rate, 16000u);

  auto channels = load_audio_channels_at_sample_rate(stereo, 16000);
  ASSERT_TRUE(channels.ok()) << channels.error().message();
  ASSERT_EQ(channels->channels.size(), 2u);
  EXPECT_EQ(channels->channels[0], (std::vector<float>{0.5f, 0.5f, 0.25f}));
  EXPECT_EQ(channels->channels[1], (std::vector<float>{-0.5f, -0.5f, 0.0f}));
  // Duration counts frames, not interleaved values: six values in two channels are three frames.
  EXPECT_EQ(channels->duration_s, 3.0f / 16000.0f);
  EXPECT_EQ(channels->original_sample_rate, 16000u);
}

// The headers promise far more data than the files hold: 0x7FFFFFF0 bytes against 4, and 3000000
// against 6. The mono path words the error differently for 16-bit and 24-bit data, while the
// channel loader gives the second wording for 16-bit data too.
TEST(DecodeAudio, TruncatedDataIsWordedByTheReadThatFindsIt) {
  WavSpec short16 = pcm_spec(16, testing::pcm16({1, 2}));
  short16.data_length = 0x7FFFFFF0u;
  WavSpec short24 = pcm_spec(24, testing::pcm24({1, 2}));
  short24.data_length = 3 * 1000000;
  const AudioInput in16 = file_input("short16.wav", short16);
  const AudioInput in24 = file_input("short24.wav", short24);
  EXPECT_EQ(error_text(decode_audio_input(in16)), "Failed to decode audio: WAV data read: failed to fill whole buffer");
  EXPECT_EQ(error_text(decode_audio_input(in24)), "Failed to decode audio: Failed to read enough bytes.");
  EXPECT_EQ(error_text(load_audio_channels_at_sample_rate(in16, 16000)), "Failed to decode audio: Failed to read enough bytes.");
}

TEST(DecodeAudio, NonFiniteSamplesPassTheMonoPathButNotTheChannelLoader) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  WavSpec spec = pcm_spec(32, testing::float32({0.5f, nan}));
  // Tag 3 marks IEEE float samples in a WAV header; without it the same 32 bits would not be
  // declared as floats.
  spec.tag = 3;
  const AudioInput input = file_input("nan.wav", spec);
  auto mono = decode_audio_input(input);
  ASSERT_TRUE(mono.ok());
  EXPECT_EQ(mono->samples[0], 0.5f);
  // NaN compares unequal to itself, so the samples are checked one by one rather than as a vector.
  EXPECT_TRUE(std::isnan(mono->samples[1]));
  EXPECT_EQ(error_text(load_audio_channels_at_sample_rate(input, 16000)),
            "Failed to decode audio: decoded WAV contains non-finite samples");
}

TEST(DecodeAudio, ChecksSamplesInMemoryBeforeTheirRateAndFilesAfterTheirData) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    AudioInput input;
    const char* text;
  };
  // The first case has two faults and must report the samples, which fixes the order of the
  // checks; the second repairs the samples and so reaches the rate.
  const Case cases[] = {
      {"infinite sample and rate 0", memory_input({0.0f, inf}, 0), "Failed to decode audio: raw audio samples must be finite"},
      {"finite samples and rate 0", memory_input({0.0f, 1.0f}, 0), "Failed to decode audio: audio sample_rate must be greater than 0"},
      {"a file at 0 Hz", file_input("zero_rate.wav", pcm_spec(16, testing::pcm16({1}), 1, 0)),
       "Failed to decode audio: audio sample_rate must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(decode_audio_input(c.input)), c.text);
  }
  // Valid samples come back unscaled and unclipped, with -1.0 kept as it is.
  auto copied = decode_audio_input(memory_input({0.25f, -1.0f}, 8000));
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied->samples, (std::vector<float>{0.25f, -1.0f}));
}

TEST(LoadAudio, RefusesATargetRateOfZeroBeforeTouchingTheInput) {
  // A path that cannot be opened tells the checks apart: with a target rate of 0 the rate error
  // wins, and only a usable rate reaches the file error.
  const AudioInput missing{AudioInput::Path{"/nonexistent/recording.wav"}};
  EXPECT_EQ(error_text(load_audio_at_sample_rate(missing, 0)), "Invalid manifest: target_sample_rate must be greater than 0");
  EXPECT_EQ(error_text(load_audio_channels_at_sample_rate(missing, 0)),
            "Invalid manifest: target_sample_rate must be greater than 0");
  EXPECT_EQ(error_text(load_audio_at_sample_rate(missing, 16000)),
            "Failed to decode audio: failed to read '/nonexistent/recording.wav': No such file or directory (os error 2)");
}

TEST(LoadAudio, IntegerRatiosUseBlockMeansAndLinearSteps) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint32_t from, to;
    std::vector<float> expected;
  };
  // Going down by 3, each output is the mean of a block: {0, 3, 6} gives 3, {1, 2, 3} gives 2, and
  // the lone 9 is its own mean instead of being dropped or padded. Going up by 3, the step from 0
  // to 3 yields 0, 1, 2, and the last sample, having no successor, is held three times.
  const Case cases[] = {
      {"48 to 16 kHz keeps the short last block", {0, 3, 6, 3, 3, 3, 1, 2, 3, 9}, 48000, 16000, {3, 3, 2, 9}},
      {"16 to 48 kHz", {0, 3}, 16000, 48000, {0, 1, 2, 3, 3, 3}},
      {"one sample is repeated", {0.5f}, 16000, 48000, {0.5f, 0.5f, 0.5f}},
      {"no input", {}, 16000, 48000, {}},
      {"equal rates", {0.1f, 0.2f}, 22050, 22050, {0.1f, 0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_audio_at_sample_rate(memory_input(c.samples, c.from), c.to);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->samples, c.expected);
    EXPECT_EQ(loaded->sample_rate, c.to);
    EXPECT_EQ(loaded->original_sample_rate, c.from);
    // The duration comes from the output length at the target rate. Four samples made from ten at
    // 48 kHz count as 4 / 16000 s, slightly more than the 10 / 48000 s that went in.
    EXPECT_EQ(loaded->duration_s, static_cast<float>(c.expected.size()) / static_cast<float>(c.to));
  }
}

// The lengths follow the rate ratio even when the input does not fill a chunk: 1000 x 160 / 147 is
// 1088.4 and gives 1088, and 10 x 3 / 2 gives 15.
TEST(LoadAudio, OtherRatiosGoThroughTheFftResamplerWithExactLengths) {
  struct Case {
    std::uint32_t from, to;
    std::size_t in, out;
  };
  // 44100 samples at 44.1 kHz: 42 chunks of 1029 -> 1120, and the 882 left give 960.
  for (const Case& c : {Case{44100, 48000, 44100, 48000}, Case{48000, 44100, 48000, 44100}, Case{44100, 48000, 1000, 1088},
                        Case{32000, 48000, 10, 15}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    auto loaded = load_audio_at_sample_rate(memory_input(std::vector<float>(c.in, 0.1f), c.from), c.to);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->samples.size(), c.out);
  }
}

// Deterministic, busy sample values of `bits` bits, so that every sum and step is exercised.
std::vector<std::int32_t> busy_values(std::size_t n, std::uint16_t bits) {
  std::vector<std::int32_t> values(n);
  const std::int64_t span = std::int64_t{1} << bits;
  std::uint64_t state = 12345;
  for (std::int32_t& v : values) {
    // Unsigned overflow wraps by definition, so the sequence is the same on every platform. The
    // value is taken from the high bits because the low bits of such a generator repeat after
    // short periods. The shift leaves 31 bits, so the signed remainder cannot be negative, and
    // subtracting half the span centres it: 16 bits give -32768 to 32767.
    state = state * 6364136223846793005u + 1442695040888963407u;
    v = static_cast<std::int32_t>(static_cast<std::int64_t>(state >> 33) % span - span / 2);
  }
  return values;
}

WavSpec busy_spec(std::uint16_t bits, bool floats, std::uint16_t channels, std::uint32_t rate, std::size_t frames) {
  // Values are drawn for every channel of every frame, already interleaved. Float files draw
  // 16-bit values, which the division by 40000 brings within about 0.82 of zero; the divisor is no
  // power of two, so most quotients are inexact and rounding differences can show.
  const std::vector<std::int32_t> values = busy_values(frames * channels, floats ? 16 : bits);
  std::vector<std::uint8_t> data;
  if (floats) {
    std::vector<float> f(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) f[i] = static_cast<float>(values[i]) / 40000.0f;
    data = testing::float32(f);
  } else if (bits == 16) {
    data = testing::pcm16(std::vector<std::int16_t>(values.begin(), values.end()));
  } else {
    // Whatever is neither float nor 16-bit is written as 24-bit data, so 24 is the only other
    // width to pass.
    data = testing::pcm24(values);
  }
  WavSpec spec = pcm_spec(bits, std::move(data), channels, rate);
  if (floats) spec.tag = 3;
  return spec;
}

// A busy file and the rates it is loaded at.
struct FileCase {
  const char* name;
  std::uint16_t bits;
  bool floats;
  std::uint16_t channels;
  std::uint32_t from, to;
  std::size_t frames;
  // A recorder's data size of 0: the samples run to the end and are read in order.
  bool size_left_at_zero = false;
};

// Two properties are checked for each file: its mono decoding equals the mean of its channels, and
// loading it at the target rate equals resampling that decoding from memory. A state lost between
// two pieces of the stream, such as a half-filled block, would break the second.
TEST(LoadAudio, AFileStreamedThroughDecodingAndResamplingMatchesItsSamplesResampledWhole) {
  using Case = FileCase;
  // Lengths cross the reader's pieces and read chunks at odd places.
  const Case cases[] = {
      {"48 to 16 kHz, means of 3", 16, false, 1, 48000, 16000, 3 * 4096 * 11 + 2},
      {"96 to 16 kHz, means of 6, stereo", 16, false, 2, 96000, 16000, 70001},
      {"80 to 16 kHz, means of 5, three channels", 24, false, 3, 80000, 16000, 50003},
      {"16 to 48 kHz, linear steps", 16, false, 1, 16000, 48000, 4097},
      {"44.1 to 16 kHz, FFT resampler, stereo", 16, false, 2, 44100, 16000, 44100 + 17},
      {"float samples at equal rates", 32, true, 1, 22050, 22050, 131073},
      {"shorter than a piece", 16, false, 1, 48000, 16000, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioInput file = file_input("busy.wav", busy_spec(c.bits, c.floats, c.channels, c.from, c.frames));
    auto decoded = decode_audio_input(file);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // The mono mix of every frame, from the file's channels.
    auto channels = load_audio_channels_at_sample_rate(file, c.from);
    ASSERT_TRUE(channels.ok()) << channels.error().message();
    std::vector<float> mixed = channels->channels[0];
    for (std::size_t f = 0; c.channels > 1 && f < c.frames; ++f) {
      // Sum first and divide once, in channel order: the comparison below is exact, and another
      // order of float operations could round differently. Mono files skip the loop, as their only
      // channel is already the mix.
      float sum = 0.0f;
      for (const auto& channel : channels->channels) sum += channel[f];
      mixed[f] = sum / static_cast<float>(c.channels);
    }
    EXPECT_EQ(decoded->samples, mixed);

    // Starts from the decoded samples, so a difference from the streamed result points at
    // resampling or at the joins between pieces, not at the mixing.
    auto whole = load_audio_at_sample_rate(memory_input(decoded->samples, c.from), c.to);
    auto streamed = load_audio_at_sample_rate(file, c.to);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    ASSERT_TRUE(streamed.ok()) << streamed.error().message();
    EXPECT_EQ(streamed->samples, whole->samples);
    EXPECT_EQ(streamed->duration_s, whole->duration_s);
    EXPECT_EQ(streamed->original_sample_rate, c.from);
  }
}

TEST(LoadAudio, AFileDecodedOverManyThreadsHasTheBitsOfOneThread) {
  using Case = FileCase;
  // Long enough to be spread; lengths end inside a read stretch and inside a block.
  const Case cases[] = {
      {"48 to 16 kHz, means of 3", 16, false, 1, 48000, 16000, 300002},
      {"96 to 16 kHz, means of 6, stereo", 16, false, 2, 96000, 16000, 270001},
      {"80 to 16 kHz, means of 5, three channels", 24, false, 3, 80000, 16000, 262147},
      {"float samples at equal rates", 32, true, 1, 22050, 22050, 262145},
      {"16 to 48 kHz, linear steps, on one thread", 16, false, 1, 16000, 48000, 262200},
      {"48 to 16 kHz, stereo, data size left at 0", 16, false, 2, 48000, 16000, 262147, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WavSpec spec = busy_spec(c.bits, c.floats, c.channels, c.from, c.frames);
    // The header then claims no data although the samples follow. The length check on the
    // single-threaded result shows that they were all read rather than taken as an empty file.
    if (c.size_left_at_zero) spec.data_length = 0;
    const AudioInput file = file_input("busy.wav", spec);
    auto alone = load_audio_at_sample_rate(file, c.to);
    ASSERT_TRUE(alone.ok()) << alone.error().message();
    // Rounds up, because a short last block still gives one sample: 300002 frames at 48 kHz give
    // 100001. The product 300002 x 16000 is about 4.8 billion, which no longer fits 32 bits, hence
    // the widening.
    ASSERT_EQ(alone->samples.size(), (std::uint64_t{c.frames} * c.to + c.from - 1) / c.from);
    for (std::uint32_t workers : {1u, 3u, 7u}) {
      SCOPED_TRACE(workers);
      // The loader gets only a pointer, so this object has to stay alive through the call.
      const ParallelFor parallel = parallel_for(workers);
      auto spread = load_audio_at_sample_rate(file, c.to, &parallel);
      ASSERT_TRUE(spread.ok()) << spread.error().message();
      ASSERT_EQ(spread->samples.size(), alone->samples.size());
      // Compares bytes, which is stricter than comparing floats: 0.0 and -0.0 would differ here.
      // The size check before it keeps the comparison inside both buffers.
      EXPECT_EQ(std::memcmp(spread->samples.data(), alone->samples.data(), alone->samples.size() * sizeof(float)), 0);
      EXPECT_EQ(spread->duration_s, alone->duration_s);
      EXPECT_EQ(spread->original_sample_rate, c.from);
    }
  }
}

TEST(LoadAudio, LogsDecodeAndResampleEvenForEqualRates) {
  testing::clear_captured_events();
  const AudioInput input = file_input("events.wav", pcm_spec(16, testing::pcm16({1, 2, 3})));
  ASSERT_TRUE(load_audio_at_sample_rate(input, 16000).ok());
  const auto events = testing::captured_events(kPreprocessAudioTarget);
  // Equal rates need no resampling, yet the second event is still logged, so its absence can be
  // read as a failure. Fields are looked up by position, which makes their order part of what is
  // tested.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"stage", "\"audio.decode\""}));
  EXPECT_EQ(events[0].fields[2], (std::pair<std::string, std::string>{"samples", "3"}));
  EXPECT_EQ(events[0].fields[3], (std::pair<std::string, std::string>{"sample_rate", "16000"}));
  EXPECT_EQ(events[1].fields[0], (std::pair<std::string, std::string>{"stage", "\"audio.resample\""}));
  EXPECT_EQ(events[1].fields[2].first, "from_sr");
  EXPECT_EQ(events[1].fields[4], (std::pair<std::string, std::string>{"out_samples", "3"}));

  testing::clear_captured_events();
  // Neither event is logged when the file cannot be read.
  EXPECT_FALSE(load_audio_at_sample_rate(AudioInput{AudioInput::Path{"/nonexistent.wav"}}, 16000).ok());
  EXPECT_TRUE(testing::captured_events(kPreprocessAudioTarget).empty());
}

TEST(LoadAudio, AFileAtARateTheResamplerRefusesIsDecodedFirst) {
  // 8-bit mono keeps the byte rate of a coprime rate of about four billion within 32 bits.
  WavSpec coprime = pcm_spec(8, std::vector<std::uint8_t>(5000, 128), 1, 4294967291u);
  WavSpec truncated = coprime;
  // Promises 6000 bytes where 5000 exist.
  truncated.data_length = 6000;
  struct Case {
    const char* name;
    WavSpec spec;
    const char* text;
    std::vector<std::string> stages;
  };
  const Case cases[] = {
      {"decoded whole, then refused", coprime,
       "Failed to resample audio: resampling from 4294967291 Hz to 16000 Hz needs chunks of 4294967291 and 16000 "
       "samples; at most 2097152 are supported",
       {"\"audio.decode\""}},
      {"a decoding error comes first", truncated, "Failed to decode audio: Failed to read enough bytes.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::clear_captured_events();
    // Loading decodes before it reports the unsupported ratio. The first case therefore logs a
    // finished decode and then fails, while in the second the decoding error hides the rate error
    // and no stage is logged.
    EXPECT_EQ(error_text(load_audio_at_sample_rate(file_input("coprime.wav", c.spec), 16000)), c.text);
    std::vector<std::string> stages;
    for (const auto& event : testing::captured_events(kPreprocessAudioTarget)) stages.push_back(event.fields[0].second);
    EXPECT_EQ(stages, c.stages);
  }
}

TEST(LoadAudioChannels, ResamplesEveryChannelToTheRoundedLength) {
  const std::size_t frames = 5000;
  std::vector<std::int16_t> interleaved(frames * 3);
  // Channel c holds the constant c x 1000, interleaved by frame.
  for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = static_cast<std::int16_t>((i % 3) * 1000);
  auto loaded = load_audio_channels_at_sample_rate(file_input("three.wav", pcm_spec(16, testing::pcm16(interleaved), 3, 44100)), 32000);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // Rounds to nearest: 5000 x 32000 / 44100 is 3628.1, so each channel has 3628 samples.
  const auto expected = static_cast<std::size_t>(std::round(5000.0 * 32000.0 / 44100.0));
  ASSERT_EQ(loaded->channels.size(), 3u);
  for (const auto& channel : loaded->channels) EXPECT_EQ(channel.size(), expected);
  EXPECT_EQ(loaded->duration_s, static_cast<float>(expected) / 32000.0f);
  EXPECT_EQ(loaded->original_sample_rate, 44100u);

  auto empty = load_audio_channels_at_sample_rate(file_input("empty3.wav", pcm_spec(16, {}, 3, 44100)), 32000);
  ASSERT_TRUE(empty.ok());
  // With no frames the channel count survives: three empty channels, not an empty list.
  ASSERT_EQ(empty->channels.size(), 3u);
  for (const auto& channel : empty->channels) EXPECT_TRUE(channel.empty());
  EXPECT_EQ(empty->duration_s, 0.0f);
}

}  // namespace
}  // namespace zembrel
