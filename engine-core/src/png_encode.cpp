#include "zembrel/core/image_encode.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zembrel/types/interrupt.h"

namespace zembrel {
namespace {

// libpng reports fatal errors through our error function, which longjmps back into the
// phase that called libpng; the job is trivially destructible and the output grows with
// realloc, so no exception or destructor meets the jump.
struct PngEncodeJob {
  png_structp png;
  png_infop info;
  unsigned char* output;
  std::size_t output_size;
  std::size_t output_capacity;
  char message[256];
  bool interrupted;
};

[[noreturn]] void on_error(png_structp png, png_const_charp text) {
  auto* job = static_cast<PngEncodeJob*>(png_get_error_ptr(png));
  const char* shown = text != nullptr ? text : "unknown error";
  const std::size_t length = std::min(std::strlen(shown), sizeof job->message - 1);
  std::memcpy(job->message, shown, length);
  job->message[length] = '\0';
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void append_bytes(png_structp png, png_bytep data, std::size_t length) {
  auto* job = static_cast<PngEncodeJob*>(png_get_io_ptr(png));
  if (length > job->output_capacity - job->output_size) {
    std::size_t capacity = job->output_capacity == 0 ? 64 * 1024 : job->output_capacity;
    while (length > capacity - job->output_size) {
      if (capacity > SIZE_MAX / 2) png_error(png, "output too large");
      capacity *= 2;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(job->output, capacity));
    if (grown == nullptr) png_error(png, "out of memory");
    job->output = grown;
    job->output_capacity = capacity;
  }
  std::memcpy(job->output + job->output_size, data, length);
  job->output_size += length;
}

void flush_nothing(png_structp) {}

// Outside write_phase, whose frame may hold no object with a destructor.
bool stop_requested() { return !interrupt::check().ok(); }

// Entered from C++ and left by return or by longjmp from libpng; holds no object with a
// destructor.
bool write_phase(PngEncodeJob* job, const RgbaImage* image, PngCompression compression) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_write_fn(job->png, job, append_bytes, flush_nothing);
  if (compression == PngCompression::Fast) {
    png_set_compression_level(job->png, 1);
    png_set_filter(job->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  }
  png_set_IHDR(job->png, job->info, image->width, image->height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(job->png, job->info);
  for (std::uint32_t y = 0; y < image->height; ++y) {
    // A long picture's rows take a few ms each: Ctrl-C is looked for between them.
    if (stop_requested()) {
      job->interrupted = true;
      return false;
    }
    png_write_row(job->png, image->pixels.data() + std::size_t{y} * image->row_bytes());
  }
  png_write_end(job->png, nullptr);
  return true;
}

struct JobDestroy {
  void operator()(PngEncodeJob* job) const noexcept {
    png_destroy_write_struct(&job->png, job->info != nullptr ? &job->info : nullptr);
    std::free(job->output);
    delete job;
  }
};

Error encode_error(std::string_view text) { return Error::of(ErrorKind::Other, "PNG encoding: " + std::string(text)); }

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, PngCompression compression) {
  if (auto problem = rgba_layout_problem(image)) return encode_error(*problem);
  std::unique_ptr<PngEncodeJob, JobDestroy> job(new PngEncodeJob{});
  job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job.get(), on_error, on_warning);
  if (job->png == nullptr) return encode_error("cannot create encoder");
  job->info = png_create_info_struct(job->png);
  if (job->info == nullptr) return encode_error("cannot create encoder");
  if (!write_phase(job.get(), &image, compression))
    return job->interrupted ? Error::of(ErrorKind::Interrupted) : encode_error(job->message);
  return std::vector<std::uint8_t>(job->output, job->output + job->output_size);
}

}  // namespace zembrel
