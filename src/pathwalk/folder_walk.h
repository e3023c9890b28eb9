// The walk to a file of the program's own at a fixed path (the lock, the logs,
// the installer and USB-NIC records, the extraction folder), as a process
// running as root must walk it. The folders on the way are opened one at a
// time from the root (or the working folder, for a relative path). A folder or
// a symbolic link among them is taken only when root alone could have made it
// or put another in its place:
//  - every link is owned by root, and so is every folder on the way (the
//    first, and the last, which holds the file), or by the user the walk runs
//    as, which is root whenever the program does its work;
//  - a folder that every user may write holds nothing that is taken, nor the
//    file, unless it is sticky (then only an entry's owner or the folder's may
//    replace the entry). A folder of root's that its group may write is root's
//    own delegation (as some distributions ship /var/log) and is trusted.
// Anything else is refused, and so is a chain of more than 40 links. A
// folder that every user may write and that is not sticky is refused itself
// whatever the walk finds, or does not find, in it: a missing entry there is
// that folder's refusal, not the entry's absence. A
// relative link target is taken from the folder that holds the link; every
// link of a chain and every folder it leads through is held to the same rule.
// The last component (the file itself) is never followed here: the caller
// opens it relative to the folder, without following a link. Each folder and
// link is looked at once, so a walk costs the length of the path and of the
// link targets it follows.
//
// A path the user named (the extract command's folder, a user log) takes the
// same walk with one difference, its rule: every folder and link on the way
// is taken whoever owns it, as the kernel takes them (and missing folders are
// made as mkdir -p makes them), for the user chose the path; a chain of more
// than 40 links still ends it, and the last component is still the caller's.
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
    std::string path;             // the component the walk stopped at, as walked
    int error = 0;                // the system's error number; ELOOP for a refused link,
                                  // EPERM for a refused folder
    bool link_refused = false;    // a link that another user could have made or replaced
    bool folder_refused = false;  // a folder another user owns, or one all may write, not sticky
    uid_t owner = 0;              // the refused folder's owner: not root, or the folder is open
};

// The failure in words, naming the component: "<path>: <system's reason>";
// "<path> is a symbolic link that a user other than root could have made or
// replaced"; "<path> is a folder owned by user <uid>, not by root"; or
// "<path> is a folder that every user may write and that is not sticky".
std::string describe(const WalkFailure& failure);

// Opens (O_PATH) the folder that holds the last component of `path`, which
// is left in `leaf`. -1 with errno set otherwise, and the reason in `failure`
// when given: EISDIR for a path without a last component, ELOOP for a refused
// link or too many of them, EPERM for a refused folder.
int open_parent_folder(std::string_view path, std::string& leaf, WalkFailure* failure = nullptr);

// The same, making each folder on the way that does not exist with `mode`
// (the umask applies) in the folder opened before it, and then walking it
// like any other. Nothing is made beyond a link or in a folder that is refused.
int make_parent_folders(std::string_view path, std::string& leaf, mode_t mode,
                        WalkFailure* failure = nullptr);

// Opens (O_PATH) the folder `path` names, its last component walked like the
// others: a link there is followed only by the rule above. "/" and "." are
// the root and the working folder.
int open_folder(std::string_view path, WalkFailure* failure = nullptr);

// open_parent_folder and make_parent_folders for a path the user named.
int open_parent_folder_as_named(std::string_view path, std::string& leaf,
                                WalkFailure* failure = nullptr);
int make_parent_folders_as_named(std::string_view path, std::string& leaf, mode_t mode,
                                 WalkFailure* failure = nullptr);

}  // namespace quon::pathwalk
