#include "zembrel/cpu/audio_ensemble.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "../engine-types/ensemble_manifest_fixture.h"
#include "zembrel/core/hash.h"

namespace zembrel {
namespace {

std::filesystem::path models_root() {
  const char* dir = std::getenv("ZEMBREL_TEST_MODELS");
  return std::filesystem::path(dir ? dir : "models");
}

std::filesystem::path ensembles() { return models_root() / "ensembles"; }

std::unique_ptr<Engine> make_engine(const std::filesystem::path& model_dir) {
  auto engine = Engine::create(EngineConfig::make(Device::cpu(), model_dir, 2, 1));
  EXPECT_TRUE(engine) << engine.error().message();
  return engine ? std::move(*engine) : nullptr;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sha_of_text(const std::string& text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void replace_in_file(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  std::string text = read_text(path);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  testing::write_file(path, text);
}

// A writable model directory holding a copy of the test ensemble `name` as `id`.
std::filesystem::path copy_of(const std::string& name, const std::string& id = "copy") {
  const std::filesystem::path root = testing::fresh_test_dir();
  std::filesystem::copy(ensembles() / name, root / id, std::filesystem::copy_options::recursive);
  return root;
}

TEST(EnsembleRegistry, AnEnsembleLoadsOnceUnderTheRequestedIdentifier) {
  auto engine = make_engine(ensembles());
  for (const char* id : {"birds", "renamed_dir"}) {
    SCOPED_TRACE(id);
    Result<AudioModelHandle> first = engine->get_or_load_audio_model(id);
    ASSERT_TRUE(first) << first.error().message();
    const AudioEnsembleHandle* handle = first->ensemble();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->id(), id);
    EXPECT_EQ(handle->runtime().members.size(), 2u);
    EXPECT_EQ(handle->runtime().assets.labels, (std::vector<std::string>{"owl", "wren", "frog"}));
    Result<AudioModelHandle> second = engine->get_or_load_audio_model(id);
    ASSERT_TRUE(second && second->ensemble());
    EXPECT_EQ(&second->ensemble()->runtime(), &handle->runtime()) << "the second request must not load again";
    EXPECT_TRUE(handle->check_live()) << "a handle stays valid while its entry stands";
  }
  // Keyed by the directory it came from, not by the identifier written inside.
  EXPECT_FALSE(engine->get_audio_ensemble_handle("other_id"));
  Result<AudioModelHandle> with_aux = engine->get_or_load_audio_model("with_aux");
  ASSERT_TRUE(with_aux) << with_aux.error().message();
  const AudioEnsembleRuntime& runtime = with_aux->ensemble()->runtime();
  ASSERT_TRUE(runtime.auxiliary && runtime.assets.auxiliary);
  EXPECT_EQ(runtime.assets.auxiliary->merge_pairs, (std::vector<MergePair>{{0, 2}, {1, 0}}));
}

TEST(EnsembleRegistry, LoadFailuresNameTheirCauseAndRegisterNothing) {
  const std::string dir = ensembles().string();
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
  auto engine = make_engine(ensembles());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Result<AudioModelHandle> handle = engine->get_or_load_audio_model(c.id);
    EXPECT_EQ(handle ? std::string("loaded") : handle.error().message(), c.message);
    if (!handle) {
      EXPECT_FALSE(engine->get_audio_ensemble_handle(c.id));
    }
  }
}

TEST(EnsembleRegistry, ModelFilesAreMeasuredBeforeHashingAndDigestsComparedExactly) {
  const std::filesystem::path root = copy_of("birds");
  const std::filesystem::path model = root / "copy" / "m1.onnx";
  const std::string bytes = read_text(model);
  const std::string digest = sha_of_text(bytes);
  auto engine = make_engine(root);

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  replace_in_file(root / "copy" / "ensemble.toml", digest, upper);
  Result<AudioModelHandle> mismatch = engine->get_or_load_audio_model("copy");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "Model hash mismatch for 'm1': expected " + upper + ", actual " + digest);

  // One byte over: the sizes disagree, whatever the digest.
  testing::write_file(model, bytes + "x");
  Result<AudioModelHandle> longer = engine->get_or_load_audio_model("copy");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "Invalid audio frame ensemble manifest: member 'm1' size mismatch: expected " +
                                          std::to_string(bytes.size()) + ", actual " +
                                          std::to_string(bytes.size() + 1));

  std::filesystem::remove(model);
  ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
  auto fifo = std::async(std::launch::async, [&] { return engine->get_or_load_audio_model("copy"); });
  const std::future_status status = fifo.wait_for(std::chrono::seconds(10));
  if (status != std::future_status::ready) ::close(::open(model.c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_EQ(status, std::future_status::ready) << "a FIFO member blocked the load";
  Result<AudioModelHandle> refused = fifo.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "IO error: audio ensemble model 'm1' '" + model.string() + "': not a regular file");
}

TEST(EnsembleRegistry, LabelsFilesFollowTheLineRules) {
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
    replace_in_file(root / "copy" / "ensemble.toml", sha_of_text(read_text(labels)), sha_of_text(c.text));
    testing::write_file(labels, c.text);
    auto engine = make_engine(root);
    Result<AudioModelHandle> handle = engine->get_or_load_audio_model("copy");
    std::string outcome;
    if (handle) {
      for (const std::string& label : handle->ensemble()->runtime().assets.labels) outcome += label + "|";
      outcome.pop_back();
    } else {
      outcome = handle.error().message();
    }
    EXPECT_EQ(outcome, c.outcome);
  }

  const std::filesystem::path root = copy_of("birds");
  testing::write_file(root / "copy" / "labels.txt", "owl\nwren\ntoad\n");
  auto engine = make_engine(root);
  Result<AudioModelHandle> changed = engine->get_or_load_audio_model("copy");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), ErrorKind::HashMismatch);
  EXPECT_TRUE(changed.error().message().starts_with("Model hash mismatch for 'audio ensemble labels 'labels.txt'':"));
}

TEST(EnsembleRegistry, LoadedEntriesAnswerWithoutLookingAtTheDirectoryAgain) {
  const std::filesystem::path root = copy_of("birds", "swap");
  std::filesystem::copy(models_root() / "engine" / "detector", root / "detector",
                        std::filesystem::copy_options::recursive);
  auto engine = make_engine(root);
  ASSERT_TRUE(engine->get_or_load_audio_model("swap"));
  testing::write_file(root / "swap" / "manifest.toml", read_text(root / "detector" / "manifest.toml"));
  Result<AudioModelHandle> still = engine->get_or_load_audio_model("swap");
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_NE(still->ensemble(), nullptr);

  // A standard model under an identifier that now names an ensemble directory.
  ASSERT_TRUE(engine->get_or_load_model("detector"));
  for (const char* file : {"ensemble.toml", "labels.txt", "window.f32", "filterbank.f32", "m1.onnx", "m2.onnx"})
    std::filesystem::copy_file(root / "swap" / file, root / "detector" / file);
  std::filesystem::remove(root / "detector" / "manifest.toml");
  Result<AudioModelHandle> single = engine->get_or_load_audio_model("detector");
  ASSERT_TRUE(single);
  EXPECT_NE(single->single(), nullptr);
  Result<AudioEnsembleHandle> refused = engine->get_or_load_audio_ensemble("detector");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid audio frame ensemble manifest: audio ensemble id 'detector' is "
                                       "already loaded as a standard model");
}

TEST(EnsembleRegistry, DroppingTheEngineUnloadsEveryEnsemble) {
  auto engine = make_engine(ensembles());
  Result<AudioModelHandle> handle = engine->get_or_load_audio_model("birds");
  ASSERT_TRUE(handle);
  const AudioEnsembleHandle ensemble = *handle->ensemble();
  ASSERT_TRUE(ensemble.check_live());
  engine.reset();
  Result<void> live = ensemble.check_live();
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().kind(), ErrorKind::ModelUnloaded);
}

TEST(EnsembleTensors, ShapeMessagesNameEveryElementTypeAndFallBackForUnknownOnes) {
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

}  // namespace
}  // namespace zembrel
