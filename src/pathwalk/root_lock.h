// A lock that no other user can take: flock on a file of the program's own
// user (root) alone, mode 0600, in a folder opened through the walk of
// folder_walk.h. A lock on anything another user can open (a folder, a file
// others may read) is one that user can hold for ever; this one only root
// can open, so only root can hold it.
//
// The file is made and opened without following a link and never blocks on a
// FIFO. Whatever stands under its name that is not such a file (a link, a
// FIFO, a folder, a file another user owns or may open, a file with more than
// one name) is removed and a fresh file made in its place. A file of root's
// alone is kept: only its present mode is seen, so one that root opened to
// others and narrowed again keeps whatever another user opened meanwhile. The
// program never does that: it makes the file with mode 0600 and never changes
// it. The file is never removed by its holders: a lock on a file that goes
// away is no lock for whoever opens the name next.
#pragma once

#include <string>

#include "pathwalk/unique_fd.h"

namespace quon::pathwalk {

enum class LockAttempt {
    kTaken,   // this process holds the lock now
    kBusy,    // another open of the file holds it
    kFailed,  // the file could not be made or opened: errno tells why
};

// One attempt, without waiting, at the lock file `name` in the open folder
// `folder` (an O_PATH descriptor of the walk will do). On kTaken `held` keeps
// the open file, and the lock with it until it is closed.
LockAttempt try_root_lock(int folder, const std::string& name, UniqueFd& held);

}  // namespace quon::pathwalk
