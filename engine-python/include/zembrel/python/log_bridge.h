// Forwards the engine's log records to Python's `logging`.
#pragma once

namespace zembrel::py {

// Installs the bridge as the process-wide log sink; a second call does nothing.
void install_log_bridge() noexcept;

}  // namespace zembrel::py
