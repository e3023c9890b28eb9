// The single-instance guard: a lock file naming the running instance's process
// ID, an abstract UNIX socket name that only one process can bind, and a lock
// that only root can take (".instance.lock" beside the lock file). The name
// counts only while root holds it: any user can bind it, and a name another
// user holds, or one whose holder cannot be told, is left to the root lock. The socket and the root
// lock are held until the process ends, which also covers a run that dies
// without cleaning up.
#pragma once

#include <string>

#include "core/result_codes.h"

namespace quon {

// 0 when this process now holds the guard, 176 when another instance runs or
// the guard could not be taken. Logs to the debug log. When the lock file
// could not be had for a reason of its own (its folder refused or missing,
// no space), `refusal` receives the console text naming its path and the
// reason; it is left alone when another instance runs. When another instance
// is taken to run for a reason the console tells beside the refusal (an
// installer started by a run that has ended still runs), `reason` receives
// that line.
ResultCode acquire_single_instance(std::string* refusal = nullptr, std::string* reason = nullptr);

// Deletes the lock file; main calls it only for a run that took the guard as root.
void release_resource();

}  // namespace quon
