/*
 * Checks the file writing on a real temporary directory, with links, permissions and a size limit
 * from the operating system. OutputDir writes below a root and must not be led out of it by links
 * or odd names, whereas replace_file takes one path and does follow a final link. Both replace a
 * target as a whole, so the tests read the old or new content back and list the directory to find
 * leftovers. Each test starts from its own fresh_dir.
 */
#include "zembrel/core/output_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zembrel {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
  // The process id keeps test processes running at the same time apart. Ids are reused, so
  // whatever an earlier run left under this name is removed first.
  const fs::path dir = fs::temp_directory_path() / ("zembrel_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Names in the directory, so that a leftover temporary file shows.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputDir, CreatesDirectoriesBelowItAndReplacesFiles) {
  const fs::path root = fresh_dir("output_dir_write");
  // Neither o nor deep exists yet, so create has to make the whole path.
  auto out = OutputDir::create((root / "o" / "deep").string());
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(out->create_dirs({"a", "b"}).ok());
  ASSERT_TRUE(out->write_file({"a", "b"}, "x_viz.png", bytes_of("first")).ok());
  ASSERT_TRUE(out->write_file({"a", "b"}, "x_viz.png", bytes_of("second")).ok());
  ASSERT_TRUE(out->write_file({}, "top.png", bytes_of("top")).ok());
  EXPECT_EQ(read_text(root / "o/deep/a/b/x_viz.png"), "second");
  EXPECT_EQ(read_text(root / "o/deep/top.png"), "top");
  EXPECT_EQ(listing(root / "o/deep/a/b"), std::vector<std::string>{"x_viz.png"});
}

TEST(OutputDir, FollowsNoLinkBelowItAndWritesNothingOutside) {
  const fs::path root = fresh_dir("output_dir_links");
  fs::create_directories(root / "outside");
  write_text(root / "outside/victim.png", "precious");
  auto out = OutputDir::create((root / "o").string());
  ASSERT_TRUE(out.ok());
  // The links are put in place after the root has been opened, so they have to be noticed at the
  // time of each write.
  fs::create_directory_symlink(root / "outside", root / "o/a");
  fs::create_symlink(root / "outside/victim.png", root / "o/victim.png");
  fs::create_hard_link(root / "outside/victim.png", root / "o/hard.png");

  auto through_dir = out->write_file({"a"}, "victim.png", bytes_of("x"));
  ASSERT_FALSE(through_dir.ok());
  EXPECT_FALSE(out->create_dirs({"a", "b"}).ok());
  // The link in the first component must stop the call before it creates b on the far side.
  EXPECT_FALSE(fs::exists(root / "outside/b"));

  // A link or a second hard link at the target is replaced, never written through.
  ASSERT_TRUE(out->write_file({}, "victim.png", bytes_of("new")).ok());
  // Writing in place would change the outside file through the shared inode. Putting a new file
  // under the name leaves that inode alone.
  ASSERT_TRUE(out->write_file({}, "hard.png", bytes_of("new")).ok());
  EXPECT_FALSE(fs::is_symlink(root / "o/victim.png"));
  EXPECT_EQ(read_text(root / "o/victim.png"), "new");
  EXPECT_EQ(read_text(root / "outside/victim.png"), "precious");
  EXPECT_EQ(listing(root / "outside"), std::vector<std::string>{"victim.png"});
}

TEST(OutputDir, RefusesNamesThatAreNotPlain) {
  const fs::path root = fresh_dir("output_dir_names");
  auto out = OutputDir::create((root / "o").string());
  ASSERT_TRUE(out.ok());
  for (const char* name : {"..", ".", "a/b", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(out->write_file({}, name, bytes_of("x")).ok());
    EXPECT_FALSE(out->create_dirs({name}).ok());
  }
  // The explicit length keeps the zero byte inside the string. A system call would stop at it and
  // use the shorter name "a".
  EXPECT_FALSE(out->write_file({}, std::string("a\0b", 3), bytes_of("x")).ok());
  EXPECT_FALSE(OutputDir::create((root / "p").string() + std::string("\0q", 2)).ok());
  write_text(root / "file", "x");
  auto not_a_dir = OutputDir::create((root / "file").string());
  ASSERT_FALSE(not_a_dir.ok());
  EXPECT_FALSE(not_a_dir.error().message().empty());
}

TEST(ReplaceFile, WritesThroughAFinalLinkAndKeepsThePermissions) {
  const fs::path root = fresh_dir("replace_file");
  write_text(root / "target.json", "old");
  ::chmod((root / "target.json").c_str(), 0640);
  // The link text is relative, so it resolves from the link's own directory and not from the
  // working directory.
  fs::create_symlink("target.json", root / "link.json");
  ASSERT_TRUE(replace_file((root / "link.json").string(), "new").ok());
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
  EXPECT_EQ(read_text(root / "target.json"), "new");
  // 0640 is read and write for the owner and read for the group. A replacement file has to be
  // given this mode, since it would not inherit it from the old one.
  EXPECT_EQ(fs::status(root / "target.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Empty text still creates the file.
  ASSERT_TRUE(replace_file((root / "fresh.csv").string(), "").ok());
  EXPECT_EQ(read_text(root / "fresh.csv"), "");
  EXPECT_EQ(listing(root), (std::vector<std::string>{"fresh.csv", "link.json", "target.json"}));
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoTemporaryBehind) {
  const fs::path root = fresh_dir("replace_file_failure");
  auto missing_dir = replace_file((root / "nowhere/out.json").string(), "x");
  ASSERT_FALSE(missing_dir.ok());
  // The message is the bare system text, without the path.
  EXPECT_EQ(missing_dir.error().message(), "No such file or directory");

  fs::create_directory(root / "a_directory");
  EXPECT_FALSE(replace_file((root / "a_directory").string(), "x").ok());

  // A write that runs out of room part-way: the file size limit stands in for a full disk.
  write_text(root / "out.json", "previous");
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // Only the soft limit drops, so it can be raised again afterwards. Of the 1000 bytes at most 16
  // fit, while "previous" was written before the limit applied.
  small.rlim_cur = 16;
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error instead, so
  // this must come before the limit is lowered.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto too_big = replace_file((root / "out.json").string(), std::string(1000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are restored before the assertions, because a failed ASSERT returns at once
  // and would leave both in force for later tests.
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), "File too large");
  EXPECT_EQ(read_text(root / "out.json"), "previous");
  EXPECT_EQ(listing(root), (std::vector<std::string>{"a_directory", "out.json"}));
  EXPECT_FALSE(replace_file(std::string("out\0.json", 9), "x").ok());
}

}  // namespace
}  // namespace zembrel
