// The single-instance guard: a lock file naming the running instance's process
// ID, and an abstract UNIX socket name that only one process can bind. The
// socket stays bound until the process ends, which also covers a run that dies
// without cleaning up.
#pragma once

#include <string>

#include "core/result_codes.h"

namespace quon {

// 0 when this process now holds the guard, 176 when another instance runs or
// the guard could not be taken. Logs to the debug log. When the lock file
// could not be had for a reason of its own (its folder refused or missing,
// no space), `refusal` receives the console text naming its path and the
// reason; it is left alone when another instance runs.
ResultCode acquire_single_instance(std::string* refusal = nullptr);

// Deletes the lock file; main calls it only for a run that took the guard as root.
void release_resource();

}  // namespace quon
