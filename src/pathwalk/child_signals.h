#pragma once

namespace quon::pathwalk {

// In a child between fork and exec, with every signal blocked since before the
// fork: the parent's handlers go back to the default action, so that no signal
// runs the parent's code in the child; a signal ignored stays ignored.
// Async-signal-safe.
void drop_parent_handlers_in_child();

}  // namespace quon::pathwalk
