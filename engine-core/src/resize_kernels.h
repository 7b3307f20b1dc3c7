// The resampler's row kernels, one set per instruction set. Every set does the same
// single-precision operations per value in the same order, so all give the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zembrel/core/resize.h"

namespace zembrel::resize_kernels {

// The contributing source indices of every output index along one axis, with their
// normalised weights, stored flat.
struct AxisTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;

  // Widens every window to the longest one with zero-weight taps, so that rows can be
  // processed in uniform groups. A zero-weight tap adds a signed zero, which changes
  // no sum but -0, and these sums start at +0 and so never become -0. Windows stay
  // inside [0, src).
  void pad_to_uniform(std::uint32_t src) {
    std::uint32_t longest = 0;
    for (std::uint32_t n : count) longest = std::max(longest, n);
    if (longest > src) return;
    std::vector<float> padded(first.size() * longest, 0.0f);
    for (std::size_t i = 0; i < first.size(); ++i) {
      const std::uint32_t start = std::min(first[i], src - longest);
      const std::uint32_t shift = first[i] - start;
      std::copy_n(weights.begin() + static_cast<std::ptrdiff_t>(offset[i]), count[i],
                  padded.begin() + static_cast<std::ptrdiff_t>(i * longest + shift));
      first[i] = start;
      count[i] = longest;
      offset[i] = i * longest;
    }
    weights = std::move(padded);
  }

  // True when every output takes exactly its own source index with weight 1, so the
  // pass would copy its input bit for bit.
  bool identity() const {
    for (std::size_t i = 0; i < first.size(); ++i) {
      for (std::uint32_t t = 0; t < count[i]; ++t) {
        float expected = first[i] + t == i ? 1.0f : 0.0f;
        if (weights[offset[i] + t] != expected) return false;
      }
    }
    return true;
  }
};

// Adds, for every output pixel of one row, each horizontal tap's sample times
// (scale x the tap's weight) to acc (three floats per pixel), in tap order. A scale
// of 1 leaves the weights exact. Four neighbouring outputs with equal tap counts
// advance together so that their sums do not wait on each other.
template <class Sample>
void accumulate_taps(const Sample* row, const AxisTaps& taps, float scale, float* acc) {
  const float* weights = taps.weights.data();
  auto one = [&](std::size_t x) {
    const Sample* p = row + std::size_t{taps.first[x]} * 3;
    const float* w = weights + taps.offset[x];
    float r = acc[3 * x], g = acc[3 * x + 1], b = acc[3 * x + 2];
    for (std::uint32_t t = 0; t < taps.count[x]; ++t, p += 3) {
      const float wt = scale * w[t];
      r += static_cast<float>(p[0]) * wt;
      g += static_cast<float>(p[1]) * wt;
      b += static_cast<float>(p[2]) * wt;
    }
    acc[3 * x] = r;
    acc[3 * x + 1] = g;
    acc[3 * x + 2] = b;
  };
  const std::size_t n_out = taps.first.size();
  std::size_t x = 0;
  for (; x + 4 <= n_out; x += 4) {
    const std::uint32_t n = taps.count[x];
    if (taps.count[x + 1] != n || taps.count[x + 2] != n || taps.count[x + 3] != n) {
      for (std::size_t q = 0; q < 4; ++q) one(x + q);
      continue;
    }
    const Sample* p[4];
    const float* w[4];
    for (std::size_t q = 0; q < 4; ++q) {
      p[q] = row + std::size_t{taps.first[x + q]} * 3;
      w[q] = weights + taps.offset[x + q];
    }
    float a[12];
    std::copy(acc + 3 * x, acc + 3 * x + 12, a);
    for (std::uint32_t t = 0; t < n; ++t) {
      for (std::size_t q = 0; q < 4; ++q) {
        const float wt = scale * w[q][t];
        a[3 * q] += static_cast<float>(p[q][3 * t]) * wt;
        a[3 * q + 1] += static_cast<float>(p[q][3 * t + 1]) * wt;
        a[3 * q + 2] += static_cast<float>(p[q][3 * t + 2]) * wt;
      }
    }
    std::copy(a, a + 12, acc + 3 * x);
  }
  for (; x < n_out; ++x) one(x);
}

// One output row of the vertical pass: the row's source rows accumulated tap by tap, in tap
// order, from +0, each sample times its tap's weight; none may fuse the multiply and the add.
using VerticalRowFn = void (*)(const std::uint8_t* const* in_rows, const float* w, std::uint32_t count,
                               std::size_t row_len, float* out_row);
// The horizontal pass over a row of vertical sums into acc (three floats per output pixel):
// each output's taps in order from +0. The row and acc each carry one float of padding.
using HorizontalSumsFn = void (*)(const float* in, const AxisTaps& taps, float* acc);
// round_to_u8 over n values.
using RoundRowFn = void (*)(const float* in, std::size_t n, std::uint8_t* dst);

struct RowKernels {
  VerticalRowFn vertical_row;
  HorizontalSumsFn horizontal_sums;
  RoundRowFn round_row;
};

// The set's kernels; a set this CPU cannot run gives the generic ones.
const RowKernels& row_kernels(ResizeKernels kernels) noexcept;

}  // namespace zembrel::resize_kernels
