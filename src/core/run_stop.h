// That the run was told to end (SIGTERM, SIGHUP, or a keyboard signal at a
// moment it ends the run): the termination handler notes it, and the runner's
// own long steps that no installer stop or controller wait covers, the
// extraction of the package above all, give up within moments of it.
#pragma once

namespace quon {

// What a step that a stop cut short says of why it failed.
inline constexpr const char kRunEnding[] = "the run is ending";

// Async-signal-safe: called from the termination signal handler.
void note_run_ending() noexcept;

// True once note_run_ending() was called.
bool run_ending() noexcept;

// The runner's way of settling a run's outcome: once settled, a signal that
// comes later no longer fails the run. Returns true when it was settled
// before any signal came, false when the run is ending.
using OutcomeSettler = bool (*)();
void set_outcome_settler(OutcomeSettler settle) noexcept;

// Settles the outcome of a step that is complete (the extract command's
// last move): true when no signal came before it, so that the run ends with
// that outcome; false when the run is ending and the step is to be undone.
// Without a settler, true while the run is not ending.
bool settle_run_outcome();

}  // namespace quon
