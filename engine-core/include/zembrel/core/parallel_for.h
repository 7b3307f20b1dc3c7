// Independent pieces of one computation spread over threads the caller owns.
#pragma once

#include <cstddef>
#include <functional>

namespace zembrel {

// Runs work(i) once for every i below `count`, in any order and on any of the caller's
// threads, and returns once every call has finished. work must not throw.
using ParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t)>& work)>;

// work(i) for every i in order on the calling thread: the runner when none is given.
inline void run_in_order(std::size_t count, const std::function<void(std::size_t)>& work) {
  for (std::size_t i = 0; i < count; ++i) work(i);
}

// work(i) for every i below `count` on *parallel, or in order when there is none.
inline void run_spread(const ParallelFor* parallel, std::size_t count, const std::function<void(std::size_t)>& work) {
  if (parallel != nullptr && *parallel) (*parallel)(count, work);
  else run_in_order(count, work);
}

}  // namespace zembrel
