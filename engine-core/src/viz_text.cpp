#include "zembrel/core/viz_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "pixel_math.h"
#include "zembrel/types/text.h"

// The one translation unit that holds stb_truetype's code; static, so nothing is exported.
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

namespace zembrel::viz::text {

// The bytes of /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf, generated into the build.
extern const unsigned char kDejaVuSansTtf[];
extern const std::size_t kDejaVuSansTtf_size;

namespace {

std::uint32_t read_u16(const unsigned char* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t read_u32(const unsigned char* p) { return read_u16(p) << 16 | read_u16(p + 2); }

// Offset of the table `tag` from the start of the font file, 0 when absent.
std::uint32_t table_offset(const unsigned char* font, std::size_t size, const char tag[4]) {
  const std::uint32_t count = read_u16(font + 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t record = 12 + std::size_t{i} * 16;
    if (record + 16 > size) return 0;
    if (std::equal(tag, tag + 4, font + record)) return read_u32(font + record + 8);
  }
  return 0;
}

bool is_unicode_map(std::uint32_t platform, std::uint32_t encoding) {
  return platform == STBTT_PLATFORM_ID_UNICODE ||
         (platform == STBTT_PLATFORM_ID_MICROSOFT &&
          (encoding == STBTT_MS_EID_UNICODE_BMP || encoding == STBTT_MS_EID_UNICODE_FULL));
}

[[noreturn]] void build_defect() {
  throw std::runtime_error("the built-in DejaVu Sans font failed to parse; this is a build defect");
}

class Font {
 public:
  Font() {
    if (stbtt_InitFont(&info_, kDejaVuSansTtf, 0) == 0) build_defect();
    stbtt_GetFontVMetrics(&info_, &metrics_.ascender, &metrics_.descender, &metrics_.line_gap);
    if (metrics_.ascender <= metrics_.descender) build_defect();
    metrics_.scale = kPixelSize / static_cast<float>(metrics_.ascender - metrics_.descender);
    metrics_.ascent_px = static_cast<float>(metrics_.ascender) * metrics_.scale;
    find_unicode_maps();
  }

  const FontMetrics& metrics() const noexcept { return metrics_; }
  const stbtt_fontinfo& info() const noexcept { return info_; }

  std::uint32_t glyph(char32_t c) const {
    for (const stbtt_fontinfo& map : unicode_maps_) {
      const int glyph = stbtt_FindGlyphIndex(&map, static_cast<int>(c));
      if (glyph > 0) return static_cast<std::uint32_t>(glyph);
    }
    return 0;
  }

 private:
  // stb_truetype keeps one character map; the font's Unicode maps are searched in table
  // order, one copy of the parsed font per map.
  void find_unicode_maps() {
    const std::uint32_t cmap = table_offset(kDejaVuSansTtf, kDejaVuSansTtf_size, "cmap");
    if (cmap == 0 || cmap + 4 > kDejaVuSansTtf_size) build_defect();
    const std::uint32_t count = read_u16(kDejaVuSansTtf + cmap + 2);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t record = cmap + 4 + std::size_t{i} * 8;
      if (record + 8 > kDejaVuSansTtf_size) build_defect();
      if (!is_unicode_map(read_u16(kDejaVuSansTtf + record), read_u16(kDejaVuSansTtf + record + 2))) continue;
      stbtt_fontinfo map = info_;
      map.index_map = static_cast<int>(cmap + read_u32(kDejaVuSansTtf + record + 4));
      unicode_maps_.push_back(map);
    }
    if (unicode_maps_.empty()) build_defect();
  }

  stbtt_fontinfo info_{};
  FontMetrics metrics_;
  std::vector<stbtt_fontinfo> unicode_maps_;
};

const Font& font() {
  static const Font parsed;
  return parsed;
}

struct ShapeFree {
  void operator()(stbtt_vertex* vertices) const noexcept { stbtt_FreeShape(&font().info(), vertices); }
};

// Pixel box of a glyph's outline for a pen at (px, b): whole and fractional parts split
// toward zero, outline box in font units with y up. The pen's place inside the box is kept
// from the small parts: far from the origin a float cannot hold the box's edge exactly, and
// the outline would be rasterised outside its grid.
struct GlyphBox {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
  float pen_x = 0.0f;
  float pen_y = 0.0f;
};

GlyphBox glyph_box(std::uint32_t glyph, float px, float b, float s) {
  int x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  stbtt_GetGlyphBox(&font().info(), static_cast<int>(glyph), &x_min, &y_min, &x_max, &y_max);
  const std::int64_t tx = pixel_math::saturate_i64(px);
  const std::int64_t ty = pixel_math::saturate_i64(b);
  const float fx = px - static_cast<float>(tx);
  const float fy = b - static_cast<float>(ty);
  const float left = std::floor(fx + static_cast<float>(x_min) * s);
  const float top = std::floor(fy - static_cast<float>(y_max) * s);
  auto whole = [](float v) { return pixel_math::saturate_i64(v); };
  return GlyphBox{tx + whole(left),
                  ty + whole(top),
                  tx + whole(std::ceil(fx + static_cast<float>(x_max) * s)),
                  ty + whole(std::ceil(fy - static_cast<float>(y_min) * s)),
                  fx - left,
                  fy - top};
}

void blend_cell(RgbaImage& image, std::int64_t x, std::int64_t y, float coverage, Rgb colour) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  const float c = std::min(std::fabs(coverage), 1.0f);
  std::uint8_t* p = image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  const std::uint8_t channels[3] = {colour.r, colour.g, colour.b};
  for (int i = 0; i < 3; ++i) {
    p[i] = pixel_math::round_to_u8((1.0f - c) * static_cast<float>(p[i]) + c * static_cast<float>(channels[i]));
  }
  p[3] = 255;
}

void draw_glyph(RgbaImage& image, std::uint32_t glyph, float px, float b, Rgb colour) {
  stbtt_vertex* raw = nullptr;
  const int vertex_count = stbtt_GetGlyphShape(&font().info(), static_cast<int>(glyph), &raw);
  std::unique_ptr<stbtt_vertex, ShapeFree> vertices(raw);
  if (vertex_count <= 0) return;
  const float s = font().metrics().scale;
  const GlyphBox box = glyph_box(glyph, px, b, s);
  const std::int64_t width = box.right - box.left;
  const std::int64_t height = box.bottom - box.top;
  // A caption glyph is a few pixels; anything else is a corrupt outline.
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return;
  std::vector<unsigned char> coverage(static_cast<std::size_t>(width * height), 0);
  stbtt__bitmap grid{static_cast<int>(width), static_cast<int>(height), static_cast<int>(width), coverage.data()};
  // Point (u, v) lands at ((px - left) + u s, (b - top) - v s) of the grid.
  stbtt_Rasterize(&grid, 0.35f, vertices.get(), vertex_count, s, s, box.pen_x, box.pen_y, 0, 0, 1, nullptr);
  for (std::int64_t row = 0; row < height; ++row) {
    for (std::int64_t col = 0; col < width; ++col) {
      const float k = static_cast<float>(coverage[static_cast<std::size_t>(row * width + col)]) / 255.0f;
      blend_cell(image, box.left + col, box.top + row, k, colour);
    }
  }
}

}  // namespace

const FontMetrics& font_metrics() { return font().metrics(); }

std::uint32_t glyph_index(char32_t c) { return font().glyph(c); }

float glyph_advance_px(std::uint32_t glyph) {
  int advance = 0, left_side_bearing = 0;
  stbtt_GetGlyphHMetrics(&font().info(), static_cast<int>(glyph), &advance, &left_side_bearing);
  return static_cast<float>(advance) * font().metrics().scale;
}

std::string caption_text(std::string_view label, float confidence) {
  std::string caption(label);
  caption += ' ';
  caption += fixed_text(confidence, 2);
  return caption;
}

float caption_baseline(std::int32_t y) {
  const float top = static_cast<float>(y);
  const float ascent = font_metrics().ascent_px;
  return ascent <= top - 2.0f ? top - 2.0f : top + 2.0f + ascent;
}

void render_text_label(RgbaImage& image, std::int32_t x, std::int32_t y, std::string_view label, Rgb colour,
                       float confidence) {
  const float baseline = caption_baseline(y);
  float pen = static_cast<float>(x);
  // No kerning and no hinting; the pen is never rounded.
  for (char32_t c : utf8_code_points(caption_text(label, confidence))) {
    const std::uint32_t glyph = glyph_index(c);
    draw_glyph(image, glyph, pen, baseline, colour);
    pen += glyph_advance_px(glyph);
  }
}

}  // namespace zembrel::viz::text
