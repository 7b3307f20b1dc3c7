/*
 * Checks how detection, size and class maps become audio events, and how events are then clamped
 * to the bounds of a recording. A case writes peaks into zeroed maps, adjusts the decoder's
 * settings if it needs to, decodes, and reads the events in descending order of score. Grid cells
 * turn into seconds and hertz through the clip's start and duration and the configured frequency
 * range. The projection tests work on hand-made events instead, and show that validation of the
 * whole list comes before any change.
 */
#include "zembrel/core/postprocess_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace zembrel {
namespace {

// Maps of F rows by T columns with K classes; everything zero until a case sets it.
struct Maps {
  // Buffers are flat and hold plane after plane, each of rows * cols values in row-major order.
  // The size buffer has the duration plane first and the bandwidth plane second; probabilities has
  // one plane per class.
  std::size_t rows, cols, classes;
  std::vector<float> detection, size, probabilities;

  Maps(std::size_t f, std::size_t t, std::size_t k)
      : rows(f), cols(t), classes(k), detection(f * t, 0.0f), size(2 * f * t, 0.0f), probabilities(k * f * t, 0.0f) {}
  // Index within one plane; add a multiple of rows * cols to reach a later plane. In a 3 x 3 grid,
  // row 1 column 2 is cell 5. The indices are not range-checked.
  std::size_t cell(std::size_t r, std::size_t c) const { return r * cols + c; }
  // Leaves the class probabilities at zero, so a case that expects classes on its event has to
  // write them itself.
  void peak(std::size_t r, std::size_t c, float score, float duration = 0.0f, float bandwidth = 0.0f) {
    detection[cell(r, c)] = score;
    size[cell(r, c)] = duration;
    // Skips the whole duration plane to reach the same cell in the bandwidth plane.
    size[rows * cols + cell(r, c)] = bandwidth;
  }
  EventMaps view() const { return {detection, size, probabilities}; }
};

// Settings for one clip whose grid the constructor fixes. Rows divide 0 to 8000 Hz evenly and
// columns divide the clip's duration evenly, so the same column means a different time when a case
// passes another duration. The members stay open so that a case can alter them between two calls
// to decode.
struct ClipDecoder {
  PcenSpectrogramConfig pcen;
  TfEventPeaksConfig decoder;
  std::vector<std::string> labels = {"bird", "frog"};
  AudioEventOptions options;

  ClipDecoder(std::size_t rows, std::size_t cols) {
    pcen.sample_rate = 16000;
    pcen.fmin = 0.0f;
    pcen.fmax = 8000.0f;
    pcen.spec_height = rows;
    pcen.model_time_frames = cols;
    // A window of 3 in both directions compares a cell with its direct neighbours, diagonals
    // included.
    decoder.nms_kernel_time = 3;
    decoder.nms_kernel_freq = 3;
    decoder.detection_threshold = 0.5f;
    decoder.classification_threshold = 0.5f;
    // The number of cells examined grows with the clip: the default 3 s allow 30.
    decoder.top_k_per_second = 10;
    // Raw durations are divided by this scale, so 4 becomes 0.4 s, while raw bandwidths are
    // multiplied by the next one, so 10 becomes 1000 Hz.
    decoder.size_time_scale = 10.0;
    decoder.size_frequency_hz_per_unit = 100.0;
    decoder.max_classes = 2;
  }
  Result<std::vector<AudioEvent>> decode(const Maps& maps, float start_s = 0.0f, float duration_s = 3.0f) const {
    return decode_tf_event_clip(maps.view(), labels, pcen, decoder, options, start_s, duration_s);
  }
};

// Keeps the order of the events, so comparing the result checks both which events survived and how
// they were sorted.
std::vector<float> confidences(const std::vector<AudioEvent>& events) {
  std::vector<float> out;
  for (const AudioEvent& e : events) out.push_back(e.confidence);
  return out;
}

TEST(TfEventDecoder, PeaksAtTheBordersUseTheClippedWindow) {
  ClipDecoder setup(4, 6);
  Maps maps(4, 6, 2);
  maps.peak(0, 0, 0.9f);
  maps.peak(3, 5, 0.8f);
  maps.peak(1, 1, 0.7f);  // inside the corner peak's window: suppressed
  maps.peak(3, 3, 0.6f);  // two columns from the far corner: its own window
  auto events = setup.decode(maps);
  ASSERT_TRUE(events.ok()) << events.error().message();
  EXPECT_EQ(confidences(*events), (std::vector<float>{0.9f, 0.8f, 0.6f}));
  EXPECT_EQ((*events)[0].peak_time_s, 0.0f);
  EXPECT_EQ((*events)[0].peak_freq_hz, 0.0f);
  // Six columns over 3 s are 0.5 s each, so column 5 starts at 2.5 s; four rows over 8000 Hz are
  // 2000 Hz each, so row 3 starts at 6000 Hz.
  EXPECT_EQ((*events)[1].peak_time_s, 2.5f);
  EXPECT_EQ((*events)[1].peak_freq_hz, 6000.0f);
}

TEST(TfEventDecoder, EqualMaximaInOneWindowAreAllPeaksLowerCellFirst) {
  // Three columns over the default 3 s put column c at c seconds, so the peak times below reveal
  // the order of the cells.
  ClipDecoder setup(3, 3);
  Maps maps(3, 3, 2);
  maps.peak(1, 2, 0.75f);
  maps.peak(1, 1, 0.75f);
  maps.peak(2, 0, 0.75f);
  auto events = setup.decode(maps);
  // A cell counts as a peak when it equals the maximum of its window, so ties do not suppress each
  // other. The lower cell index then settles the order among equal scores.
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 3u);
  // Cells 4, 5, 6: row 1 columns 1 and 2, then row 2 column 0.
  EXPECT_EQ((*events)[0].peak_time_s, 1.0f);
  EXPECT_EQ((*events)[1].peak_time_s, 2.0f);
  EXPECT_EQ((*events)[2].peak_time_s, 0.0f);
}

TEST(TfEventDecoder, ThresholdsKeepValuesEqualToThem) {
  ClipDecoder setup(4, 4);
  Maps maps(4, 4, 2);
  maps.peak(0, 0, 0.5f);
  // The closest float below 0.5, which must fail a threshold that 0.5 itself passes.
  maps.peak(3, 3, 0.49999997f);
  maps.probabilities[maps.cell(0, 0)] = 0.5f;                 // bird, at the threshold
  // The offset 16 is one full 4 x 4 plane, which moves from the bird plane to the frog plane.
  maps.probabilities[16 + maps.cell(0, 0)] = 0.75f;           // frog
  auto events = setup.decode(maps);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  // Classes are listed by descending probability, not by index, so frog precedes bird.
  const std::vector<AudioClass> expected = {{1, "frog", 0.75f}, {0, "bird", 0.5f}};
  EXPECT_EQ((*events)[0].classes, expected);

  // A threshold of 0 makes the examined cells that are not peaks events too, with score 0.
  setup.options.detection_threshold = 0.0f;
  // One cell per second over the 5 s clip below means five cells are examined: the two peaks, then
  // three cells of score 0. The threshold in the options takes precedence over the decoder's 0.5,
  // which would have dropped four of the five.
  setup.decoder.top_k_per_second = 1;
  auto all = setup.decode(maps, 0.0f, 5.0f);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(confidences(*all), (std::vector<float>{0.5f, 0.49999997f, 0.0f, 0.0f, 0.0f}));
}

TEST(TfEventDecoder, ExaminesTopKPerSecondOfTheClipStrongestFirst) {
  ClipDecoder setup(8, 20);
  Maps maps(8, 20, 2);
  // 40 isolated peaks: every other row and every other column.
  for (std::size_t r = 0; r < 8; r += 2)
    for (std::size_t c = 0; c < 20; c += 2) maps.peak(r, c, 0.51f + 0.01f * static_cast<float>(r * 20 + c) / 8.0f);
  auto events = setup.decode(maps);
  ASSERT_TRUE(events.ok());
  // Ten cells per second over 3 s limit the 40 peaks to 30, although each of them scores above the
  // 0.5 threshold.
  ASSERT_EQ(events->size(), 30u);
  const std::vector<float> scores = confidences(*events);
  // Ascending when read from the back means descending from the front.
  EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend()));
  // The strongest peak is at row 6, column 18: 0.51 + 0.01 * 138 / 8 = 0.6825.
  EXPECT_FLOAT_EQ(scores.front(), 0.51f + 0.01f * (6 * 20 + 18) / 8.0f);
  // Row 0 holds the ten weakest peaks, which are left out.
  EXPECT_FLOAT_EQ(scores.back(), 0.51f + 0.01f * (2 * 20) / 8.0f);
}

TEST(TfEventDecoder, PlacesEventsOnTheRecordingAxisAtTheBottomLeftCorner) {
  ClipDecoder setup(4, 10);
  Maps maps(4, 10, 2);
  maps.peak(2, 5, 0.9f, 4.0f, 10.0f);   // 0.4 s long, 1000 Hz wide
  maps.peak(0, 9, 0.8f, -3.0f, -1.0f);  // negative sizes: zero length and bandwidth
  auto events = setup.decode(maps, 6.0f, 3.0f);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 2u);
  const AudioEvent& e = (*events)[0];
  // Ten columns over 3 s are 0.3 s each, so column 5 lies 1.5 s into the clip, and the clip's
  // start at 6 s is added. The peak is also the start and the low edge of the event; its size
  // extends only later and upwards.
  EXPECT_FLOAT_EQ(e.peak_time_s, 7.5f);
  EXPECT_FLOAT_EQ(e.start_time_s, 7.5f);
  EXPECT_FLOAT_EQ(e.end_time_s, 7.9f);
  EXPECT_EQ(e.peak_freq_hz, 4000.0f);
  EXPECT_EQ(e.low_freq_hz, 4000.0f);
  EXPECT_EQ(e.high_freq_hz, 5000.0f);
  const AudioEvent& flat = (*events)[1];
  // Column 9 gives 6 + 9 * 0.3 = 8.7 s. The negative sizes count as zero, so the end does not fall
  // before the start.
  EXPECT_FLOAT_EQ(flat.start_time_s, 8.7f);
  EXPECT_EQ(flat.end_time_s, flat.start_time_s);
  EXPECT_EQ(flat.high_freq_hz, flat.low_freq_hz);
}

TEST(TfEventDecoder, RefusesOutputsLabelsAndSettingsThatDoNotFit) {
  ClipDecoder setup(2, 3);
  Maps maps(2, 3, 2);
  struct Case {
    const char* name;
    // Receives every input of the decode call by reference, so one case can spoil the settings,
    // the maps or the clip's times.
    std::function<void(ClipDecoder&, Maps&, float&, float&)> change;
    const char* message;
  } cases[] = {
      {"short class map", [](ClipDecoder&, Maps& m, float&, float&) { m.probabilities.pop_back(); },
       "ONNX Runtime error: audio event output shapes do not match [1,1,2,3], [1,2,2,3], and [1,2,2,3]"},
      {"labels", [](ClipDecoder& s, Maps&, float&, float&) { s.labels.push_back("bat"); },
       "Invalid manifest: tf_event_peaks expects 2 labels, found 3"},
      {"non-finite size", [](ClipDecoder&, Maps& m, float&, float&) { m.size[4] = INFINITY; },
       "ONNX Runtime error: audio event model returned non-finite output values"},
      {"negative start", [](ClipDecoder&, Maps&, float& start, float&) { start = -1.0f; },
       "Audio preprocessing error: audio event clip start must be finite and non-negative, got -1"},
      {"zero duration", [](ClipDecoder&, Maps&, float&, float& duration) { duration = 0.0f; },
       "Audio preprocessing error: audio event clip duration must be finite and positive, got 0"},
      {"detection threshold", [](ClipDecoder& s, Maps&, float&, float&) { s.options.detection_threshold = 1.5f; },
       "Invalid manifest: audio event detection_threshold must be finite and in [0,1], got 1.5"},
      {"classification threshold",
       [](ClipDecoder& s, Maps&, float&, float&) { s.options.classification_threshold = std::nanf(""); },
       "Invalid manifest: audio event classification_threshold must be finite and in [0,1], got NaN"},
  };
  // The unspoiled inputs do decode, as the check after the loop shows, so a refusal comes from the
  // one thing its case changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies keep a change from leaking into the next case.
    ClipDecoder s = setup;
    Maps m = maps;
    float start = 0.0f, duration = 1.0f;
    c.change(s, m, start, duration);
    auto events = s.decode(m, start, duration);
    ASSERT_FALSE(events.ok());
    EXPECT_EQ(events.error().message(), c.message);
  }
  // A negative zero start is a start at zero.
  EXPECT_TRUE(setup.decode(maps, -0.0f, 1.0f).ok());
}

// Confidence is fixed and the classes are empty, so comparing two whole events comes down to their
// coordinates.
AudioEvent event(float start, float end, float low, float high, float peak_t, float peak_f) {
  return AudioEvent{start, end, low, high, peak_t, peak_f, 0.9f, {}};
}

TEST(EventProjection, ClampsThePeakFirstThenTheSpanAroundIt) {
  std::vector<AudioEvent> events = {
      event(9.0f, 11.0f, 7900.0f, 8200.0f, 9.5f, 7900.0f),  // past the end and past Nyquist
      event(-1.0f, 2.0f, -5.0f, 100.0f, -0.5f, -5.0f),      // before the start, below 0 Hz
      event(1.0f, 2.0f, 300.0f, 900.0f, 12.0f, 9000.0f),    // the peak itself outside
  };
  // A rate of 16000 Hz caps frequencies at 8000 Hz, and the duration caps times at 10 s.
  ASSERT_TRUE(project_events_to_recording(events, 10.0f, 16000).ok());
  EXPECT_EQ(events[0], event(9.0f, 10.0f, 7900.0f, 8000.0f, 9.5f, 7900.0f));
  // The peak moves from -0.5 s and -5 Hz to zero, and the start and low edge follow it there; the
  // end and high edge are in range and stay.
  EXPECT_EQ(events[1], event(0.0f, 2.0f, 0.0f, 100.0f, 0.0f, 0.0f));
  // Start and low are clamped to at most the clamped peak, end and high to at least it.
  EXPECT_EQ(events[2], event(1.0f, 10.0f, 300.0f, 8000.0f, 10.0f, 8000.0f));
}

TEST(EventProjection, RefusesBadBoundsAndNonFiniteEventsBeforeChangingAny) {
  // The first event's peak at 1.5 s would be clamped into a 1 s recording.
  std::vector<AudioEvent> events = {event(1.0f, 2.0f, 0.0f, 1.0f, 1.5f, 0.5f),
                                    event(1.0f, NAN, 0.0f, 1.0f, 1.0f, 0.5f)};
  const std::vector<AudioEvent> before = events;
  // The bad event is second in the list, so a projection that clamped while it validated would
  // already have moved the first event's peak to 1 s.
  auto refused = project_events_to_recording(events, 1.0f, 16000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "ONNX Runtime error: audio event 1 has non-finite recording coordinates");
  EXPECT_EQ(events[0], before[0]);
  // Only the start is compared here, because NaN is unequal to itself and a comparison of the
  // whole event would fail even if nothing had changed.
  EXPECT_EQ(events[1].start_time_s, before[1].start_time_s);
  auto bounds = project_events_to_recording(events, -1.0f, 16000);
  EXPECT_EQ(bounds.error().message(),
            "Audio preprocessing error: audio event recording bounds require a finite non-negative duration and "
            "positive sample rate, got -1s at 16000Hz");
  std::vector<AudioEvent> none;
  // Zero duration, here as negative zero, is a valid bound, and an empty list is accepted.
  EXPECT_TRUE(project_events_to_recording(none, -0.0f, 1).ok());
}

}  // namespace
}  // namespace zembrel
