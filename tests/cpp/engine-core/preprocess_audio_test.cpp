#include "zembrel/core/preprocess_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/wav_fixtures.h"

namespace zembrel {
namespace {

using testing::WavSpec;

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

std::string error_text(const auto& result) { return result ? "ok" : result.error().message(); }

TEST(DecodeAudio, MixesChannelsIntoTheirMeanWhileTheChannelLoaderKeepsThem) {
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
  EXPECT_EQ(channels->duration_s, 3.0f / 16000.0f);
  EXPECT_EQ(channels->original_sample_rate, 16000u);
}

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
  spec.tag = 3;
  const AudioInput input = file_input("nan.wav", spec);
  auto mono = decode_audio_input(input);
  ASSERT_TRUE(mono.ok());
  EXPECT_EQ(mono->samples[0], 0.5f);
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
  auto copied = decode_audio_input(memory_input({0.25f, -1.0f}, 8000));
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied->samples, (std::vector<float>{0.25f, -1.0f}));
}

TEST(LoadAudio, RefusesATargetRateOfZeroBeforeTouchingTheInput) {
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
    EXPECT_EQ(loaded->duration_s, static_cast<float>(c.expected.size()) / static_cast<float>(c.to));
  }
}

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

TEST(LoadAudio, LogsDecodeAndResampleEvenForEqualRates) {
  testing::clear_captured_events();
  const AudioInput input = file_input("events.wav", pcm_spec(16, testing::pcm16({1, 2, 3})));
  ASSERT_TRUE(load_audio_at_sample_rate(input, 16000).ok());
  const auto events = testing::captured_events(kPreprocessAudioTarget);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"stage", "\"audio.decode\""}));
  EXPECT_EQ(events[0].fields[2], (std::pair<std::string, std::string>{"samples", "3"}));
  EXPECT_EQ(events[0].fields[3], (std::pair<std::string, std::string>{"sample_rate", "16000"}));
  EXPECT_EQ(events[1].fields[0], (std::pair<std::string, std::string>{"stage", "\"audio.resample\""}));
  EXPECT_EQ(events[1].fields[2].first, "from_sr");
  EXPECT_EQ(events[1].fields[4], (std::pair<std::string, std::string>{"out_samples", "3"}));

  testing::clear_captured_events();
  EXPECT_FALSE(load_audio_at_sample_rate(AudioInput{AudioInput::Path{"/nonexistent.wav"}}, 16000).ok());
  EXPECT_TRUE(testing::captured_events(kPreprocessAudioTarget).empty());
}

TEST(LoadAudioChannels, ResamplesEveryChannelToTheRoundedLength) {
  const std::size_t frames = 5000;
  std::vector<std::int16_t> interleaved(frames * 3);
  for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = static_cast<std::int16_t>((i % 3) * 1000);
  auto loaded = load_audio_channels_at_sample_rate(file_input("three.wav", pcm_spec(16, testing::pcm16(interleaved), 3, 44100)), 32000);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const auto expected = static_cast<std::size_t>(std::round(5000.0 * 32000.0 / 44100.0));
  ASSERT_EQ(loaded->channels.size(), 3u);
  for (const auto& channel : loaded->channels) EXPECT_EQ(channel.size(), expected);
  EXPECT_EQ(loaded->duration_s, static_cast<float>(expected) / 32000.0f);
  EXPECT_EQ(loaded->original_sample_rate, 44100u);

  auto empty = load_audio_channels_at_sample_rate(file_input("empty3.wav", pcm_spec(16, {}, 3, 44100)), 32000);
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->channels.size(), 3u);
  for (const auto& channel : empty->channels) EXPECT_TRUE(channel.empty());
  EXPECT_EQ(empty->duration_s, 0.0f);
}

}  // namespace
}  // namespace zembrel
