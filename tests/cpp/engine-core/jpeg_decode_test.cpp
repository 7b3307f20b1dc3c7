/*
 * Checks which kinds of JPEG damage make decoding fail and which are tolerated, with the same
 * verdict from memory and from a file. noise() supplies pixels, scans_of() finds where the scans
 * of an encoded file lie, and spliced() uses those offsets to cut, insert or repeat bytes. Each
 * altered file goes to expect_same_outcome_from_bytes_and_file, which wants either an error
 * fragment or the pixels of the undamaged file. The remaining tests cover an arithmetic-coded file
 * without its end and the limit on the number of scans.
 */
#include "zembrel/core/jpeg_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "zembrel/core/image_decode.h"

namespace zembrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::encode_jpeg;
using testing::JpegSpec;

// Noise keeps the entropy-coded data long enough to cut and corrupt in its middle.
RgbImage noise(std::uint32_t width, std::uint32_t height) {
  // The width is widened first so that the byte count is not computed in 32 bits.
  RgbImage image{width, height, LargeBuffer<std::uint8_t>(std::size_t{width} * height * 3)};
  std::uint32_t state = 12345;
  for (auto& v : image.pixels) {
    state = state * 1103515245u + 12345u;
    // Takes the top byte, as the low bits of such a generator repeat after a short period. The
    // fixed start gives the same image on every run.
    v = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

// Byte offsets into the file. The range from start up to end is a complete scan, header included,
// and can be copied or repeated as a unit.
struct Scan {
  std::size_t start;  // the SOS marker
  std::size_t data;   // first entropy-coded byte
  std::size_t end;    // the marker after the scan's data
};

// Every scan of a well-formed file, found by walking its markers.
std::vector<Scan> scans_of(const Bytes& jpeg) {
  std::vector<Scan> scans;
  // Skips the two-byte start marker, which has no length field.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xD9) {
    // The length is big-endian and counts its own two bytes but not the marker: 00 10 means 16, so
    // the next marker is 18 bytes on.
    const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    std::size_t next = at + 2 + length;
    if (jpeg[at + 1] == 0xDA) {
      // The length of an SOS segment covers its header alone, so the end of the data has to be
      // searched for. The mask 0xF8 folds the restart markers 0xD0 to 0xD7 into one comparison.
      Scan scan{at, next, next};
      // Data runs to the next marker that is neither a stuffed 0xFF nor a restart marker.
      while (scan.end + 1 < jpeg.size() &&
             !(jpeg[scan.end] == 0xFF && jpeg[scan.end + 1] != 0x00 && (jpeg[scan.end + 1] & 0xF8) != 0xD0))
        ++scan.end;
      scans.push_back(scan);
      // Continues behind the scan's data, where a progressive file may have more tables and scans.
      next = scan.end;
    }
    at = next;
  }
  return scans;
}

// Replaces the bytes from one offset up to the other. Equal offsets insert without removing
// anything, and an empty insert deletes. Both offsets must lie within the file.
Bytes spliced(const Bytes& bytes, std::size_t from, std::size_t to, const Bytes& insert) {
  Bytes out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(from));
  out.insert(out.end(), insert.begin(), insert.end());
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(to), bytes.end());
  return out;
}

// A null fragment means that decoding must succeed, and then expected must point to an image. With
// a fragment, expected is not read and may be null.
void expect_same_outcome_from_bytes_and_file(const Bytes& jpeg, const char* fragment, const RgbImage* expected) {
  // Gives each call its own file name within the run.
  static int counter = 0;
  const auto path = testing::write_file(testing::test_dir("jpeg_decode") / (std::to_string(counter++) + ".jpg"), jpeg);
  for (const Result<RgbImage>& result : {decode_jpeg(jpeg), decode_image_file(path)}) {
    if (fragment == nullptr) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->pixels, expected->pixels);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::ImageDecode);
    EXPECT_NE(result.error().message().find(fragment), std::string::npos) << result.error().message();
  }
}

TEST(JpegCorruption, MissingOrCorruptPixelDataFailsWhileHarmlessOddsStayWarnings) {
  const RgbImage source = noise(64, 64);
  const Bytes jpeg = encode_jpeg(source);
  const Bytes restarts = encode_jpeg(JpegSpec{.width = 64, .height = 64, .samples = testing::pixel_bytes(source), .restart_rows = 1});
  // at() throws if no scan was found, so a wrong walk fails the test at once.
  const Scan scan = scans_of(jpeg).at(0);
  const std::size_t middle = (scan.data + scan.end) / 2;
  auto clean = decode_jpeg(jpeg);
  ASSERT_TRUE(clean);

  Bytes taller = jpeg;
  // The frame header's height, raised far beyond what the data holds.
  const Bytes sof_marker = {0xFF, 0xC0};
  auto sof = std::search(taller.begin(), taller.end(), sof_marker.begin(), sof_marker.end());
  const auto height_at = static_cast<std::size_t>(sof - taller.begin()) + 5;
  // Sets the height to 0x3276 = 12918 rows instead of 64. At 64 pixels wide that is about 2.5 MB
  // decoded, far below the pixel buffer limit, so the missing data has to be what fails.
  taller[height_at] = 0x32;
  taller[height_at + 1] = 0x76;

  Bytes resync = restarts;
  const Scan restart_scan = scans_of(restarts).at(0);
  const Bytes rst0 = {0xFF, 0xD0};
  // Starts at the scan's data so that equal bytes in the header segments are not taken for a
  // restart marker.
  auto first_rst = std::search(restarts.begin() + static_cast<std::ptrdiff_t>(restart_scan.data), restarts.end(),
                               rst0.begin(), rst0.end());
  ASSERT_NE(first_rst, restarts.end());
  // Turns the first restart marker, number 0, into number 5, which breaks the cyclic order 0 to 7.
  resync[static_cast<std::size_t>(first_rst - restarts.begin()) + 1] = 0xD5;

  // Forty bytes that hold no marker (no 0xFF), as random corruption of a scan leaves them.
  Bytes garbage(40);
  std::uint32_t state = 7;
  for (auto& b : garbage) {
    state = state * 1103515245u + 12345u;
    // The remainder turns 255 into 0 and leaves the other values alone.
    b = static_cast<std::uint8_t>((state >> 24) % 0xFF);
  }
  Bytes overwritten = jpeg;
  // Overwrites in place, so the length and all markers outside these 40 bytes stay put. At least
  // 40 bytes of the scan must follow the middle.
  std::copy(garbage.begin(), garbage.end(), overwritten.begin() + static_cast<std::ptrdiff_t>(middle));
  const Bytes dht_marker = {0xFF, 0xC4};
  const auto dht_at =
      static_cast<std::size_t>(std::search(jpeg.begin(), jpeg.end(), dht_marker.begin(), dht_marker.end()) - jpeg.begin());
  ASSERT_LT(dht_at, scan.start);
  // The progressive form decodes to other pixels: the case compares only failures.
  const Bytes progressive = encode_jpeg(JpegSpec{.width = 64, .height = 64, .samples = testing::pixel_bytes(source), .progressive = true});
  const Scan second_scan = scans_of(progressive).at(1);

  // The file ends with its two-byte end marker, so a splice up to size() - 2 removes the rest of
  // the scan but keeps that marker.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* fragment;  // nullptr: decodes to the clean pixels
  } cases[] = {
      {"data stops early, then the end marker", spliced(jpeg, middle, jpeg.size() - 2, {}),
       "premature end of data segment"},
      {"declared far taller than its data", taller, "premature end of data segment"},
      {"data stops early, no end marker", Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(middle)),
       "Premature end of JPEG file"},
      {"a restart marker out of sequence", resync, "instead of RST"},
      {"garbage in the scan, then the end marker", spliced(jpeg, scan.end, scan.end, garbage),
       "extraneous bytes before marker 0xd9"},
      {"scan bytes overwritten", overwritten, "Corrupt JPEG data"},
      {"garbage between two progressive scans", spliced(progressive, second_scan.start, second_scan.start, garbage),
       "extraneous bytes before marker"},
      // Between header segments and after the end the pixels are intact.
      {"extraneous bytes before the SOS marker", spliced(jpeg, scan.start, scan.start, {1, 2, 3}), nullptr},
      {"garbage before DHT", spliced(jpeg, dht_at, dht_at, garbage), nullptr},
      {"garbage after EOI", spliced(jpeg, jpeg.size(), jpeg.size(), garbage), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_outcome_from_bytes_and_file(c.bytes, c.fragment, &*clean);
  }
}

TEST(JpegCorruption, AnArithmeticCodedFileWithoutItsEndIsRefusedByEveryPath) {
  // Found by fuzzing: 148 bytes that arithmetic coding turns into a 767 x 65280 CMYK image
  // (libjpeg pads arithmetic data with zeros without a warning), ending before its EOI.
  const Bytes jpeg = {
      0xff, 0xd8, 0xff, 0xee, 0x00, 0x0e, 0x41, 0x64, 0x6f, 0x62, 0x65, 0x5b, 0x05, 0xff, 0x64, 0x6b,
      0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06, 0x07, 0x06, 0x08,
      0x07, 0x5b, 0x64, 0x6b, 0xff, 0x05, 0x00, 0x00, 0x4a, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00,
      0x08, 0x06, 0x06, 0x07, 0x06, 0x08, 0x07, 0x07, 0x07, 0xff, 0x09, 0xca, 0x00, 0xff, 0xdb, 0x00,
      0x00, 0x60, 0x60, 0x00, 0x04, 0x16, 0x13, 0x05, 0x08, 0x07, 0x07, 0x07, 0x09, 0x09, 0x08, 0x0a,
      0x0c, 0x14, 0x0d, 0x0c, 0x0b, 0x0b, 0x0c, 0xff, 0xc0, 0x14, 0x3d, 0xff, 0xc9, 0x00, 0x14, 0x08,
      0xff, 0x00, 0x02, 0xff, 0x04, 0x43, 0x11, 0x00, 0x4d, 0x11, 0x00, 0x59, 0x11, 0x00, 0x4b, 0x11,
      0x00, 0xf2, 0xb3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xff, 0xda, 0x00, 0x0e, 0x04, 0x43,
      0x00, 0x4d, 0x00, 0x59, 0x00, 0x4b, 0x00, 0x00, 0x3f, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0x57,
      0xff, 0xc9, 0xff, 0xdc
  };
  // 767 x 65280 x 3 is about 150 MB, under the pixel buffer limit, so the size alone would not get
  // this file refused.
  expect_same_outcome_from_bytes_and_file(jpeg, "Premature end of JPEG file", nullptr);
}

TEST(JpegScans, AProgressiveFileWithMoreScansThanAnyEncoderWritesIsRefused) {
  const RgbImage source = noise(16, 16);
  const Bytes jpeg = encode_jpeg(JpegSpec{.width = 16, .height = 16, .samples = testing::pixel_bytes(source), .progressive = true});
  auto clean = decode_jpeg(jpeg);
  ASSERT_TRUE(clean);
  const Scan dc = scans_of(jpeg).at(0);
  // Repeating the first DC scan rewrites the same coefficients: only the count changes.
  const Bytes dc_scan(jpeg.begin() + static_cast<std::ptrdiff_t>(dc.start), jpeg.begin() + static_cast<std::ptrdiff_t>(dc.end));
  // Puts the copies directly behind the original scan, before any later scan refines its
  // coefficients.
  auto with_repeats = [&](std::size_t repeats) {
    Bytes extra;
    for (std::size_t i = 0; i < repeats; ++i) extra.insert(extra.end(), dc_scan.begin(), dc_scan.end());
    return spliced(jpeg, dc.end, dc.end, extra);
  };
  const std::size_t scans = scans_of(jpeg).size();
  // Keeps the unsigned subtraction below from wrapping and leaves at least one repeat.
  ASSERT_LT(scans, 256u);
  // The limit is inclusive. If the file has 10 scans, 246 repeats make 256 and still decode to the
  // clean pixels, while 247 make 257 and are refused.
  expect_same_outcome_from_bytes_and_file(with_repeats(256 - scans), nullptr, &*clean);
  expect_same_outcome_from_bytes_and_file(with_repeats(257 - scans), "too many scans (more than 256)", nullptr);
}

}  // namespace
}  // namespace zembrel
