#include "zembrel/core/fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace zembrel {

// The even path writes KissFFT's bins straight into the caller's complex values.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>) && alignof(kiss_fft_cpx) <= alignof(std::complex<float>));

// KissFFT's real transform needs an even length; odd lengths go through its
// complex transform with zero imaginary parts.
struct RealFft::Plan {
  kiss_fftr_cfg real = nullptr;
  kiss_fft_cfg complex = nullptr;
  // Odd lengths only.
  std::vector<kiss_fft_cpx> in;
  std::vector<kiss_fft_cpx> out;

  ~Plan() {
    std::free(real);
    std::free(complex);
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
  if (n % 2 == 0) {
    plan->real = kiss_fftr_alloc(length, 0, nullptr, nullptr);
  } else {
    plan->complex = kiss_fft_alloc(length, 0, nullptr, nullptr);
    plan->in.resize(n);
    plan->out.resize(n);
  }
  if (plan->real == nullptr && plan->complex == nullptr)
    return Error::of(ErrorKind::Other, "cannot plan an FFT of length " + std::to_string(n));
  return RealFft(n, std::move(plan));
}

void RealFft::forward(std::span<const float> in, std::span<std::complex<float>> out) {
  Plan& plan = *plan_;
  if (plan.real != nullptr) {
    kiss_fftr(plan.real, in.data(), reinterpret_cast<kiss_fft_cpx*>(out.data()));
    return;
  }
  for (std::size_t j = 0; j < n_; ++j) plan.in[j] = kiss_fft_cpx{in[j], 0.0f};
  kiss_fft(plan.complex, plan.in.data(), plan.out.data());
  for (std::size_t k = 0; k < bins(); ++k) out[k] = {plan.out[k].r, plan.out[k].i};
}

}  // namespace zembrel
