/*
 * Checks hash_file against known SHA-256 digests and against the in-memory sha256_hex, and checks
 * that unreadable paths give Io errors.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "zembrel/core/hash.h"

namespace zembrel {
namespace {

std::filesystem::path temp_file(const char* name, std::string_view bytes) {
  auto path = testing::test_dir("hash") / name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anyone hashes it.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(HashFile, KnownDigests) {
  auto empty = temp_file("zembrel_hash_empty", "");
  auto abc = temp_file("zembrel_hash_abc", "abc");
  EXPECT_EQ(*hash_file(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*hash_file(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read chunk.
  std::string big(200000, 'z');
  auto big_path = temp_file("zembrel_hash_big", big);
  // Hashing the same bytes in one call gives the reference, so an error at a chunk boundary would
  // show up as a different digest.
  EXPECT_EQ(*hash_file(big_path),
            sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())));
}

TEST(HashFile, DirectoriesAndMissingFilesAreIoErrors) {
  for (auto path : {std::filesystem::temp_directory_path(), std::filesystem::path("/no/such/file")}) {
    SCOPED_TRACE(path.string());
    auto digest = hash_file(path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(digest.error().message().starts_with("IO error: "));
  }
}

}  // namespace
}  // namespace zembrel
