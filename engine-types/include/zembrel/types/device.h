// The compute device a caller asks for.
#pragma once

#include <cstdint>
#include <string>

namespace zembrel {

// Holds a caller's choice of compute device as a kind and an index. New values come from the three
// factories, since the constructor is private. The automatic and cpu factories store index 0, so
// cuda_index() tells something only when is_cuda() is true, and equality compares both fields.
class Device {
 public:
  enum class Kind : std::uint8_t { Auto, Cpu, Cuda };

  static Device automatic() { return Device(Kind::Auto, 0); }
  static Device cpu() { return Device(Kind::Cpu, 0); }
  static Device cuda(std::uint32_t index) { return Device(Kind::Cuda, index); }

  Kind kind() const noexcept { return kind_; }
  std::uint32_t cuda_index() const noexcept { return index_; }
  bool is_cuda() const noexcept { return kind_ == Kind::Cuda; }
  // "auto", "cpu" or "cuda:{index}".
  std::string text() const;

  friend bool operator==(const Device&, const Device&) = default;

 private:
  Device(Kind kind, std::uint32_t index) : kind_(kind), index_(index) {}

  Kind kind_;
  std::uint32_t index_;
};

}  // namespace zembrel
