#pragma once

#include <signal.h>
#include <spawn.h>

namespace quon::pathwalk {

// Async-signal-safe. Notes that the run itself has come to ignore `sig` (not
// the caller that started it): what the run starts from then on gets the
// signal at its default action, as it would have before.
void note_ignored_by_run(int sig) noexcept;

// In a child between fork and exec, with every signal blocked since before the
// fork: the parent's handlers go back to the default action, so that no signal
// runs the parent's code in the child; a signal ignored when the run started
// stays ignored, one the run came to ignore itself goes back to its default.
// Async-signal-safe.
void drop_parent_handlers_in_child();

// The same for a child that posix_spawn starts with `attributes`: the signals
// the run came to ignore itself are set back to their default in it, and it
// starts with no signal blocked, as the installers do, whatever the thread
// that starts it blocks (the action runner's workers leave the ending signals
// to the run's own thread).
void default_in_spawned_child(posix_spawnattr_t& attributes);

}  // namespace quon::pathwalk
