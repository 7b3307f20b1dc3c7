#include "zembrel/core/jpeg_decode.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

namespace zembrel {
namespace {

constexpr std::size_t kFileChunkBytes = 64 * 1024;

// libjpeg reports fatal errors through error_exit, which must not return: we
// longjmp back into the phase that called libjpeg. Every struct below is trivially
// destructible, so the jump skips no destructor.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 64];
};

struct JpegFileSource {
  jpeg_source_mgr pub;
  std::FILE* file;
  bool start_of_file;
  JOCTET buffer[kFileChunkBytes];
};

struct JpegJob {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  JpegFileSource file_source;
  bool cmyk;
  bool inverted_cmyk;
};

JpegErrorManager* error_manager(j_common_ptr cinfo) { return reinterpret_cast<JpegErrorManager*>(cinfo->err); }

[[noreturn]] void fail(j_common_ptr cinfo) {
  std::longjmp(error_manager(cinfo)->jump, 1);
}

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->format_message)(cinfo, error_manager(cinfo)->message);
  fail(cinfo);
}

// Warnings are corrupt-but-decodable data and are tolerated, except running out of
// data: libjpeg would pad the image with grey and call it success.
void on_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) on_error_exit(cinfo);
  cinfo->err->num_warnings++;
}

void file_init_source(j_decompress_ptr cinfo) {
  reinterpret_cast<JpegFileSource*>(cinfo->src)->start_of_file = true;
}

boolean file_fill_input_buffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegFileSource*>(cinfo->src);
  std::size_t n = std::fread(src->buffer, 1, kFileChunkBytes, src->file);
  if (n == 0) {
    auto common = reinterpret_cast<j_common_ptr>(cinfo);
    if (std::ferror(src->file)) {
      std::snprintf(error_manager(common)->message, sizeof error_manager(common)->message, "read error: %s",
                    std::strerror(errno));
      fail(common);
    }
    cinfo->err->msg_code = src->start_of_file ? JERR_INPUT_EMPTY : JWRN_JPEG_EOF;
    on_error_exit(common);
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  src->start_of_file = false;
  return TRUE;
}

void file_skip_input_data(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  auto* src = reinterpret_cast<JpegFileSource*>(cinfo->src);
  auto remaining = static_cast<std::size_t>(num_bytes);
  while (remaining > src->pub.bytes_in_buffer) {
    remaining -= src->pub.bytes_in_buffer;
    file_fill_input_buffer(cinfo);
  }
  src->pub.next_input_byte += remaining;
  src->pub.bytes_in_buffer -= remaining;
}

void file_term_source(j_decompress_ptr) {}

void install_file_source(JpegJob* job, std::FILE* file) {
  JpegFileSource& src = job->file_source;
  src.pub.init_source = file_init_source;
  src.pub.fill_input_buffer = file_fill_input_buffer;
  src.pub.skip_input_data = file_skip_input_data;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = file_term_source;
  src.pub.bytes_in_buffer = 0;
  src.pub.next_input_byte = nullptr;
  src.file = file;
  job->cinfo.src = &src.pub;
}

// The phases below are entered from C++ and left either by return or by longjmp
// from libjpeg; they hold no object with a destructor.

bool read_header_phase(JpegJob* job, const std::uint8_t* data, std::size_t size, std::FILE* file) {
  if (setjmp(job->err.jump)) return false;
  jpeg_create_decompress(&job->cinfo);
  if (file != nullptr) {
    install_file_source(job, file);
  } else {
    // An empty buffer is refused by libjpeg itself ("Empty input file").
    jpeg_mem_src(&job->cinfo, data, static_cast<unsigned long>(size));
  }
  jpeg_read_header(&job->cinfo, TRUE);
  job->cmyk = job->cinfo.jpeg_color_space == JCS_CMYK || job->cinfo.jpeg_color_space == JCS_YCCK;
  job->inverted_cmyk = job->cinfo.saw_Adobe_marker;
  job->cinfo.out_color_space = job->cmyk ? JCS_CMYK : JCS_RGB;
  // Whole-image coefficient buffers of progressive files count against the same bound;
  // beyond it libjpeg fails ("Backing store not supported") instead of allocating.
  job->cinfo.mem->max_memory_to_use = static_cast<long>(kMaxPixelBufferBytes);
  return true;
}

bool start_phase(JpegJob* job) {
  if (setjmp(job->err.jump)) return false;
  jpeg_start_decompress(&job->cinfo);
  return true;
}

// Adobe writes CMYK inverted (0 is full ink); either way ink removes its colour
// proportionally.
void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x) {
    unsigned k = inverted ? cmyk[4 * x + 3] : 255u - cmyk[4 * x + 3];
    for (unsigned c = 0; c < 3; ++c) {
      unsigned v = inverted ? cmyk[4 * x + c] : 255u - cmyk[4 * x + c];
      rgb[3 * x + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
  }
}

bool read_rows_phase(JpegJob* job, std::uint8_t* out, std::size_t out_row_bytes, std::uint8_t* cmyk_row) {
  if (setjmp(job->err.jump)) return false;
  jpeg_decompress_struct& cinfo = job->cinfo;
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* dest = out + std::size_t{cinfo.output_scanline} * out_row_bytes;
    JSAMPROW row = job->cmyk ? cmyk_row : dest;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      std::snprintf(job->err.message, sizeof job->err.message, "decoder stopped before the last scanline");
      return false;
    }
    if (job->cmyk) cmyk_row_to_rgb(cmyk_row, dest, cinfo.output_width, job->inverted_cmyk);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

struct JobDestroy {
  void operator()(JpegJob* job) const noexcept {
    jpeg_destroy_decompress(&job->cinfo);
    delete job;
  }
};

Error decode_error(const JpegJob& job) { return Error::of(ErrorKind::ImageDecode, std::string("JPEG: ") + job.err.message); }

Result<RgbImage> decode(const std::uint8_t* data, std::size_t size, std::FILE* file) {
  // Value-initialised, so jpeg_destroy_decompress is safe whatever phase fails.
  std::unique_ptr<JpegJob, JobDestroy> job(new JpegJob{});
  job->cinfo.err = jpeg_std_error(&job->err.pub);
  job->err.pub.error_exit = on_error_exit;
  job->err.pub.emit_message = on_emit_message;

  if (!read_header_phase(job.get(), data, size, file)) return decode_error(*job);
  const std::uint32_t width = job->cinfo.image_width;
  const std::uint32_t height = job->cinfo.image_height;
  ZEMBREL_ASSIGN(RgbImage image, make_rgb_image(width, height));

  if (!start_phase(job.get())) return decode_error(*job);
  int expected_components = job->cmyk ? 4 : 3;
  if (job->cinfo.output_width != width || job->cinfo.output_height != height ||
      job->cinfo.output_components != expected_components) {
    return Error::of(ErrorKind::ImageDecode, "JPEG: unexpected output layout");
  }
  std::vector<std::uint8_t> cmyk_row(job->cmyk ? std::size_t{width} * 4 : 0);
  if (!read_rows_phase(job.get(), image.pixels.data(), image.row_bytes(), cmyk_row.data())) {
    return decode_error(*job);
  }
  return image;
}

}  // namespace

Result<RgbImage> decode_jpeg(std::span<const std::uint8_t> bytes) { return decode(bytes.data(), bytes.size(), nullptr); }

Result<RgbImage> decode_jpeg_file(std::FILE* file) { return decode(nullptr, 0, file); }

}  // namespace zembrel
