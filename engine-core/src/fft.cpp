#include "zembrel/core/fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <type_traits>

namespace zembrel {
namespace {

// The even KissFFT path writes its bins straight into the caller's complex values.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>) && alignof(kiss_fft_cpx) <= alignof(std::complex<float>));

// Four lanes in one 16-byte GCC/Clang vector (SSE, NEON). Every lane runs the same IEEE
// operations in the same order as the scalar code, so both paths give the same bits.
using Lanes = float __attribute__((vector_size(16)));
constexpr std::size_t kWidth = sizeof(Lanes) / sizeof(float);

// Power-of-two lengths from this one on go through our own transform.
constexpr std::size_t kOwnMinimum = 8;

template <class V>
V load(const float* p) noexcept {
  if constexpr (std::is_same_v<V, float>) {
    return *p;
  } else {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

template <class V>
void store(float* p, V v) noexcept {
  if constexpr (std::is_same_v<V, float>) *p = v;
  else std::memcpy(p, &v, sizeof v);
}

Lanes broadcast(float v) noexcept { return Lanes{v, v, v, v}; }
template <class V>
V splat(float v) noexcept {
  if constexpr (std::is_same_v<V, float>) return v;
  else return broadcast(v);
}

Lanes reversed(Lanes v) noexcept { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }

// Lanes l of a, b, c, d become the four values of row l: a 4 x 4 transpose.
void transpose(Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept {
  const Lanes ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const Lanes ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const Lanes cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const Lanes cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
}

// e^(-2 pi i k / n), exact at the multiples of a quarter turn.
std::complex<float> unit_root(std::size_t k, std::size_t n) {
  k %= n;
  if (4 * k == n) return {0.0f, -1.0f};
  if (2 * k == n) return {-1.0f, 0.0f};
  if (4 * k == 3 * n) return {0.0f, 1.0f};
  if (k == 0) return {1.0f, 0.0f};
  const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// Split complex values: real parts and imaginary parts in two arrays.
struct Split {
  float* re;
  float* im;
};
struct ConstSplit {
  const float* re;
  const float* im;
};

// A complex value in lanes.
template <class V>
struct Cx {
  V re, im;
};
template <class V>
Cx<V> operator+(Cx<V> a, Cx<V> b) noexcept { return {a.re + b.re, a.im + b.im}; }
template <class V>
Cx<V> operator-(Cx<V> a, Cx<V> b) noexcept { return {a.re - b.re, a.im - b.im}; }
template <class V>
Cx<V> times(Cx<V> w, Cx<V> z) noexcept { return {w.re * z.re - w.im * z.im, w.re * z.im + w.im * z.re}; }
// -i z
template <class V>
Cx<V> minus_i(Cx<V> z) noexcept { return {z.im, -z.re}; }

template <class V>
Cx<V> load_cx(ConstSplit x, std::size_t i) noexcept { return {load<V>(x.re + i), load<V>(x.im + i)}; }
template <class V>
void store_cx(Split y, std::size_t i, Cx<V> z) noexcept {
  store(y.re + i, z.re);
  store(y.im + i, z.im);
}

// The four outputs of one radix-4 butterfly, y_k = w^k sum_j x_j (-i)^(jk) with w^0 = 1.
template <class V>
struct Quad {
  Cx<V> y0, y1, y2, y3;
};
template <class V>
Quad<V> butterfly4(Cx<V> a, Cx<V> b, Cx<V> c, Cx<V> d, Cx<V> w1, Cx<V> w2, Cx<V> w3) noexcept {
  const Cx<V> apc = a + c, amc = a - c, bpd = b + d, jbmd = minus_i(b - d);
  return {apc + bpd, times(w1, amc + jbmd), times(w2, apc - bpd), times(w3, amc - jbmd)};
}

// The twiddles of one radix-4 stage of length n: w^p, w^2p, w^3p for p < n / 4, each as real
// parts then imaginary parts.
struct Twiddles {
  const float* w;
  std::size_t quarter;
  template <class V>
  Cx<V> at(int k, std::size_t p) const noexcept {
    const float* base = w + 2 * static_cast<std::size_t>(k) * quarter;
    if constexpr (std::is_same_v<V, float>) return {base[p], base[quarter + p]};
    else return {load<V>(base + p), load<V>(base + quarter + p)};
  }
  template <class V>
  Cx<V> broadcast_at(int k, std::size_t p) const noexcept {
    const Cx<float> v = at<float>(k, p);
    return {splat<V>(v.re), splat<V>(v.im)};
  }
};

// One Stockham radix-4 stage: length n, stride s (s * n is the transform's length).
template <class V>
void radix4_strided(ConstSplit x, Split y, std::size_t s, const Twiddles& t) noexcept {
  constexpr std::size_t step = sizeof(V) / sizeof(float);
  const std::size_t q4 = t.quarter;
  for (std::size_t p = 0; p < q4; ++p) {
    const Cx<V> w1 = t.broadcast_at<V>(0, p), w2 = t.broadcast_at<V>(1, p), w3 = t.broadcast_at<V>(2, p);
    for (std::size_t q = 0; q < s; q += step) {
      const Quad<V> r = butterfly4(load_cx<V>(x, q + s * p), load_cx<V>(x, q + s * (p + q4)),
                                   load_cx<V>(x, q + s * (p + 2 * q4)), load_cx<V>(x, q + s * (p + 3 * q4)), w1, w2, w3);
      store_cx(y, q + s * (4 * p), r.y0);
      store_cx(y, q + s * (4 * p + 1), r.y1);
      store_cx(y, q + s * (4 * p + 2), r.y2);
      store_cx(y, q + s * (4 * p + 3), r.y3);
    }
  }
}

// The first stage (stride 1), four butterflies side by side, their outputs transposed into place.
void radix4_first_lanes(ConstSplit x, Split y, const Twiddles& t) noexcept {
  const std::size_t q4 = t.quarter;
  for (std::size_t p = 0; p < q4; p += kWidth) {
    Quad<Lanes> r = butterfly4(load_cx<Lanes>(x, p), load_cx<Lanes>(x, p + q4), load_cx<Lanes>(x, p + 2 * q4),
                               load_cx<Lanes>(x, p + 3 * q4), t.at<Lanes>(0, p), t.at<Lanes>(1, p), t.at<Lanes>(2, p));
    transpose(r.y0.re, r.y1.re, r.y2.re, r.y3.re);
    transpose(r.y0.im, r.y1.im, r.y2.im, r.y3.im);
    store_cx(y, 4 * p, r.y0);
    store_cx(y, 4 * p + 4, r.y1);
    store_cx(y, 4 * p + 8, r.y2);
    store_cx(y, 4 * p + 12, r.y3);
  }
}

// The last stage when the length is not a power of four: length 2, stride s.
template <class V>
void radix2_last(ConstSplit x, Split y, std::size_t s) noexcept {
  constexpr std::size_t step = sizeof(V) / sizeof(float);
  for (std::size_t q = 0; q < s; q += step) {
    const Cx<V> a = load_cx<V>(x, q), b = load_cx<V>(x, q + s);
    store_cx(y, q, a + b);
    store_cx(y, q + s, a - b);
  }
}

// The even and odd samples as the real and imaginary parts of half as many complex values.
void deinterleave(const float* in, Split z, std::size_t m) noexcept {
  std::size_t j = 0;
  for (; j + kWidth <= m; j += kWidth) {
    const Lanes lo = load<Lanes>(in + 2 * j), hi = load<Lanes>(in + 2 * j + kWidth);
    store(z.re + j, Lanes(__builtin_shufflevector(lo, hi, 0, 2, 4, 6)));
    store(z.im + j, Lanes(__builtin_shufflevector(lo, hi, 1, 3, 5, 7)));
  }
  for (; j < m; ++j) {
    z.re[j] = in[2 * j];
    z.im[j] = in[2 * j + 1];
  }
}

// Bins k and m - k of the real transform from bins k and m - k of the half-length complex one:
// X_k = E_k + w^k O_k with E_k = (Z_k + conj Z_(m-k)) / 2 and O_k = (Z_k - conj Z_(m-k)) / 2i;
// X_(m-k) reuses the same products, w^(m-k) being -conj w^k.
template <class V>
void unpack_pair(Cx<V> zk, Cx<V> zmk, Cx<V> w, Cx<V>& xk, Cx<V>& xmk) noexcept {
  const V half = splat<V>(0.5f);
  const V er = (zk.re + zmk.re) * half, ei = (zk.im - zmk.im) * half;
  const V orr = (zk.im + zmk.im) * half, oi = (zmk.re - zk.re) * half;
  const V t1 = w.re * orr - w.im * oi, t2 = w.re * oi + w.im * orr;
  xk = {er + t1, ei + t2};
  xmk = {er - t1, t2 - ei};
}

}  // namespace

// KissFFT's real transform needs an even length; odd lengths go through its complex transform
// with zero imaginary parts. Powers of two from kOwnMinimum on use our own transform: a
// half-length complex Stockham FFT (radix 4, one radix-2 stage for odd powers of two) on split
// real and imaginary parts, then the real-input unpacking.
struct RealFft::Plan {
  kiss_fftr_cfg real = nullptr;
  kiss_fft_cfg complex = nullptr;
  // Odd lengths only.
  std::vector<kiss_fft_cpx> in;
  std::vector<kiss_fft_cpx> out;
  // KissFFT's bins for forward_split to part, kept so that a call allocates nothing.
  std::vector<std::complex<float>> kiss_bins;

  // Our own transform: m = n / 2 complex points.
  std::size_t m = 0;
  std::vector<float> stage_twiddles;    // every radix-4 stage's twiddles, first stage first
  std::vector<std::size_t> quarters;    // each radix-4 stage's n / 4
  std::vector<float> unpack_twiddles;   // w^k, k in [0, m / 2]: real parts then imaginary parts
  std::vector<float> scratch;           // two split buffers of m values and the split output
  bool own() const noexcept { return m != 0; }

  ~Plan() {
    std::free(real);
    std::free(complex);
  }

  void build_own(std::size_t n) {
    m = n / 2;
    for (std::size_t length = m; length >= 4; length /= 4) {
      const std::size_t q4 = length / 4;
      quarters.push_back(q4);
      for (std::size_t k = 1; k <= 3; ++k) {
        for (std::size_t p = 0; p < q4; ++p) stage_twiddles.push_back(unit_root(k * p, length).real());
        for (std::size_t p = 0; p < q4; ++p) stage_twiddles.push_back(unit_root(k * p, length).imag());
      }
    }
    const std::size_t pairs = m / 2 + 1;
    unpack_twiddles.resize(2 * pairs);
    for (std::size_t k = 0; k < pairs; ++k) {
      const std::complex<float> w = unit_root(k, n);
      unpack_twiddles[k] = w.real();
      unpack_twiddles[pairs + k] = w.imag();
    }
    scratch.assign(4 * m + 2 * (m + 1), 0.0f);
  }

  // The half-length transform of z (in the first buffer); returns where its result lies.
  ConstSplit complex_transform(Split a, Split b) const noexcept {
    Split x = a, y = b;
    std::size_t s = 1;
    const float* w = stage_twiddles.data();
    for (std::size_t q4 : quarters) {
      const Twiddles t{w, q4};
      const ConstSplit from{x.re, x.im};
      if (s >= kWidth) radix4_strided<Lanes>(from, y, s, t);
      else if (s == 1 && q4 % kWidth == 0) radix4_first_lanes(from, y, t);
      else radix4_strided<float>(from, y, s, t);
      w += 6 * q4;
      s *= 4;
      std::swap(x, y);
    }
    if (s < m) {
      const ConstSplit from{x.re, x.im};
      if (s >= kWidth) radix2_last<Lanes>(from, y, s);
      else radix2_last<float>(from, y, s);
      std::swap(x, y);
    }
    return {x.re, x.im};
  }

  // The n / 2 + 1 bins of `samples` as split parts into re and im.
  void forward_own(const float* samples, float* re, float* im) {
    float* base = scratch.data();
    const Split a{base, base + m}, b{base + 2 * m, base + 3 * m};
    deinterleave(samples, a, m);
    const ConstSplit z = complex_transform(a, b);
    re[0] = z.re[0] + z.im[0];
    im[0] = 0.0f;
    re[m] = z.re[0] - z.im[0];
    im[m] = 0.0f;
    const std::size_t pairs = m / 2 + 1;
    const Split bins{re, im};
    const ConstSplit w{unpack_twiddles.data(), unpack_twiddles.data() + pairs};
    const std::size_t half = m / 2;
    // Pairs k and m - k for k in [1, m / 2); bin m / 2 is its own partner.
    std::size_t k = 1;
    for (; k + kWidth <= half; k += kWidth) {
      const std::size_t mirror = m - k - (kWidth - 1);
      const Cx<Lanes> zmk = load_cx<Lanes>(z, mirror);
      Cx<Lanes> xk, xmk;
      unpack_pair(load_cx<Lanes>(z, k), Cx<Lanes>{reversed(zmk.re), reversed(zmk.im)}, load_cx<Lanes>(w, k), xk, xmk);
      store_cx(bins, k, xk);
      store_cx(bins, mirror, Cx<Lanes>{reversed(xmk.re), reversed(xmk.im)});
    }
    for (; k <= half; ++k) {
      Cx<float> xk, xmk;
      unpack_pair(load_cx<float>(z, k), load_cx<float>(z, m - k), load_cx<float>(w, k), xk, xmk);
      // At k = m / 2 the first form is the bin's.
      store_cx(bins, m - k, xmk);
      store_cx(bins, k, xk);
    }
  }
};

RealFft::RealFft(std::size_t n, std::unique_ptr<Plan> plan) : n_(n), plan_(std::move(plan)) {}
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;
RealFft::~RealFft() = default;

Result<RealFft> RealFft::create(std::size_t n) {
  if (n == 0) return Error::of(ErrorKind::Other, "FFT length must be positive");
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return Error::of(ErrorKind::Other, "FFT length " + std::to_string(n) + " is too large");
  auto plan = std::make_unique<Plan>();
  const int length = static_cast<int>(n);
  if (n >= kOwnMinimum && std::has_single_bit(n)) {
    plan->build_own(n);
    return RealFft(n, std::move(plan));
  }
  if (n % 2 == 0) {
    plan->real = kiss_fftr_alloc(length, 0, nullptr, nullptr);
  } else {
    plan->complex = kiss_fft_alloc(length, 0, nullptr, nullptr);
    plan->in.resize(n);
    plan->out.resize(n);
  }
  if (plan->real == nullptr && plan->complex == nullptr)
    return Error::of(ErrorKind::Other, "cannot plan an FFT of length " + std::to_string(n));
  plan->kiss_bins.resize(n / 2 + 1);
  return RealFft(n, std::move(plan));
}

void RealFft::forward(std::span<const float> in, std::span<std::complex<float>> out) {
  Plan& plan = *plan_;
  if (plan.own()) {
    float* split = plan.scratch.data() + 4 * plan.m;
    const std::size_t count = bins();
    forward_split(in, std::span(split, count), std::span(split + count, count));
    for (std::size_t k = 0; k < count; ++k) out[k] = {split[k], split[count + k]};
    return;
  }
  if (plan.real != nullptr) {
    kiss_fftr(plan.real, in.data(), reinterpret_cast<kiss_fft_cpx*>(out.data()));
    return;
  }
  for (std::size_t j = 0; j < n_; ++j) plan.in[j] = kiss_fft_cpx{in[j], 0.0f};
  kiss_fft(plan.complex, plan.in.data(), plan.out.data());
  for (std::size_t k = 0; k < bins(); ++k) out[k] = {plan.out[k].r, plan.out[k].i};
}

void RealFft::forward_split(std::span<const float> in, std::span<float> re, std::span<float> im) {
  Plan& plan = *plan_;
  if (plan.own()) {
    plan.forward_own(in.data(), re.data(), im.data());
    return;
  }
  std::vector<std::complex<float>>& bins_out = plan.kiss_bins;
  forward(in, bins_out);
  for (std::size_t k = 0; k < bins_out.size(); ++k) {
    re[k] = bins_out[k].real();
    im[k] = bins_out[k].imag();
  }
}

}  // namespace zembrel
