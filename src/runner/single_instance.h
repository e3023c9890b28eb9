// The single-instance guard: a lock file naming the running instance's process
// ID, an abstract UNIX socket name that only one process can bind, and a lock
// that only root can take (".instance.lock" beside the lock file). The name
// counts only while root holds it: any user can bind it, and a name another
// user holds is logged and left to the root lock. The socket and the root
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
// reason; it is left alone when another instance runs.
ResultCode acquire_single_instance(std::string* refusal = nullptr);

// Deletes the lock file; main calls it only for a run that took the guard as root.
void release_resource();

namespace testing {
// Lets go of the name and the root lock, as the end of the process would: a
// test takes the guard again in the same process.
void let_go_of_the_guard_for_testing();
}  // namespace testing

}  // namespace quon
