/*
 * Exercises the engine's model registry: loading by identifier, the output-shape checks made at
 * load time, sharing between callers, and what handles do once the engine is gone. Most tests are
 * tables of model directories paired with the exact error expected, so a change to a message must
 * be made here too. get_or_load_model() loads on demand, while get_model_handle() only finds what
 * is already registered, and the tests use the second to see what the first left behind. Only one
 * engine may exist in the process, so each test must release its own before the next begins.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/test_models.h"
#include "zembrel/cpu/engine.h"

namespace zembrel {
namespace {

// Shapes are checked while loading, before any inference. Dynamic dimensions pass where the
// decoder can do without them, but an embedding model needs its size from either the graph or the
// manifest: dynamic with a manifest dim loads, and dynamic without one is refused with a hint on
// how to set it. For a wrong element type, the type description takes the place of the shape in
// the message.
TEST(OutputShapes, EachDecoderAcceptsAndRefusesItsShapes) {
  const struct {
    const char* id;
    const char* error;  // empty: loads
  } cases[] = {
      {"yolo_ok", ""},
      {"yolo_dynamic", ""},
      {"yolo_rank_two", ""},
      {"yolo_batch_two",
       "Model 'yolo_batch_two' output shape [2, 300, 6] does not match expected postprocessing method 'yolo_e2e'."},
      {"yolo_width_seven",
       "Model 'yolo_width_seven' output shape [1, 300, 7] does not match expected postprocessing method 'yolo_e2e'."},
      {"kolvane_ok", ""},
      {"kolvane_narrow",
       "Model 'kolvane_narrow' output shape [1, 100, 5] does not match expected postprocessing method "
       "'kolvane_v5a'."},
      {"heatmap_ok", ""},
      {"heatmap_rank_two",
       "Model 'heatmap_rank_two' output shape [4, 4] does not match expected postprocessing method 'heatmap_peaks'."},
      {"softmax_rank_one", ""},
      {"softmax_rank_three",
       "Model 'softmax_rank_three' output shape [1, 2, 3] does not match expected postprocessing method 'softmax'."},
      {"embed_ok", ""},
      {"embed_dynamic_with_dim", ""},
      {"embed_dim_mismatch",
       "Model 'embed_dim_mismatch' output shape [1, 512] (static embedding dim 512 != manifest dim 768) does not "
       "match expected postprocessing method 'embedding'."},
      {"embed_dynamic_no_dim", "Invalid manifest: dynamic embedding dim; set [embedding] dim = <N>"},
      {"embed_int64",
       "Model 'embed_int64' output shape non-float embedding output dtype Tensor { ty: Int64, dimensions: [1, 8] } "
       "does not match expected postprocessing method 'embedding'."},
  };
  auto engine = testing::make_test_engine(testing::test_models() / "shapes");
  ASSERT_NE(engine, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto handle = engine->get_or_load_model(c.id);
    // An empty string has the terminator as its first character, which marks the cases that must
    // load.
    if (*c.error == '\0') {
      EXPECT_TRUE(handle) << handle.error().message();
    } else {
      ASSERT_FALSE(handle);
      EXPECT_EQ(handle.error().message(), c.error);
      EXPECT_FALSE(engine->get_model_handle(c.id)) << "a failed load registers nothing";
    }
  }
}

// The expected digest appears in upper case in the message, so it is not folded to lower case for
// display. Only the start of the message is compared, which leaves the rest of the digests open.
TEST(ModelLoading, EncoderDigestsAreComparedExactly) {
  auto engine = testing::make_test_engine(testing::test_models() / "shapes");
  auto handle = engine->get_or_load_model("embed_upper_case_sha");
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind(), ErrorKind::HashMismatch);
  EXPECT_TRUE(handle.error().message().starts_with("Model hash mismatch for 'embed_upper_case_sha': expected AAAA"));
}

// The directory is called renamed_dir while its manifest says other_id. The registry uses the name
// that was asked for, so looking up the manifest's own id finds nothing even though that model is
// loaded.
TEST(ModelLoading, HandlesAreKeyedByTheRequestedIdentifier) {
  auto engine = testing::make_test_engine(testing::test_models() / "engine");
  auto first = engine->get_or_load_model("renamed_dir");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->model_id(), "renamed_dir");
  EXPECT_EQ(first->manifest().id, "other_id");
  auto again = engine->get_model_handle("renamed_dir");
  ASSERT_TRUE(again);
  // Comparing addresses rather than contents is what proves sharing, since a second load would
  // give an equal manifest at another address.
  EXPECT_EQ(&again->manifest(), &first->manifest()) << "shared, not loaded twice";
  EXPECT_FALSE(engine->get_model_handle("other_id"));
  EXPECT_EQ(first->model_type(), ModelType::Detector);
}

// The identifiers show the order of the path checks. "/abs" is reported as absolute and
// "../engine" as parent traversal, though both also contain a separator, so the separator check
// comes last. Backslashes are treated like forward slashes.
TEST(ModelLoading, RefusalsCarryTheirKinds) {
  auto engine = testing::make_test_engine(testing::test_models() / "engine");
  const struct {
    const char* id;
    ErrorKind kind;
    // Null where only the kind of error is checked.
    const char* message;
  } cases[] = {
      {"tflite", ErrorKind::UnsupportedModelFormat, "Unsupported model format 'tflite' for this engine flavor."},
      {"../engine", ErrorKind::PathTraversal,
       "Path traversal or absolute path rejected: model_id: parent directory traversal not allowed: '../engine'"},
      {"/abs", ErrorKind::PathTraversal,
       "Path traversal or absolute path rejected: model_id: absolute path not allowed: '/abs'"},
      {"\\abs", ErrorKind::PathTraversal,
       "Path traversal or absolute path rejected: model_id: absolute path not allowed: '\\abs'"},
      {"a/b", ErrorKind::PathTraversal,
       "Path traversal or absolute path rejected: model_id: path separators not allowed: 'a/b'"},
      {"a\\b", ErrorKind::PathTraversal,
       "Path traversal or absolute path rejected: model_id: path separators not allowed: 'a\\b'"},
      {"missing", ErrorKind::ManifestNotFound, nullptr},
      {"no_labels_classifier", ErrorKind::InvalidManifest, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto handle = engine->get_or_load_model(c.id);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind(), c.kind) << handle.error().message();
    if (c.message) {
      EXPECT_EQ(handle.error().message(), c.message);
    }
  }
  // The explicit length of 10 keeps the embedded NUL: eight letters, the NUL and the x. Without it
  // the string would end at the NUL and become "detector", which is a valid model.
  auto nul = engine->get_or_load_model(std::string("detector\0x", 10));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), ErrorKind::PathTraversal);
}

TEST(ModelLoading, ConcurrentRequestsLoadOnce) {
  auto engine = testing::make_test_engine(testing::test_models() / "engine");
  std::vector<std::optional<Result<ModelHandle>>> results(4);
  std::vector<std::thread> threads;
  // Each thread fills its own preallocated slot, and the joins below finish before any slot is
  // read, so the results need no lock.
  for (auto& slot : results) threads.emplace_back([&] { slot = engine->get_or_load_model("detector"); });
  for (auto& t : threads) t.join();
  const ModelManifest* shared = nullptr;
  for (auto& r : results) {
    // The first test is that the thread stored a result at all, the second that the load
    // succeeded.
    ASSERT_TRUE(r && *r);
    if (!shared) shared = &(*r)->manifest();
    EXPECT_EQ(&(*r)->manifest(), shared);
  }
}

TEST(EngineLifetime, HandlesOutlivingTheEngineReportUnloaded) {
  auto engine = testing::make_test_engine(testing::test_models() / "engine");
  auto handle = engine->get_or_load_model("classifier");
  ASSERT_TRUE(handle) << handle.error().message();
  // The pinned session is a temporary that is gone by the end of this statement, so no pin is
  // still held when the engine is destroyed below.
  ASSERT_TRUE(handle->pin_session());
  EXPECT_EQ(handle->labels(), (Labels{"cat", "dog"}));
  engine.reset();
  EXPECT_FALSE(engine_exists());
  auto pinned = handle->pin_session();
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().message(), "Model has been unloaded");

  // A second engine in the same process works.
  auto second = testing::make_test_engine(testing::test_models() / "engine");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->get_or_load_model("classifier"));
}

TEST(EngineLifetime, OnlyOneEngineAtATime) {
  auto first = testing::make_test_engine(testing::test_models() / "engine");
  // Calls create() directly so that the error's kind can be read. The first engine stays in scope
  // throughout, which is what causes the refusal.
  auto second = Engine::create(EngineConfig::make(Device::cpu(), testing::test_models(), 4, 1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::EngineAlreadyCreated);
  EXPECT_TRUE(first->get_or_load_model("detector")) << "the first engine keeps working";
}

// Warm-up is refused alike for a model that is loaded and one that is only on disk. The identifier
// is checked and the manifest looked up before that refusal, so an unknown id gives a not-found
// error with the manifest's path, and a traversing id gives a path error.
TEST(TrtWarmup, RefusedForKnownModelsAndUnknownOnesAreNotFound) {
  auto engine = testing::make_test_engine(testing::test_models() / "engine");
  ASSERT_TRUE(engine->get_or_load_model("detector"));
  for (const char* id : {"detector", "classifier"}) {
    SCOPED_TRACE(id);
    auto refused = engine->trt_warmup(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "TensorRT warm-up is unavailable in the CPU build");
    ASSERT_TRUE(refused.error().rejection());
    EXPECT_EQ(refused.error().rejection()->code(), "cpu_build");
  }
  auto unknown = engine->trt_warmup("nothing_here");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "Model manifest not found: " + (testing::test_models() / "engine" / "nothing_here" / "manifest.toml").string());
  EXPECT_EQ(engine->trt_warmup("../x").error().kind(), ErrorKind::PathTraversal);
}

}  // namespace
}  // namespace zembrel
