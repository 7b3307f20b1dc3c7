/*
 * Lets ONNX Runtime take memory from the process-wide block cache, through a C function table
 * registered with the environment.
 */
#include "zembrel/cpu/ort_allocator.h"

#include "zembrel/core/block_cache.h"
#include "zembrel/cpu/ort.h"

namespace zembrel::ort {
namespace {

// Deriving from the C struct lets block_info cast the pointer it receives back to reach info.
struct SessionAllocator : OrtAllocator {
  OrtMemoryInfo* info = nullptr;
};

void* alloc_block(OrtAllocator*, std::size_t bytes) { return process_block_cache().allocate(bytes); }
void free_block(OrtAllocator*, void* block) { process_block_cache().release(block); }
const OrtMemoryInfo* block_info(const OrtAllocator* allocator) {
  return static_cast<const SessionAllocator*>(allocator)->info;
}

}  // namespace

OrtStatus* register_session_allocator(const OrtApi& api, OrtEnv* env) {
  // Kept for the process, as the environment that holds it.
  static SessionAllocator* allocator = new SessionAllocator{};
  // A null info means the setup is not complete, so a call after a failed one repeats it, while
  // later calls reuse the finished table.
  if (allocator->info == nullptr) {
    allocator->version = kApiVersion;
    allocator->Alloc = alloc_block;
    allocator->Free = free_block;
    allocator->Info = block_info;
    allocator->Reserve = alloc_block;
    if (OrtStatus* status = api.CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &allocator->info))
      return status;
  }
  return api.RegisterAllocator(env, allocator);
}

}  // namespace zembrel::ort
