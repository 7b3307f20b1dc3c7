#include "zembrel/core/png_decode.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

namespace zembrel {
namespace {

// libpng reports fatal errors through our error function, which longjmps back into
// the phase that called libpng. The job is trivially destructible and lives in the
// caller's frame, so the jump skips no destructor.
struct PngJob {
  png_structp png;
  png_infop info;
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
  std::FILE* file;
  png_uint_32 width;
  png_uint_32 height;
  int passes;
  char message[256];
};

PngJob* job_of(png_structp png) { return static_cast<PngJob*>(png_get_error_ptr(png)); }

[[noreturn]] void on_error(png_structp png, png_const_charp text) {
  PngJob* job = job_of(png);
  std::snprintf(job->message, sizeof job->message, "%s", text != nullptr ? text : "unknown error");
  png_longjmp(png, 1);
}

// Benign problems (ancillary chunk CRCs, unknown profiles) do not stop decoding.
void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, std::size_t length) {
  PngJob* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (job->file != nullptr) {
    std::size_t n = std::fread(out, 1, length, job->file);
    if (n == length) return;
    if (std::ferror(job->file)) {
      char text[160];
      std::snprintf(text, sizeof text, "read error: %s", std::strerror(errno));
      png_error(png, text);
    }
    png_error(png, "unexpected end of file");
  }
  if (job->size - job->offset < length) png_error(png, "unexpected end of data");
  std::memcpy(out, job->data + job->offset, length);
  job->offset += length;
}

// The phases below are entered from C++ and left either by return or by longjmp
// from libpng; they hold no object with a destructor.

bool read_info_phase(PngJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_structp png = job->png;
  png_infop info = job->info;
  png_set_read_fn(png, job, read_bytes);
  // Text, profiles and colour metadata never change the pixels we return. libpng would read
  // each into a buffer of its declared length, which it only warns about when the length is
  // absurd: a few bytes could claim gigabytes. Skipped unread, they cost nothing.
  static constexpr png_byte kIgnored[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf\0tIME\0pCAL\0sCAL\0hIST\0"
                                        "bKGD\0pHYs\0oFFs\0sBIT\0cHRM\0gAMA\0sRGB";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnored, static_cast<int>(sizeof kIgnored / 5));
  png_read_info(png, info);
  job->width = png_get_image_width(png, info);
  job->height = png_get_image_height(png, info);
  int color_type = png_get_color_type(png, info);
  int bit_depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (bit_depth == 16) png_set_scale_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Palette expansion turns tRNS into an alpha channel; it goes with the real ones.
  if ((color_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
    png_set_strip_alpha(png);
  }
  job->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

// One row, or one interlace pass's pixels merged into it; a null row is one the pass skips.
bool read_row_phase(PngJob* job, png_bytep row) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_read_row(job->png, row, nullptr);
  return true;
}

Error decode_error(const PngJob& job) { return Error::of(ErrorKind::ImageDecode, std::string("PNG: ") + job.message); }

// Interlaced images revisit rows once per pass; a row is allocated when the first pass that
// holds pixels of it reaches it, so memory follows the data actually read. png_read_end is
// not called: chunks after the pixels are not needed.
Result<void> read_rows(PngJob* job, GrowingRgbImage& image) {
  for (int pass = 0; pass < job->passes; ++pass) {
    for (png_uint_32 y = 0; y < job->height; ++y) {
      png_bytep row = nullptr;
      if (job->passes == 1 || PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
        ZEMBREL_ASSIGN(row, image.rows(y, 1));
      }
      if (!read_row_phase(job, row)) return decode_error(*job);
    }
  }
  return Ok{};
}

struct JobDestroy {
  void operator()(PngJob* job) const noexcept {
    png_destroy_read_struct(&job->png, job->info != nullptr ? &job->info : nullptr, nullptr);
    delete job;
  }
};


Result<RgbImage> decode(const std::uint8_t* data, std::size_t size, std::FILE* file) {
  std::unique_ptr<PngJob, JobDestroy> job(new PngJob{});
  job->data = data;
  job->size = size;
  job->file = file;
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), on_error, on_warning);
  if (job->png == nullptr) return Error::of(ErrorKind::ImageDecode, "PNG: cannot create decoder");
  job->info = png_create_info_struct(job->png);
  if (job->info == nullptr) return Error::of(ErrorKind::ImageDecode, "PNG: cannot create decoder");

  if (!read_info_phase(job.get())) return decode_error(*job);
  if (job->width == 0 || job->height == 0) {
    return Error::of(ErrorKind::ImageDecode, "PNG: invalid image size");
  }
  GrowingRgbImage image;
  ZEMBREL_TRY(image.begin(static_cast<std::uint32_t>(job->width), static_cast<std::uint32_t>(job->height)));
  if (png_get_rowbytes(job->png, job->info) != std::size_t{job->width} * 3 ||
      png_get_channels(job->png, job->info) != 3 || png_get_bit_depth(job->png, job->info) != 8) {
    return Error::of(ErrorKind::ImageDecode, "PNG: unexpected row layout after conversion");
  }
  ZEMBREL_TRY(read_rows(job.get(), image));
  return std::move(image).finish();
}

}  // namespace

Result<RgbImage> decode_png(std::span<const std::uint8_t> bytes) { return decode(bytes.data(), bytes.size(), nullptr); }

Result<RgbImage> decode_png_file(std::FILE* file) { return decode(nullptr, 0, file); }

}  // namespace zembrel
