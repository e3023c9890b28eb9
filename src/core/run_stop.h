// That the run was told to end (SIGTERM, SIGHUP, or a keyboard signal at a
// moment it ends the run): the termination handler notes it, and the runner's
// own long steps that no installer stop or controller wait covers, the
// extraction of the package above all, give up within moments of it.
#pragma once

namespace quon {

// Async-signal-safe: called from the termination signal handler.
void note_run_ending() noexcept;

// True once note_run_ending() was called.
bool run_ending() noexcept;

}  // namespace quon
