#include "zembrel/core/jpeg_decode.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zembrel {
namespace {

constexpr std::size_t kFileChunkBytes = 64 * 1024;
// Rows asked of libjpeg per call, and buffered when rows are streamed.
constexpr std::uint32_t kRowsPerRead = 16;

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
  jpeg_progress_mgr progress;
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

// libjpeg warns, pads the image with grey and calls it success when pixel data is missing
// or corrupt: those warnings fail the decode. Bytes left over once a scan has begun mean
// entropy-coded data the decoder did not take, that is corrupt data. The others (extraneous
// bytes between header segments, an unknown JFIF revision, a bad ICC marker) leave the
// pixels intact.
bool warning_means_lost_pixels(j_common_ptr cinfo) {
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      return true;
    case JWRN_EXTRANEOUS_DATA:
      // Counted at each SOS marker read.
      return cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > 0;
    default:
      return false;
  }
}

void on_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  if (warning_means_lost_pixels(cinfo)) on_error_exit(cinfo);
  cinfo->err->num_warnings++;
}

// No encoder writes more than a few dozen scans; each extra scan costs a pass over the
// whole coefficient buffer, so thousands of tiny ones would stall the decode.
constexpr int kMaxScans = 256;

void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxScans) return;
  std::snprintf(error_manager(cinfo)->message, sizeof error_manager(cinfo)->message,
                "too many scans (more than %d)", kMaxScans);
  fail(cinfo);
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
  job->progress.progress_monitor = on_progress;
  job->cinfo.progress = &job->progress;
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

// Decodes up to max_rows rows into out, counting them in *decoded.
bool read_rows_phase(JpegJob* job, std::uint8_t* out, std::size_t out_row_bytes, std::uint32_t max_rows,
                     std::uint8_t* cmyk_row, std::uint32_t* decoded) {
  if (setjmp(job->err.jump)) return false;
  jpeg_decompress_struct& cinfo = job->cinfo;
  *decoded = 0;
  while (*decoded < max_rows && cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* dest = out + std::size_t{*decoded} * out_row_bytes;
    JSAMPROW rows[kRowsPerRead];
    std::uint32_t wanted = 1;
    if (job->cmyk) {
      rows[0] = cmyk_row;
    } else {
      // Several rows per call spare libjpeg copying upsampled rows through its own buffer.
      wanted = std::min({max_rows - *decoded, cinfo.output_height - cinfo.output_scanline, kRowsPerRead});
      for (std::uint32_t i = 0; i < wanted; ++i) rows[i] = dest + std::size_t{i} * out_row_bytes;
    }
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, wanted);
    if (got == 0) {
      std::snprintf(job->err.message, sizeof job->err.message, "decoder stopped before the last scanline");
      return false;
    }
    if (job->cmyk) cmyk_row_to_rgb(cmyk_row, dest, cinfo.output_width, job->inverted_cmyk);
    *decoded += got;
  }
  return true;
}

bool finish_phase(JpegJob* job) {
  if (setjmp(job->err.jump)) return false;
  jpeg_finish_decompress(&job->cinfo);
  return true;
}

struct JobDestroy {
  void operator()(JpegJob* job) const noexcept {
    jpeg_destroy_decompress(&job->cinfo);
    delete job;
  }
};

Error decode_error(const JpegJob& job) { return Error::of(ErrorKind::ImageDecode, std::string("JPEG: ") + job.err.message); }

// Where decoded rows go: room for rows from y on (at most max_rows of them, packed),
// then notice that n of them are filled.
class RowDestination {
 public:
  virtual ~RowDestination() = default;
  virtual Result<void> begin(std::uint32_t width, std::uint32_t height) = 0;
  virtual Result<std::uint8_t*> rows_at(std::uint32_t y, std::uint32_t& max_rows) = 0;
  virtual Result<void> rows_done(std::uint32_t y, std::uint32_t n) = 0;
};

// Decodes into one whole image that grows as rows arrive.
class ImageDestination final : public RowDestination {
 public:
  Result<void> begin(std::uint32_t width, std::uint32_t height) override { return image.begin(width, height); }
  Result<std::uint8_t*> rows_at(std::uint32_t y, std::uint32_t& max_rows) override {
    max_rows = std::min(kRowsPerRead, image.height() - y);
    return image.rows(y, max_rows);
  }
  Result<void> rows_done(std::uint32_t, std::uint32_t) override { return Ok{}; }

  GrowingRgbImage image;
};

// Decodes a few rows at a time into a small buffer and hands them on.
class SinkDestination final : public RowDestination {
 public:
  explicit SinkDestination(RgbRowSink& sink) : sink_(sink) {}
  Result<void> begin(std::uint32_t width, std::uint32_t height) override {
    row_bytes_ = std::size_t{width} * 3;
    buffer_.resize(row_bytes_ * kRowsPerRead);
    return sink_.begin(width, height);
  }
  Result<std::uint8_t*> rows_at(std::uint32_t, std::uint32_t& max_rows) override {
    max_rows = kRowsPerRead;
    return buffer_.data();
  }
  Result<void> rows_done(std::uint32_t, std::uint32_t n) override {
    for (std::uint32_t i = 0; i < n; ++i) ZEMBREL_TRY(sink_.row(buffer_.data() + std::size_t{i} * row_bytes_));
    return Ok{};
  }

 private:
  RgbRowSink& sink_;
  std::size_t row_bytes_ = 0;
  LargeBuffer<std::uint8_t> buffer_;
};

// Any error leaves through the job's deleter, which aborts a decode in progress.
Result<void> decode(const std::uint8_t* data, std::size_t size, std::FILE* file, RowDestination& destination) {
  // Value-initialised, so jpeg_destroy_decompress is safe whatever phase fails.
  std::unique_ptr<JpegJob, JobDestroy> job(new JpegJob{});
  job->cinfo.err = jpeg_std_error(&job->err.pub);
  job->err.pub.error_exit = on_error_exit;
  job->err.pub.emit_message = on_emit_message;

  if (!read_header_phase(job.get(), data, size, file)) return decode_error(*job);
  const std::uint32_t width = job->cinfo.image_width;
  const std::uint32_t height = job->cinfo.image_height;
  // Refused here even when rows are streamed, so that no size decodes in one form only.
  ZEMBREL_TRY(checked_pixel_buffer_bytes(width, height, 3, 1));

  if (!start_phase(job.get())) return decode_error(*job);
  int expected_components = job->cmyk ? 4 : 3;
  if (job->cinfo.output_width != width || job->cinfo.output_height != height ||
      job->cinfo.output_components != expected_components) {
    return Error::of(ErrorKind::ImageDecode, "JPEG: unexpected output layout");
  }
  ZEMBREL_TRY(destination.begin(width, height));
  std::vector<std::uint8_t> cmyk_row(job->cmyk ? std::size_t{width} * 4 : 0);
  const std::size_t row_bytes = std::size_t{width} * 3;
  while (job->cinfo.output_scanline < height) {
    const std::uint32_t y = job->cinfo.output_scanline;
    std::uint32_t max_rows = 0;
    ZEMBREL_ASSIGN(std::uint8_t* rows, destination.rows_at(y, max_rows));
    std::uint32_t decoded = 0;
    if (!read_rows_phase(job.get(), rows, row_bytes, max_rows, cmyk_row.data(), &decoded)) return decode_error(*job);
    ZEMBREL_TRY(destination.rows_done(y, decoded));
  }
  if (!finish_phase(job.get())) return decode_error(*job);
  return Ok{};
}

}  // namespace

Result<RgbImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  ImageDestination destination;
  ZEMBREL_TRY(decode(bytes.data(), bytes.size(), nullptr, destination));
  return std::move(destination.image).finish();
}

Result<RgbImage> decode_jpeg_file(std::FILE* file) {
  ImageDestination destination;
  ZEMBREL_TRY(decode(nullptr, 0, file, destination));
  return std::move(destination.image).finish();
}

Result<void> decode_jpeg_rows(std::span<const std::uint8_t> bytes, RgbRowSink& sink) {
  SinkDestination destination(sink);
  return decode(bytes.data(), bytes.size(), nullptr, destination);
}

Result<void> decode_jpeg_file_rows(std::FILE* file, RgbRowSink& sink) {
  SinkDestination destination(sink);
  return decode(nullptr, 0, file, destination);
}

}  // namespace zembrel
