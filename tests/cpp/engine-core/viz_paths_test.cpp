/*
 * Checks the steps that turn input image paths into places for the drawn pictures: the shared
 * parent is found, a path is made relative to it, and the rest is split into directories and a
 * stem. Claims then report when two inputs want the same file. The path steps are tested from
 * tables, while the claims test shares one object, so its calls depend on their order.
 */
#include "zembrel/core/viz_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrel::viz {
namespace {

// Whole components are compared, so "/a/bc" and "/a/b" share "/a". The last component counts as
// the file and is left out, even for a single path.
TEST(LongestCommonPrefix, IsTheDeepestSharedParentComparedByComponents) {
  struct Case {
    std::vector<std::string> paths;
    const char* prefix;
  } cases[] = {
      {{}, ""},
      {{"/data/cams/a/img1.JPG", "/data/cams/b/img2.png"}, "/data/cams"},
      {{"/data/cams/a/img1.jpg"}, "/data/cams/a"},
      {{"x.png", "sub/y.png"}, ""},
      {{"/a/bc/x.jpg", "/a/b/y.jpg"}, "/a"},
      {{"/a/b/x.jpg", "/a/b/c/d/y.jpg", "/a/b/z.jpg"}, "/a/b"},
      {{"/x.jpg", "/b/y.jpg"}, "/"},
      {{"/a/x.jpg", "a/y.jpg"}, ""},
      {{"/", "/a/x.jpg"}, ""},
      {{""}, ""},
      {{"a//b/./x.jpg", "a/b/y.jpg/"}, "a/b"},
      {{"./a/x.jpg", "./a/y.jpg"}, "./a"},
      {{"cams/a/../../x.png"}, "cams/a/../.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(longest_common_prefix(c.paths), c.prefix);
  }
}

// What remains after the prefix may still climb: "cams/a/../../x.png" under "cams" leaves
// "a/../../x.png", so just the file name is kept.
TEST(VisualizationRelativePath, NeverLeavesTheOutputDirectory) {
  struct Case {
    const char* path;
    const char* prefix;
    const char* relative;
  } cases[] = {
      {"/data/cams/a/img1.JPG", "/data/cams", "a/img1.JPG"},
      {"/data/cams/a/img1.jpg", "/data/cams/a", "img1.jpg"},
      {"sub/y.png", "", "sub/y.png"},
      {"/abs/y.png", "", "y.png"},
      {"/elsewhere/y.png", "/data", "y.png"},
      {"cams/a/../../x.png", "cams", "x.png"},
      {"cams/a/../../x.png", "cams/a/../..", "x.png"},
      {"../x.png", "", "x.png"},
      {"cams/..", "", ""},
      {"/data/cams", "/data/cams", ""},
      {"./a/x.jpg", "./a", "x.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(visualization_relative_path(c.path, c.prefix), c.relative);
  }
}

// Just the last extension goes, and a leading dot starts none.
TEST(OutputLocation, SplitsPlainDirectoriesAndTheStem) {
  struct Case {
    const char* relative;
    std::vector<std::string> dirs;
    const char* stem;
  } cases[] = {
      {"a/b/img1.JPG", {"a", "b"}, "img1"},
      {"x.tar.gz", {}, "x.tar"},
      {".hidden", {}, ".hidden"},
      {"noext", {}, "noext"},
      {"trailing.", {}, "trailing"},
      {"./a/x.jpg", {"a"}, "x"},
      {"", {}, ""},
      {"..", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const OutputLocation location = output_location(c.relative);
    EXPECT_EQ(location.dirs, c.dirs);
    EXPECT_EQ(location.stem, c.stem);
  }
}

TEST(OutputClaims, NameTheFirstInputOfAFileOnlyToLaterOnes) {
  OutputClaims claims;
  EXPECT_EQ(claims.claim({"a"}, "x_viz.jpg", "a/x.jpg"), std::nullopt);
  EXPECT_EQ(claims.claim({"a"}, "x_viz.png", "a/x.png"), std::nullopt);
  EXPECT_EQ(claims.claim({}, "x_viz.jpg", "x.jpg"), std::nullopt);
  // The refused claim must not replace the owner, hence the same answer below.
  EXPECT_EQ(claims.claim({"a"}, "x_viz.jpg", "a/x.jpeg"), "a/x.jpg");
  EXPECT_EQ(claims.claim({"a"}, "x_viz.jpg", "a/x.JPG"), "a/x.jpg");
}

}  // namespace
}  // namespace zembrel::viz
