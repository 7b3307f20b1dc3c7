// Ctrl-C during engine calls: the probe that engine loops reach through interrupt::check().
#pragma once

#include <Python.h>

namespace zembrel::py {

// Installs the process's probe: it takes the interpreter lock briefly and runs Python's signal
// handlers; an exception one of them raised is kept, on the calling thread, for the call's end.
void install_interrupt_probe() noexcept;

// With the interpreter lock held, at a call's end: sets the kept exception and returns true,
// or returns false when there is none.
bool raise_pending_interrupt() noexcept;
// Drops a kept exception (another one is already set).
void drop_pending_interrupt() noexcept;

}  // namespace zembrel::py
