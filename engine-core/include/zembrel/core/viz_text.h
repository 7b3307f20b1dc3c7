// Box captions: the label and its confidence in DejaVu Sans, carried inside the module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zembrel/core/rgba_image.h"

namespace zembrel::viz {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

namespace text {

// 14 pixels span the font's ascender-to-descender height.
inline constexpr float kPixelSize = 14.0f;

struct FontMetrics {
  // Font units, from the horizontal header.
  int ascender = 0;
  int descender = 0;
  int line_gap = 0;
  // Pixels per font unit, both axes.
  float scale = 0.0f;
  // The ascender in pixels.
  float ascent_px = 0.0f;
};

// The embedded font, parsed once per process on first use (threads wait for it). A font
// that fails to parse is a build defect: std::runtime_error.
const FontMetrics& font_metrics();
// The glyph of a character from the first Unicode character map that has it, else 0
// (the missing-glyph box).
std::uint32_t glyph_index(char32_t c);
// The glyph's horizontal advance in pixels (font units times the scale).
float glyph_advance_px(std::uint32_t glyph);

// "{label} {confidence with two decimals}", "NaN" for a NaN confidence.
std::string caption_text(std::string_view label, float confidence);
// The caption's baseline for a box whose top edge is at `y`: above the box (y - 2) when
// the ascent fits there, else just inside it (y + 2 + ascent).
float caption_baseline(std::int32_t y);

// Draws the caption from the pen position (x, baseline of y) in `colour`, blending each
// glyph's coverage into the image; pixels outside the image are left alone.
void render_text_label(RgbaImage& image, std::int32_t x, std::int32_t y, std::string_view label, Rgb colour,
                       float confidence);

}  // namespace text
}  // namespace zembrel::viz
