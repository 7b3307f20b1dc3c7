// Forward real-input FFT of any length, shared by every spectrogram front end.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "zembrel/types/result.h"

namespace zembrel {

// An unnormalised forward transform of n real values into n / 2 + 1 complex
// bins, X_k = sum_j x_j e^(-2 pi i k j / n). A plan keeps scratch buffers, so
// one plan serves one thread at a time.
class RealFft {
 public:
  // Fails (with the reason as text) for n == 0 or when the plan cannot be made.
  static Result<RealFft> create(std::size_t n);

  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  ~RealFft();

  std::size_t size() const noexcept { return n_; }
  std::size_t bins() const noexcept { return n_ / 2 + 1; }

  // in.size() must be size() and out.size() bins().
  void forward(std::span<const float> in, std::span<std::complex<float>> out);
  // The same bins with their real and imaginary parts apart; re.size() and im.size() bins().
  void forward_split(std::span<const float> in, std::span<float> re, std::span<float> im);

 private:
  struct Plan;
  RealFft(std::size_t n, std::unique_ptr<Plan> plan);

  std::size_t n_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace zembrel
