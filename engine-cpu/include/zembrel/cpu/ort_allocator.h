// The CPU allocator every session uses (registered on the environment): the process's block
// cache (block_cache.h), small blocks from the C heap, large ones mapped once and kept after
// they are freed, so that the same-size activation blocks of repeated runs are not mapped,
// zero-filled and unmapped on every run.
#pragma once

#include "zembrel/cpu/ort_api.h"

namespace zembrel::ort {

// Registers the allocator on `env`, to be used by every session whose options ask for the
// environment's allocators. The status is the runtime's (nullptr for success).
OrtStatus* register_session_allocator(const OrtApi& api, OrtEnv* env);

}  // namespace zembrel::ort
