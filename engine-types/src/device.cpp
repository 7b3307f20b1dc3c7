/*
 * Spells a device as text; a CUDA device carries its index, as in "cuda:1".
 */
#include "zembrel/types/device.h"

namespace zembrel {

std::string Device::text() const {
  switch (kind_) {
    case Kind::Auto: return "auto";
    case Kind::Cpu: return "cpu";
    case Kind::Cuda: return "cuda:" + std::to_string(index_);
  }
  return "cpu";
}

}  // namespace zembrel
