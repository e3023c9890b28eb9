// The walk to a file of the program's own at a fixed path (the lock, the logs,
// the USB-NIC record), as a process running as root must walk it. The folders
// on the way are opened one at a time from the root (or the working folder,
// for a relative path). A symbolic link among them is followed only when root
// alone could have made it or put another in its place: the link is owned by
// root, and the folder holding it is owned by root and either writable by its
// owner alone or sticky. Any other link (another user's, or one in a folder
// that others may write without the sticky bit) is refused, and so is a chain
// of more than 40 links. A relative link target is taken from the folder that
// holds the link; every link of a chain is checked by the same rule. The last
// component (the file itself) is never followed here: the caller opens it
// relative to the folder, without following a link.
//
// Both the runner and the library side use this walk; it depends on nothing
// else of the program.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quon::pathwalk {

// The most links one walk follows, as the kernel allows.
inline constexpr int kMaxLinks = 40;

// Where and why a walk stopped.
struct WalkFailure {
    std::string path;           // the component the walk stopped at, as walked
    int error = 0;              // the system's error number; ELOOP for a refused link
    bool link_refused = false;  // a link that another user could have made or replaced
};

// The failure in words, naming the component: "<path>: <system's reason>", or
// "<path> is a symbolic link that a user other than root could have made or
// replaced".
std::string describe(const WalkFailure& failure);

// Opens (O_PATH) the folder that holds the last component of `path`, which
// is left in `leaf`. -1 with errno set otherwise, and the reason in `failure`
// when given: EISDIR for a path without a last component, ELOOP for a refused
// link or too many of them.
int open_parent_folder(std::string_view path, std::string& leaf, WalkFailure* failure = nullptr);

// The same, making each folder on the way that does not exist with `mode`
// (the umask applies) in the folder opened before it, and then walking it
// like any other. Nothing is made beyond a link that is refused.
int make_parent_folders(std::string_view path, std::string& leaf, mode_t mode,
                        WalkFailure* failure = nullptr);

// Opens (O_PATH) the folder `path` names, its last component walked like the
// others: a link there is followed only by the rule above. "/" and "." are
// the root and the working folder.
int open_folder(std::string_view path, WalkFailure* failure = nullptr);

}  // namespace quon::pathwalk
