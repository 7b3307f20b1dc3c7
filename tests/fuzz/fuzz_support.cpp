/*
 * Gives the fuzz targets their input as a file or a stdio stream, and aborts the process when two
 * decodings of it differ.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zembrel::fuzz {

void disagree(std::string_view what) {
  // A string_view need not end in a null character, so the length is passed along.
  std::fprintf(stderr, "decoding paths disagree: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void expect_same_image(const Result<RgbImage>& a, const Result<RgbImage>& b, std::string_view what) {
  if (a.ok() != b.ok()) disagree(std::string(what) + ": success");
  // Both outcomes are equal by now, so testing a covers b too. Two failures match whatever their
  // errors say.
  if (a.ok() && (a->width != b->width || a->height != b->height || a->pixels != b->pixels))
    disagree(std::string(what) + ": pixels");
}

std::filesystem::path write_input(std::string_view name, std::span<const std::uint8_t> bytes) {
  // Set up once, by the first call; later inputs of the same name overwrite one file.
  static const std::filesystem::path directory = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto dir = base / ("zembrel_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  const auto path = directory / name;
  // Truncation removes the tail of a longer earlier input. The temporary stream closes at the end
  // of this statement, before the path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

Result<RgbImage> decode_stream(std::span<const std::uint8_t> bytes, Result<RgbImage> (*decode)(std::FILE*)) {
  // fmemopen refuses a zero-length buffer; an empty temporary file reads as end of file at once.
  std::FILE* stream = bytes.empty() ? std::tmpfile() : ::fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb");
  if (stream == nullptr) {
    std::perror("no stream over the input");
    std::abort();
  }
  Result<RgbImage> image = decode(stream);
  std::fclose(stream);
  return image;
}

}  // namespace zembrel::fuzz
