#include "zembrel/core/image_encode.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace zembrel {
namespace {

// libjpeg's default error handler ends the process; ours jumps back into the phase that
// called libjpeg. The job is trivially destructible, so the jump skips no destructor.
struct JpegEncodeJob {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  // Filled by libjpeg's memory destination with malloc; ours to free.
  unsigned char* output;
  unsigned long output_size;
};

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  auto* job = static_cast<JpegEncodeJob*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, job->message);
  std::longjmp(job->jump, 1);
}

// Encoding warnings (none are expected for well-formed input) do not stop the encoder.
void on_emit_message(j_common_ptr, int) {}

// Entered from C++ and left by return or by longjmp from libjpeg; holds no object with a
// destructor.
bool compress_phase(JpegEncodeJob* job, const RgbaImage* image, int quality) {
  if (setjmp(job->jump)) return false;
  jpeg_compress_struct* cinfo = &job->cinfo;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &job->output, &job->output_size);
  cinfo->image_width = image->width;
  cinfo->image_height = image->height;
  cinfo->input_components = 4;
  // libjpeg-turbo reads RGBA and ignores the alpha byte itself.
  cinfo->in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image->pixels.data() + std::size_t{cinfo->next_scanline} * image->row_bytes());
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

struct JobDestroy {
  void operator()(JpegEncodeJob* job) const noexcept {
    jpeg_destroy_compress(&job->cinfo);
    std::free(job->output);
    delete job;
  }
};

Error encode_error(std::string_view text) { return Error::of(ErrorKind::Other, "JPEG encoding: " + std::string(text)); }

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
  if (auto problem = rgba_layout_problem(image)) return encode_error(*problem);
  std::unique_ptr<JpegEncodeJob, JobDestroy> job(new JpegEncodeJob{});
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = on_error_exit;
  job->err.emit_message = on_emit_message;
  job->cinfo.client_data = job.get();
  if (!compress_phase(job.get(), &image, quality)) return encode_error(job->message);
  return std::vector<std::uint8_t>(job->output, job->output + job->output_size);
}

}  // namespace zembrel
