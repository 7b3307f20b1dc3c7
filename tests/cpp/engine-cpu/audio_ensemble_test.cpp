/*
 * Exercises audio ensembles from directory to detection result, using small models on disk for the
 * engine paths and hand-written runners for the batch arithmetic. The registry tests load
 * directories through get_or_load_audio_model and pin down error texts, caching and handle
 * lifetime. The runner tests go on to detect_audio_model with a synthetic tone and compare
 * per-frame segments against known member weights. The last group calls infer_batches and
 * detect_audio_ensemble directly, checking window placement and that threaded runs equal a serial
 * reference. Log assertions read a shared event capture, so it has to be cleared just before the
 * call under test.
 */
#include "zembrel/cpu/audio_ensemble.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "support/ensemble_manifest_fixture.h"
#include "support/log_capture.h"
#include "support/test_models.h"
#include "zembrel/core/hash.h"
#include "zembrel/cpu/audio_model.h"
#include "zembrel/cpu/preprocess.h"

namespace zembrel {
namespace {

std::filesystem::path ensembles() { return testing::test_models("ensembles"); }

// Returns null when the handle holds some other kind of model, which is how the tests tell the two
// apart. The pointer aims into the handle passed in, so that handle must be a named object that
// outlives every use of it.
const AudioEnsembleHandle* ensemble_of(const AudioModelHandle& handle) {
  return std::get_if<AudioEnsembleHandle>(&handle.value);
}

// Binary mode keeps CR bytes and model bytes exactly as stored, since the results are hashed and
// measured. A file that can't be opened gives an empty string rather than an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sha_of_text(const std::string& text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Changes the first occurrence only. The ASSERT needs a void function and leaves just this helper,
// so on a missing `from` the file stays untouched and the calling test carries on with a recorded
// failure.
void replace_in_file(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  std::string text = read_text(path);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  testing::write_file(path, text);
}

// A writable model directory holding a copy of the test ensemble `name` as `id`.
std::filesystem::path copy_of(const std::string& name, const std::string& id = "copy") {
  // What comes back is the parent directory, ready to be an engine's model root; the copy itself
  // sits at root / id. Tests edit that copy so that the shared test models stay unchanged.
  const std::filesystem::path root = testing::fresh_test_dir();
  std::filesystem::copy(ensembles() / name, root / id, std::filesystem::copy_options::recursive);
  return root;
}

TEST(EnsembleRegistry, AnEnsembleLoadsOnceUnderTheRequestedIdentifier) {
  // One engine serves both identifiers, so each has to get its own entry with the identifier it
  // was asked for.
  auto engine = testing::make_test_engine(ensembles());
  for (const char* id : {"birds", "renamed_dir"}) {
    SCOPED_TRACE(id);
    Result<AudioModelHandle> first = get_or_load_audio_model(*engine, id);
    ASSERT_TRUE(first) << first.error().message();
    const AudioEnsembleHandle* handle = ensemble_of(*first);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->id(), id);
    EXPECT_EQ(handle->runtime().members.size(), 2u);
    EXPECT_EQ(handle->runtime().assets.labels, (std::vector<std::string>{"owl", "wren", "frog"}));
    Result<AudioModelHandle> second = get_or_load_audio_model(*engine, id);
    ASSERT_TRUE(second && ensemble_of(*second));
    // Comparing addresses, not contents: two separate loads would give equal runtimes at different
    // places, so only a shared runtime passes.
    EXPECT_EQ(&ensemble_of(*second)->runtime(), &handle->runtime()) << "the second request must not load again";
    EXPECT_TRUE(handle->check_live()) << "a handle stays valid while its entry stands";
  }
  // Keyed by the directory it came from, not by the identifier written inside.
  EXPECT_FALSE(engine->get_audio_ensemble_handle("other_id"));
  Result<AudioModelHandle> with_aux = get_or_load_audio_model(*engine, "with_aux");
  ASSERT_TRUE(with_aux) << with_aux.error().message();
  const AudioEnsembleRuntime& runtime = ensemble_of(*with_aux)->runtime();
  ASSERT_TRUE(runtime.auxiliary && runtime.assets.auxiliary);
  // Each pair is (auxiliary class, primary class). With call, song on one side and owl, wren, frog
  // on the other, {0, 2} merges call into frog and {1, 0} merges song into owl.
  EXPECT_EQ(runtime.assets.auxiliary->merge_pairs, (std::vector<MergePair>{{0, 2}, {1, 0}}));
}

TEST(EnsembleRegistry, LoadFailuresNameTheirCauseAndRegisterNothing) {
  const std::string dir = ensembles().string();
  // Full messages are compared, so any change of wording in the loader shows here. The text
  // "loaded" is no error but marks the directory that must load, the one with dynamic dimensions.
  const struct {
    const char* id;
    std::string message;
  } cases[] = {
      {"both", "Invalid audio frame ensemble manifest: model directory '" + dir +
                   "/both' contains both manifest.toml and ensemble.toml"},
      {"absent", "Model manifest not found: " + dir + "/absent/manifest.toml"},
      {"a/b", "Path traversal or absolute path rejected: model_id: path separators not allowed: 'a/b'"},
      {"misnamed_input", "Invalid audio frame ensemble manifest: member 'm1' input name 'audio' does not match "
                         "manifest 'spec'"},
      {"wrong_input_shape", "Model 'm1' output shape input shape [-1, 1, 16, 50] does not match expected "
                            "postprocessing method 'audio_frame_ensemble expected [?, 1, 16, 100]'."},
      {"int64_output", "Model 'm1' output shape output dtype is Int64, expected Float32 does not match expected "
                       "postprocessing method 'audio_frame_ensemble'."},
      {"no_output", "Invalid audio frame ensemble manifest: member 'm1' has no output named 'scores'"},
      {"no_inputs", "Model 'm1' output shape no inputs does not match expected postprocessing method "
                    "'audio_frame_ensemble'."},
      {"missing_aux_label",
       "Invalid audio frame ensemble manifest: auxiliary label 'cal' is not present in 'aux_labels.txt'"},
      {"missing_primary_label",
       "Invalid audio frame ensemble manifest: primary label 'toad' is not present in 'labels.txt'"},
      {"dynamic_dims", "loaded"},
  };
  auto engine = testing::make_test_engine(ensembles());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Result<AudioModelHandle> handle = get_or_load_audio_model(*engine, c.id);
    // Folding success into the string "loaded" lets one comparison cover both outcomes, and an
    // unexpected success prints next to the error that was wanted.
    EXPECT_EQ(handle ? std::string("loaded") : handle.error().message(), c.message);
    if (!handle) {
      // A failed load must leave no entry behind, or a later request would be answered from a
      // half-built ensemble.
      EXPECT_FALSE(engine->get_audio_ensemble_handle(c.id));
    }
  }
}

TEST(EnsembleRegistry, ModelFilesAreMeasuredBeforeHashingAndDigestsComparedExactly) {
  const std::filesystem::path root = copy_of("birds");
  const std::filesystem::path model = root / "copy" / "m1.onnx";
  const std::string bytes = read_text(model);
  const std::string digest = sha_of_text(bytes);
  // The same engine and identifier serve all three attempts below. That works because a failed
  // load registers nothing, so each request reads the directory afresh.
  auto engine = testing::make_test_engine(root);

  // Uppercase hex names the same hash value but is different text, so the load has to fail if
  // digests are compared character by character. The file itself is still intact at this point,
  // which leaves the spelling as the sole difference.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  replace_in_file(root / "copy" / "ensemble.toml", digest, upper);
  Result<AudioModelHandle> mismatch = get_or_load_audio_model(*engine, "copy");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "Model hash mismatch for 'm1': expected " + upper + ", actual " + digest);

  // One byte over: the sizes disagree, whatever the digest.
  testing::write_file(model, bytes + "x");
  // The manifest still carries the uppercase digest, so both size and hash are wrong now. Getting
  // the size message shows that the size is compared first and that a file of the wrong length is
  // turned away before its hash matters.
  Result<AudioModelHandle> longer = get_or_load_audio_model(*engine, "copy");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "Invalid audio frame ensemble manifest: member 'm1' size mismatch: expected " +
                                          std::to_string(bytes.size()) + ", actual " +
                                          std::to_string(bytes.size() + 1));

  std::filesystem::remove(model);
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that opened
  // this path like a plain file would hang.
  ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
  // The load runs on its own thread so that a hang becomes a timeout here instead of stalling the
  // whole test program.
  auto fifo = std::async(std::launch::async, [&] { return get_or_load_audio_model(*engine, "copy"); });
  const std::future_status status = fifo.wait_for(std::chrono::seconds(10));
  // Only for a load that is stuck: opening and closing the write end lets the blocked open return
  // and the read see end of file. Without it the failing ASSERT below would leave the test, and
  // the destructor of a future from std::async waits for its thread, so the hang would come back
  // there.
  if (status != std::future_status::ready) ::close(::open(model.c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_EQ(status, std::future_status::ready) << "a FIFO member blocked the load";
  Result<AudioModelHandle> refused = fifo.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "IO error: audio ensemble model 'm1' '" + model.string() + "': not a regular file");
}

TEST(EnsembleRegistry, LabelsFilesFollowTheLineRules) {
  // Empty lines are dropped, while a line of blanks is kept and trimmed to an empty label, so
  // "owl\n \t \nfrog" still makes three. In the Unicode case the literal is split before "frog"
  // because f is a hex digit and would otherwise be read as part of the \x80 escape.
  const struct {
    const char* name;
    std::string text;
    std::string outcome;  // the labels joined by '|', or the error
  } cases[] = {
      {"CRLF lines with an empty one", "owl\r\n\r\nwren\r\nfrog\r\n", "owl|wren|frog"},
      {"a line of blanks is an empty label", "owl\n \t \nfrog", "owl||frog"},
      {"labels are trimmed of Unicode blanks", "\xc2\xa0owl \nwren\r\n\xe3\x80\x80" "frog\xe2\x80\x83",
       "owl|wren|frog"},
      {"a final empty line does not count", "owl\nwren\n\n",
       "Invalid audio frame ensemble manifest: label file 'labels.txt' has 2 labels, expected 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path root = copy_of("birds");
    const std::filesystem::path labels = root / "copy" / "labels.txt";
    // The manifest must carry the digest of the new text, or the hash check would fail before the
    // line rules are reached. This has to come before the file is overwritten, since the digest to
    // look for is computed from the old labels on disk.
    replace_in_file(root / "copy" / "ensemble.toml", sha_of_text(read_text(labels)), sha_of_text(c.text));
    testing::write_file(labels, c.text);
    auto engine = testing::make_test_engine(root);
    Result<AudioModelHandle> handle = get_or_load_audio_model(*engine, "copy");
    std::string outcome;
    if (handle) {
      for (const std::string& label : ensemble_of(*handle)->runtime().assets.labels) outcome += label + "|";
      // Drops the separator after the last label: "owl||frog|" becomes "owl||frog", with the empty
      // middle label still visible. It needs at least one label, as pop_back on an empty string is
      // undefined.
      outcome.pop_back();
    } else {
      outcome = handle.error().message();
    }
    EXPECT_EQ(outcome, c.outcome);
  }

  const std::filesystem::path root = copy_of("birds");
  // Here the digest in the manifest is left alone. The new text still has three labels, so the
  // count is right and the hash is what gives the change away.
  testing::write_file(root / "copy" / "labels.txt", "owl\nwren\ntoad\n");
  auto engine = testing::make_test_engine(root);
  Result<AudioModelHandle> changed = get_or_load_audio_model(*engine, "copy");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), ErrorKind::HashMismatch);
  EXPECT_TRUE(changed.error().message().starts_with("Model hash mismatch for 'audio ensemble labels 'labels.txt'':"));
}

TEST(EnsembleRegistry, LoadedEntriesAnswerWithoutLookingAtTheDirectoryAgain) {
  const std::filesystem::path root = copy_of("birds", "swap");
  std::filesystem::copy(testing::test_models("engine") / "detector", root / "detector",
                        std::filesystem::copy_options::recursive);
  auto engine = testing::make_test_engine(root);
  ASSERT_TRUE(get_or_load_audio_model(*engine, "swap"));
  // With manifest.toml added, the directory holds both manifests, which a first load refuses. The
  // request below succeeds only because the entry already exists and is returned without another
  // look at the files.
  testing::write_file(root / "swap" / "manifest.toml", read_text(root / "detector" / "manifest.toml"));
  Result<AudioModelHandle> still = get_or_load_audio_model(*engine, "swap");
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_NE(ensemble_of(*still), nullptr);

  // A standard model under an identifier that now names an ensemble directory.
  ASSERT_TRUE(engine->get_or_load_model("detector"));
  // Turns the directory of a loaded standard model into a complete ensemble. copy_file without
  // options throws when the target exists, so these names must not already be present in the
  // detector directory.
  for (const char* file : {"ensemble.toml", "labels.txt", "window.f32", "filterbank.f32", "m1.onnx", "m2.onnx"})
    std::filesystem::copy_file(root / "swap" / file, root / "detector" / file);
  std::filesystem::remove(root / "detector" / "manifest.toml");
  Result<AudioModelHandle> single = get_or_load_audio_model(*engine, "detector");
  ASSERT_TRUE(single);
  // The general lookup answers with the entry it has, a standard model, even though the directory
  // now describes an ensemble.
  EXPECT_NE(std::get_if<ModelHandle>(&single->value), nullptr);
  // Asking for an ensemble by name can't be answered with the standard model, and loading one
  // would put two kinds of model under one identifier, so the request is refused.
  Result<AudioEnsembleHandle> refused = engine->get_or_load_audio_ensemble("detector");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid audio frame ensemble manifest: audio ensemble id 'detector' is "
                                       "already loaded as a standard model");
}

TEST(EnsembleRegistry, DroppingTheEngineUnloadsEveryEnsemble) {
  auto engine = testing::make_test_engine(ensembles());
  Result<AudioModelHandle> handle = get_or_load_audio_model(*engine, "birds");
  ASSERT_TRUE(handle);
  // Copied out by value to show that neither this copy nor the original handle keeps the ensemble
  // loaded once the engine is gone. The handle can still be asked, and reports ModelUnloaded.
  const AudioEnsembleHandle ensemble = *ensemble_of(*handle);
  ASSERT_TRUE(ensemble.check_live());
  engine.reset();
  Result<void> live = ensemble.check_live();
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().kind(), ErrorKind::ModelUnloaded);
}

TEST(EnsembleTensors, ShapeMessagesNameEveryElementTypeAndFallBackForUnknownOnes) {
  // In the expected shape -1 accepts any size, here for the batch. In a model's own shape -1 is a
  // dynamic dimension and fits any expected size, so {7, -1, -1, 8} passes while {-1, 2, 4, 8}
  // fails on 2 against 1.
  const ExpectedDims expected = {-1, 1, 4, 8};
  const struct {
    ort::TensorMeta meta;
    std::string shape;
  } cases[] = {
      {{"x", false, ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED, {}}, "input is not a tensor"},
      {{"x", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, {1, 1, 4, 8}}, "input dtype is Float64, expected Float32"},
      {{"x", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16, {1, 1, 4, 8}}, "input dtype is Bfloat16, expected Float32"},
      {{"x", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ, {1, 1, 4, 8}},
       "input dtype is Float8E5M2FNUZ, expected Float32"},
      // float4, a type newer than the names the messages know.
      {{"x", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT4E2M1, {1, 1, 4, 8}}, "input dtype is Unknown, expected Float32"},
      {{"x", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 1, 4}}, "input shape [1, 1, 4]"},
      {{"x", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {-1, 2, 4, 8}}, "input shape [-1, 2, 4, 8]"},
      {{"x", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {7, -1, -1, 8}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    Result<void> checked = validate_tensor_shape(c.meta, "m", expected, "input");
    // An empty `shape` marks the case that must be accepted. It has to be handled before the error
    // is read, since an accepted check has none.
    if (c.shape.empty()) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::OutputShapeMismatch);
    EXPECT_TRUE(checked.error().message().starts_with("Model 'm' output shape " + c.shape + " does not match"))
        << checked.error().message();
  }
}

// A tone whose loudness swells and fades, so the frame means differ from frame to frame.
AudioInput swelling_tone(float seconds, std::uint32_t rate = 8000) {
  // The product is cut to whole samples, so 3 s at 8000 Hz gives 24000 and 0.4 s gives 3200.
  std::vector<float> samples(static_cast<std::size_t>(seconds * static_cast<float>(rate)));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(rate);
    // Loudness moves between 0.05 and 0.55, so the tone neither falls silent nor clips. The phase
    // grows with t squared, which puts the momentary pitch at 300 + 400t Hz: 300 Hz at the start,
    // 1500 Hz after 3 s. Windows cut from different places therefore hold different content.
    samples[i] = (0.3f + 0.25f * std::sin(2.1f * t)) * std::sin(2.0f * 3.14159265f * (300.0f + 200.0f * t) * t);
  }
  return AudioInput{AudioInput::Samples{std::move(samples), rate}};
}

Result<AudioDetectResult> detect_with(const Engine& engine, const std::string& id, const AudioInput& input,
                                      const AudioDetectOptions& options = {}) {
  // A load error leaves through the same Result as a detection error, so callers check one value
  // for both stages.
  ZEMBREL_ASSIGN(AudioModelHandle handle, get_or_load_audio_model(engine, id));
  return detect_audio_model(handle, input, options);
}

// Probabilities of one segment by label.
std::map<std::string, float> by_label(const AudioSegment& segment) {
  std::map<std::string, float> out;
  // The labels are copied as keys, so the map stays usable after the result is gone. Should a
  // label occur twice, the later class wins.
  for (const AudioClass& c : segment.classes) out[*c.label] = c.probability;
  return out;
}

TEST(EnsembleRunner, MembersAreAveragedFramByFrameOverTheWholeRecording) {
  auto engine = testing::make_test_engine(ensembles());
  Result<AudioDetectResult> result = detect_with(*engine, "birds", swelling_tone(3.0f));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->sample_rate, 8000u);
  EXPECT_EQ(result->duration_s, 3.0f);
  EXPECT_GT(result->processing_time_ms, 0.0f);
  // 3 s at 10 frames per second; a threshold of 0 lets every frame through, one segment each.
  ASSERT_EQ(result->segments.size(), 30u);
  for (std::size_t frame = 0; frame < 30; ++frame) {
    SCOPED_TRACE(frame);
    const AudioSegment& segment = result->segments[frame];
    // The times are compared exactly, so they must come out bit for bit as 0.1f times the frame
    // number. Adding 0.1f up frame by frame would gather rounding errors and could fail here.
    EXPECT_EQ(segment.start_time_s, 0.1f * static_cast<float>(frame));
    EXPECT_EQ(segment.end_time_s, 0.1f * static_cast<float>(frame + 1));
    // Members weigh the frame mean by (1, 0.5, 0.25) and (0.2, 0.9, 0.4): means 0.6, 0.7, 0.325.
    ASSERT_EQ(segment.classes.size(), 3u);
    // Classes are sorted by falling probability, 0.7, 0.6, 0.325 times the frame mean, while
    // class_idx keeps the position in the label list: wren comes first here but has index 1.
    EXPECT_EQ(*segment.classes[0].label, "wren");
    EXPECT_EQ(*segment.classes[1].label, "owl");
    EXPECT_EQ(*segment.classes[2].label, "frog");
    EXPECT_EQ(segment.classes[0].class_idx, 1u);
    EXPECT_EQ(segment.confidence, segment.classes[0].probability);
    // The frame mean depends on the spectrogram and isn't known here. Dividing two classes of the
    // same frame cancels it and leaves just the averaged member weights.
    EXPECT_NEAR(segment.classes[1].probability / segment.classes[0].probability, 0.6 / 0.7, 1e-5);
  }
  // The ratios above would also hold if one frame were repeated throughout. Frames 0 and 20 lie
  // two seconds apart in a tone that changes, so their values must differ.
  EXPECT_NE(result->segments[0].confidence, result->segments[20].confidence) << "frames should differ";
}

TEST(EnsembleRunner, OverridesAndThresholdsAreRefusedBeforeAnythingIsDecoded) {
  auto engine = testing::make_test_engine(ensembles());
  // The path does not exist, so any attempt to open it would end in a different error. Seeing the
  // option's message shows that the options are checked before the recording is touched.
  const AudioInput missing{AudioInput::Path{"/no/such/recording.wav"}};
  const std::string fixed = "Invalid audio frame ensemble manifest: audio frame ensembles have a fixed "
                            "manifest-defined schedule; segment_duration_s and stride_s overrides are not supported";
  // The first option is the confidence threshold, the other two are the schedule overrides. NAN
  // needs its own case because it compares false with both ends of the range, so a test for too
  // small or too large lets it through.
  const struct {
    AudioDetectOptions options;
    std::string message;
  } cases[] = {
      {{{}, {}, 0.5f}, fixed},
      {{{}, 3.0f, {}}, fixed},
      {{1.5f, {}, {}}, "Invalid audio frame ensemble manifest: confidence threshold must be finite and in [0,1]"},
      {{NAN, {}, {}}, "Invalid audio frame ensemble manifest: confidence threshold must be finite and in [0,1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Result<AudioDetectResult> refused = detect_with(*engine, "birds", missing, c.options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // Both ends of the range are allowed. A threshold of 1 is valid and gives a successful result
  // without segments, not an error.
  Result<AudioDetectResult> high = detect_with(*engine, "birds", swelling_tone(2.0f), {1.0f, {}, {}});
  ASSERT_TRUE(high) << high.error().message();
  EXPECT_TRUE(high->segments.empty());
  EXPECT_TRUE(detect_with(*engine, "birds", swelling_tone(2.0f), {0.0f, {}, {}}));
}

TEST(EnsembleRunner, AMemberWithoutWindowsIsLeftOutWithAWarning) {
  auto engine = testing::make_test_engine(ensembles());
  testing::clear_captured_events();
  // The late member starts at 30 s in a recording of 2 s, so it has no window to offer and the
  // detection goes on with the other one.
  Result<AudioDetectResult> result = detect_with(*engine, "late_member", swelling_tone(2.0f));
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->segments.size(), 20u);
  // Only the early member (1, 0.5, 0.25) counts.
  const std::map<std::string, float> classes = by_label(result->segments[5]);
  // For the early member wren to owl is 0.5 to 1, whatever the frame mean is.
  EXPECT_NEAR(classes.at("wren") / classes.at("owl"), 0.5, 1e-6);
  auto events = testing::captured_events("zembrel_engine_core::audio_ensemble");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_EQ(events[0].text,
            "audio ensemble member produced no usable windows; excluding it from the frame-map mean "
            "member_id=\"late\" member_offset_s=30.0 member_lead_window=false");

  // One missing member is a warning, but with none left there is nothing to average, so the call
  // fails instead of returning an empty result.
  Result<AudioDetectResult> none = detect_with(*engine, "all_late", swelling_tone(2.0f));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Invalid audio frame ensemble manifest: audio frame ensemble produced no contributing member grids");
}

TEST(EnsembleRunner, TheAuxiliaryModelRaisesMergedClassesToItsOwnValues) {
  auto engine = testing::make_test_engine(ensembles());
  Result<AudioDetectResult> members_only = detect_with(*engine, "birds", swelling_tone(3.0f));
  ASSERT_TRUE(members_only) << members_only.error().message();
  // The same tone goes through the ensemble without an auxiliary model first, which gives the
  // member mean to compare with. Frame 12 starts at 1.2 s, well inside the recording.
  const std::map<std::string, float> before = by_label(members_only->segments[12]);

  // Auxiliary classes (call, song) with the frame mean v as value, merged into frog and owl.
  Result<AudioDetectResult> merged = detect_with(*engine, "with_aux", swelling_tone(3.0f));
  ASSERT_TRUE(merged) << merged.error().message();
  ASSERT_EQ(merged->segments.size(), 30u);
  const std::map<std::string, float> after = by_label(merged->segments[12]);
  EXPECT_EQ(after.at("wren"), before.at("wren"));
  // With frame mean v, owl goes from 0.6v and frog from 0.325v up to v, while wren has no merge
  // pair and stays at 0.7v. Owl and frog now tie ahead of wren, and the tie is settled by class
  // index, 0 before 2.
  EXPECT_EQ(after.at("owl"), after.at("frog")) << "both raised to the same auxiliary value";
  EXPECT_GT(after.at("frog"), before.at("frog"));
  EXPECT_EQ(*merged->segments[12].classes[0].label, "owl") << "equal probabilities keep class order";

  // Only call -> frog, on a spectrogram of its own at 16 kHz.
  Result<AudioDetectResult> resampled = detect_with(*engine, "aux_16k", swelling_tone(3.0f));
  ASSERT_TRUE(resampled) << resampled.error().message();
  EXPECT_EQ(resampled->sample_rate, 8000u) << "the primary front end's rate, whatever the auxiliary's";
  EXPECT_EQ(resampled->duration_s, 3.0f);
  const std::map<std::string, float> other = by_label(resampled->segments[12]);
  EXPECT_EQ(other.at("owl"), before.at("owl"));
  // A merge takes the larger value, so frog may stay where it was but can't drop. How far it rises
  // depends on a different spectrogram, hence no exact value here.
  EXPECT_GE(other.at("frog"), before.at("frog"));

  testing::clear_captured_events();
  // Unlike an ensemble with no contributing member, one whose auxiliary has no windows still has a
  // full result, so this is a warning and wren keeps its lead.
  Result<AudioDetectResult> late = detect_with(*engine, "late_aux", swelling_tone(2.0f));
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(*late->segments[3].classes[0].label, "wren") << "the member mean stays as it is";
  auto events = testing::captured_events("zembrel_engine_core::audio_ensemble");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "audio ensemble auxiliary produced no usable windows; leaving the primary frame map "
                            "unchanged auxiliary_id=\"aux\"");
}

TEST(EnsembleRunner, ModelOutputsOfTheWrongSizeOrNotFiniteFailTheRecording) {
  auto engine = testing::make_test_engine(ensembles());
  // Two windows of 10 frames and 3 classes need 60 values, and the model gives 54. The count is
  // checked before values are placed, as a short output can't be assigned to frames reliably.
  Result<AudioDetectResult> short_output = detect_with(*engine, "short_output", swelling_tone(2.0f));
  ASSERT_FALSE(short_output);
  EXPECT_EQ(short_output.error().message(),
            "Model 'audio frame ensemble member' output shape 54 values does not match expected postprocessing "
            "method '[batch=2, frames=10, classes=3]'.");
  // A NaN would spread through the mean into each frame it touches, so it fails the recording
  // instead of showing up as a probability.
  Result<AudioDetectResult> nan = detect_with(*engine, "nan_output", swelling_tone(2.0f));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "ONNX Runtime error: audio ensemble member returned non-finite probabilities");
  Result<AudioDetectResult> too_short = detect_with(*engine, "birds", swelling_tone(0.4f));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(),
            "Audio preprocessing error: recording is too short for cached spectrogram inference: 0.400s");
}

TEST(EnsembleRunner, AHandleOfADroppedEngineIsRefused) {
  auto engine = testing::make_test_engine(ensembles());
  Result<AudioModelHandle> handle = get_or_load_audio_model(*engine, "birds");
  ASSERT_TRUE(handle);
  // The engine goes away between load and detection. The handle is still held, so detection itself
  // has to notice that its model is no longer loaded.
  engine.reset();
  Result<AudioDetectResult> refused = detect_audio_model(*handle, swelling_tone(2.0f), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Model has been unloaded");
}

// 9 windows at the given start times in runs of 4; the runner records each run's size and
// answers with each window's index as every value.
TEST(EnsembleBatches, WindowsRunInBatchesAndLandAtTheirRoundedStartFrames) {
  // At 10 frames per second a window starts at its time times 10, rounded, and covers 20 frames.
  // Nine windows in runs of 4 leave a last run of one, which must not be padded.
  const std::vector<float> starts = {-1.0f, 0.0f, 0.25f, 0.35f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
  SpectrogramWindowBatch batch{LargeBuffer<float>(9 * 2, 0.0f), starts, 1, 2};
  std::vector<std::size_t> runs;
  std::size_t seen = 0;
  const EnsembleBatchRunner runner = [&](std::span<const float> values, std::size_t n, std::size_t rows,
                                         std::size_t columns) -> Result<std::vector<float>> {
    EXPECT_EQ(values.size(), n * rows * columns);
    runs.push_back(n);
    std::vector<float> out;
    // Each window answers 20 frames of one class with its index divided by 10. `seen` carries the
    // index across runs, so the numbers are right only if the runs come one after another in
    // window order.
    for (std::size_t k = 0; k < n; ++k) out.insert(out.end(), 20, static_cast<float>(seen + k) / 10.0f);
    seen += n;
    return out;
  };
  Result<FrameGrid> grid = FrameGrid::with_frame_count(30, 1, 10.0f);
  ASSERT_TRUE(infer_batches(&runner, batch, 4, 20, 1, *grid, 10.0f));
  EXPECT_EQ(runs, (std::vector<std::size_t>{4, 4, 1}));
  const FrameMap map = std::move(*grid).finish();
  // The lead window (-1.0 s, frame -10) covers frames 0..9, the window at 0.25 s lands on frame 2
  // and the one at 0.35 s on frame 4 (3.5 rounds to even).
  EXPECT_FLOAT_EQ(map[0], (0.0f + 0.1f) / 2);
  // This is where the rounding shows: 2.5 goes to 2, so three windows meet here and the mean is
  // 0.1. Rounded up to 3, the third window would miss this frame and the mean would be 0.05.
  EXPECT_FLOAT_EQ(map[2], (0.0f + 0.1f + 0.2f) / 3);
  EXPECT_FLOAT_EQ(map[4], (0.0f + 0.1f + 0.2f + 0.3f) / 4);

  const EnsembleBatchRunner one_short = [](std::span<const float>, std::size_t n, std::size_t,
                                           std::size_t) -> Result<std::vector<float>> {
    // Three windows of 10 frames and 5 classes need 150 values, so this returns 149. The batch
    // size of 200 below is larger than the window count, which puts all three in one run.
    return std::vector<float>(n * 10 * 5 - 1, 0.0f);
  };
  SpectrogramWindowBatch three{LargeBuffer<float>(3 * 2, 0.0f), {0.0f, 1.0f, 2.0f}, 1, 2};
  Result<FrameGrid> five = FrameGrid::with_frame_count(30, 5, 10.0f);
  Result<void> mismatch = infer_batches(&one_short, three, 200, 10, 5, *five, 10.0f);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "Model 'audio frame ensemble member' output shape 149 values does not match expected postprocessing "
            "method '[batch=3, frames=10, classes=5]'.");
  Result<void> no_session = infer_batches(nullptr, three, 200, 10, 5, *five, 10.0f);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().message(),
            "Invalid audio frame ensemble manifest: auxiliary inference requested without an auxiliary session");
  // A missing runner matters only when there is something to run. With no windows the same call
  // succeeds, so an ensemble without an auxiliary model needs no special case.
  EXPECT_TRUE(infer_batches(nullptr, SpectrogramWindowBatch{{}, {}, 1, 2}, 200, 10, 5, *five, 10.0f));
}

// A member that answers each window with samples of its own values, so that a window cut from
// the wrong columns shows; `fail_at` fails that call (counted from 1) of the member.
struct SampledMembers {
  SampledMembers(std::size_t member, std::size_t at) : fail_member(member), fail_at(at) {}

  // SIZE_MAX matches no member, and a `fail_at` of 0 matches no call because counts start at 1.
  // Either one turns the failure off.
  std::size_t fail_member;
  std::size_t fail_at;
  // Sized up front so that threads never grow it while others count. Member indexes must stay
  // below 8.
  std::vector<std::size_t> calls = std::vector<std::size_t>(8, 0);
  // Guards `calls`, as members may run on several threads. It also makes the struct impossible to
  // copy, so it has to be passed on by reference.
  std::mutex lock;

  Result<std::vector<float>> operator()(std::size_t index, std::span<const float> values, std::size_t n,
                                        std::size_t rows, std::size_t columns) {
    {
      // The lock covers counting alone and is released before the sampling, so members can still
      // overlap. The increment stands first in the condition so that each call is counted,
      // whichever member it belongs to.
      std::lock_guard held(lock);
      if (++calls[index] == fail_at && index == fail_member) return Error::of(ErrorKind::Other, "member failed");
    }
    // Thirty values a window must equal frames times classes, 10 by 3, or infer_batches rejects
    // the output. The step of 53 spreads the samples over the window, so a wrong row or column
    // changes them. Member 1 reads positions 7, 60, 113 and so on, wrapped at the window size, and
    // adds 0.01, so swapped members show too.
    const std::size_t per_window = rows * columns;
    std::vector<float> out;
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t v = 0; v < 30; ++v)
        out.push_back(values[k * per_window + (v * 53 + index * 7) % per_window] + 0.01f * static_cast<float>(index));
    return out;
  }
};

// Each member's windows cut from the whole spectrogram, run in batches one member after another.
Result<std::vector<AudioSegment>> one_after_another(const AudioEnsembleManifest& manifest,
                                                    const AudioEnsembleAssets& assets, const AudioInput& input,
                                                    SampledMembers& runner) {
  // This is the plain serial reference for the threaded run: one spectrogram for all members, then
  // each member's windows cut in one go.
  ZEMBREL_ASSIGN(CachedSpectrogram primary, assets.frontend.prepare(input));
  std::vector<FrameMap> maps;
  std::optional<Error> failure;
  for (std::size_t i = 0; i < manifest.members.size(); ++i) {
    const AudioEnsembleMember& member = manifest.members[i];
    ZEMBREL_ASSIGN(std::vector<float> starts,
                   member_start_times(member.lead_window, primary.duration_s, member.offset_s,
                                      assets.frontend.config().window_duration_s));
    ZEMBREL_ASSIGN(SpectrogramWindowBatch windows, assets.frontend.extract_windows(primary, starts));
    // Such a member adds no map at all. An empty grid in the list would count in the mean and pull
    // the values down.
    if (windows.window_count() == 0) continue;
    // Each member fills its own grid, so overlapping windows are averaged within the member first
    // and the members then weigh the same, however many windows each has.
    ZEMBREL_ASSIGN(FrameGrid grid, FrameGrid::new_from_samples(primary.n_samples, primary.sample_rate,
                                                               manifest.class_count, manifest.frame_rate_hz));
    const EnsembleBatchRunner batch = [&](std::span<const float> values, std::size_t n, std::size_t rows,
                                          std::size_t columns) { return runner(i, values, n, rows, columns); };
    // Every member runs; the first failure in member order is the call's.
    Result<void> ran = infer_batches(&batch, windows, manifest.inference_batch_size, manifest.frames_per_window,
                                     manifest.class_count, grid, manifest.frame_rate_hz);
    // The loop goes on after a failure so that the later members' calls are counted as well, which
    // the comparison of call counts relies on.
    if (!ran && !failure) failure.emplace(std::move(ran).error());
    maps.push_back(std::move(grid).finish());
  }
  if (failure) return std::move(*failure);
  // Built just for its frame count, so the mean uses the same rounding of samples to frames as the
  // member grids.
  ZEMBREL_ASSIGN(FrameGrid frames, FrameGrid::new_from_samples(primary.n_samples, primary.sample_rate,
                                                               manifest.class_count, manifest.frame_rate_hz));
  ZEMBREL_ASSIGN(FrameMap map, mean_member_grids(maps, frames.n_frames(), manifest.class_count));
  return frame_map_to_segments(map, manifest.class_count, assets.labels, MultiLabelActivation::None,
                               manifest.max_classes, manifest.frame_rate_hz, 0.0f);
}

// 100 s in chunks of 2 s, 25 batches of 4 windows a member, each batch cut when it runs.
TEST(EnsembleBatches, WindowsCutBatchByBatchGiveTheBitsOfEveryWindowCutAtOnce) {
  const std::filesystem::path manifest_path = ensembles() / "birds" / "ensemble.toml";
  Result<AudioEnsembleManifest> loaded = load_audio_ensemble_manifest(manifest_path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const AudioInput input = swelling_tone(100.0f);
  // Each case sets the second member's offset and, where wanted, one failing batch. 25 is a
  // member's last batch, the edge at which nothing of its own is left to run.
  struct Case {
    std::string name;
    float second_offset_s;
    std::size_t fail_member;
    std::size_t fail_at;
  } cases[] = {
      {"every batch", 0.0f, SIZE_MAX, 0},
      {"the second member fails at its 7th batch", 0.25f, 1, 7},
      {"the first fails at its last", 0.0f, 0, 25},
      {"the second has no windows", 500.0f, SIZE_MAX, 0},
  };
  // The results must not depend on how the work is spread, so the spectrogram and the members get
  // their thread counts separately, including more threads than there are members.
  const struct {
    std::uint32_t spectrogram_threads;
    std::uint32_t member_threads;
  } spreads[] = {{0, 0}, {1, 1}, {7, 0}, {7, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since the offset is changed next and must not carry over. The
    // assets are then loaded from the changed copy so that the two agree.
    AudioEnsembleManifest manifest = *loaded;
    manifest.members[1].offset_s = c.second_offset_s;
    Result<AudioEnsembleAssets> assets = AudioEnsembleAssets::load(manifest_path, manifest);
    ASSERT_TRUE(assets) << assets.error().message();
    SampledMembers alone(c.fail_member, c.fail_at);
    testing::clear_captured_events();
    const Result<std::vector<AudioSegment>> expected = one_after_another(manifest, *assets, input, alone);
    // The reference must fail in exactly the cases that ask for it. Otherwise the threaded run
    // would be compared with the wrong kind of outcome.
    ASSERT_EQ(static_cast<bool>(expected), c.fail_at == 0);
    for (const auto& spread : spreads) {
      // Gives each spread its own number in a failure message: 0, 11, 70 and 73.
      SCOPED_TRACE(spread.spectrogram_threads * 10 + spread.member_threads);
      // Counters start from zero for each spread. The object is declared before `sessions`, whose
      // callback refers to it and must not outlive it.
      SampledMembers members(c.fail_member, c.fail_at);
      EnsembleSessions sessions;
      sessions.member = [&members](std::size_t i, std::span<const float> values, std::size_t n, std::size_t rows,
                                   std::size_t columns) { return members(i, values, n, rows, columns); };
      sessions.parallel = parallel_for(spread.spectrogram_threads);
      sessions.members = parallel_for(spread.member_threads);
      // Clears what the previous spread logged, so that the count at the end belongs to this run.
      testing::clear_captured_events();
      Result<AudioDetectResult> result = detect_audio_ensemble(manifest, *assets, input, 0.0f, sessions);
      // Checked before the failing cases branch off: a failure in one member must not cut short
      // the batches of any member, or the counts would depend on thread timing.
      EXPECT_EQ(members.calls, alone.calls);
      if (!expected) {
        ASSERT_FALSE(result);
        // The reference keeps the first failure in member order, and the threaded run has to
        // report the same one, whichever thread finished first.
        EXPECT_EQ(result.error().message(), expected.error().message());
        continue;
      }
      ASSERT_TRUE(result) << result.error().message();
      ASSERT_EQ(result->segments.size(), 1000u);
      // Equality without tolerance. Cutting windows batch by batch may change when the work is
      // done, but not the order in which values are added up, as that could alter the last bits.
      EXPECT_TRUE(result->segments == *expected);
      // An offset of 500 s lies beyond the 100 s recording, so that case logs the one warning for
      // the member left out, and the others log nothing.
      EXPECT_EQ(testing::captured_events("zembrel_engine_core::audio_ensemble").size(),
                c.second_offset_s > 100.0f ? 1u : 0u);
    }
  }
}

}  // namespace
}  // namespace zembrel
