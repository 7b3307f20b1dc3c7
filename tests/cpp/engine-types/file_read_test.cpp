/*
 * Checks which paths the bounded, text and chunked readers accept, and how they word a refusal.
 * Each test builds real file system entries in its own directory, calls the readers on them and
 * compares bytes or complete messages. The first test sends the same entries through three
 * readers, so that they cannot drift apart in what they refuse. The others cover the error kind
 * chosen by the caller, the size limit and the splitting into chunks.
 */
#include "zembrel/types/file_read.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "zembrel/types/text_file.h"

namespace zembrel {
namespace {

using testing::test_dir;

std::filesystem::path write_text(const std::filesystem::path& path, const std::string& text) {
  // The stream is a temporary that closes at the end of this statement, so the content is on file
  // before the path is handed to a reader. Binary mode keeps the bytes as given.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Keeps a bound Unix socket open for the test's duration.
struct BoundSocket {
  int fd = -1;
  explicit BoundSocket(const std::filesystem::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array holds leaves the last zero from the initialisation in
    // place, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  ~BoundSocket() { ::close(fd); }
};

TEST(InputFile, OnlyRegularFilesAreReadAndEveryRefusalNamesThePath) {
  auto dir = test_dir("file_read_refusals");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Links are followed, so the refusal has to name the type of the target. /dev/zero never ends,
  // which makes reading until end of file hopeless.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.png");
  std::filesystem::create_directory(dir / "folder");
  BoundSocket socket(dir / "sock");
  std::filesystem::create_symlink(write_text(dir / "real.txt", "abc"), dir / "link.txt");
  struct Case {
    const char* name;
    const char* reason;  // nullptr: read
  } cases[] = {
      // A named pipe without a writer would block the open, then the read, forever.
      {"pipe", "not a regular file (named pipe)"},
      {"zero.png", "not a regular file (character device)"},
      // The system refuses to open a socket by itself.
      {"sock", "No such device or address (os error 6)"},
      {"folder", "Is a directory (os error 21)"},
      {"missing", "No such file or directory (os error 2)"},
      // Links are followed: model directories share files that way.
      {"link.txt", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    auto bytes = read_file_bounded(path, 1024);
    auto text = read_utf8_file(path);
    if (c.reason == nullptr) {
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(bytes->size(), 3u);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, "abc");
      continue;
    }
    // Io is the default kind and supplies the "IO error: " prefix. The rest is the same for the
    // three readers.
    const std::string expected = "IO error: failed to read '" + path.string() + "': " + c.reason;
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), ErrorKind::Io);
    EXPECT_EQ(bytes.error().message(), expected);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), expected);
    auto chunks = read_file_chunks(path, 16, [](std::span<const std::uint8_t>) {});
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().message(), expected);
  }
}

TEST(InputFile, FailuresTakeTheCallersKind) {
  auto dir = test_dir("file_read_kinds");
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  // Other renders its argument alone, so the same refusal appears here without the "IO error: "
  // prefix.
  auto other = read_file_bounded(dir / "pipe.jpg", 16, ErrorKind::Other);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::Other);
  EXPECT_EQ(other.error().message(), "failed to read '" + (dir / "pipe.jpg").string() + "': not a regular file (named pipe)");
  auto decode = InputFile::open(dir / "pipe.jpg", ErrorKind::ImageDecode);
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error().kind(), ErrorKind::ImageDecode);
}

TEST(ReadFileBounded, TheLimitIsInclusiveAndNothingBeyondItIsRead) {
  auto dir = test_dir("file_read_limits");
  const auto path = write_text(dir / "ten", "0123456789");
  // Ten bytes pass a limit of 10 and fail a limit of 9. An empty file passes even a limit of 0, so
  // zero does not mean unlimited.
  auto exact = read_file_bounded(path, 10);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(std::string(exact->begin(), exact->end()), "0123456789");
  auto over = read_text_bounded(path, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "IO error: failed to read '" + path.string() + "': file is larger than the limit of 9 bytes");
  auto empty = read_file_bounded(write_text(dir / "empty", ""), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ReadFileChunks, StreamsTheWholeFileThroughOneBuffer) {
  auto dir = test_dir("file_read_chunks");
  // 65537 is 16 * 4096 + 1, so a single byte is left over after sixteen full chunks.
  std::string content(65537, '\0');
  // The pattern repeats every 251 bytes, which does not divide 4096. Full chunks therefore differ
  // from one another, and a swapped or repeated one changes the result.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const auto path = write_text(dir / "data", content);
  std::string streamed;
  std::size_t largest_chunk = 0;
  auto done = read_file_chunks(path, 4096, [&](std::span<const std::uint8_t> chunk) {
    largest_chunk = std::max(largest_chunk, chunk.size());
    streamed.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(streamed, content);
  EXPECT_LE(largest_chunk, 4096u);
}

}  // namespace
}  // namespace zembrel
