// Working inside one folder opened once. The extract command's folder may
// belong to another user, who can rename it, or anything in it, at any
// moment: the folder is opened by its path once, and every later step works
// relative to that descriptor, never by the path again. The run's own work
// in it is done in a folder only root may enter (make_private_folder), as
// the update's extraction folder is one. Nothing in it is reached through a
// symbolic link: the package holds none, so a link found there was not made
// by the package, and is left as it is and logged.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pathwalk/same_mount.h"

namespace quon {

// The path without trailing slashes, so that the last component is the entry
// itself; "/" stays.
std::string without_trailing_slashes(const std::string& path);

// Opens the folder itself for reading, close-on-exec. The way to it is
// followed as the kernel follows it; the folder is never a symbolic link
// itself, trailing slashes or not (ENOTDIR). -1 with errno set otherwise.
int open_folder_itself(const std::string& path);

// The entries of an opened folder in the order the system lists them, "."
// and ".." left out. 0, or the system's error number.
int list_entry_names(int folder, std::vector<std::string>& names);

// True when the entry `name` of the opened folder is a symbolic link.
bool is_link_at(int folder, const std::string& name);

// Logs (debug log) that `step` left the symbolic link at `path` as it is.
void log_link_left_alone(const std::string& step, const std::string& path);

// Opens the folder `name` of the opened `folder` (O_DIRECTORY, O_NOFOLLOW and
// O_CLOEXEC added to `flags`) only when it lies on the same file system and
// mount as `folder` (the one test of the same mount, pathwalk::open_here): a
// walk that works on what it finds there never leaves its own file system.
// -1 with errno set otherwise: EXDEV for a folder on another device or
// mount, or with something mounted on it (a bind mount of a folder of the
// same file system too), ELOOP for a link.
int open_folder_here(int folder, const std::string& name, int flags = O_RDONLY);

// Which file an entry is, whatever name it has by then.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// True when the entry `name` of the opened folder is, without following a
// link, the file `id`.
bool entry_is(int folder, const std::string& name, const FileId& id);

// Makes a folder that only the process's user can enter inside the opened
// `folder`, under a fresh hidden name (left in `name`), and opens it. Another
// user who may write `folder` may rename the new folder away before it is
// opened and put one of its own there: the folder opened is taken only when
// it is a folder (not a link), the process's user's own, open to neither its
// group nor others, and empty, as the one made is. In a set-group-ID
// `folder` it has that folder's group and set-group-ID bit, as every folder
// made there has, so that what the run makes in it gets the group too; its
// group still may not enter it. -1 with errno set otherwise (EPERM for a
// folder that is not the one made), and the folder made is not left behind:
// removed, unless someone else took it away from its name first.
int make_private_folder(int folder, std::string& name, FileId& id);

// A walk down a tree by descriptor, one folder open at a time, for a folder
// that only the process's user can enter (nothing in it is renamed by anyone
// else meanwhile): no depth a package can have ends it, and neither the path
// length nor the number of open descriptors grows with the depth. It goes
// back up through "..", checked to be the folder it came down from.
class FolderDescent {
  public:
    FolderDescent() = default;
    FolderDescent(const FolderDescent&) = delete;
    FolderDescent& operator=(const FolderDescent&) = delete;
    ~FolderDescent();

    // Starts at the opened folder `top` (not taken over), named `path` in
    // messages. 0, or the system's error number of listing it.
    int start(int top, std::string path);
    // The folder being walked, and its path for messages.
    int folder() const { return current_ >= 0 ? current_ : top_; }
    const std::string& path() const { return path_; }
    std::string path_of(const std::string& name) const { return path_ + "/" + name; }
    // How many folders below the top the walk is.
    std::size_t depth() const { return levels_.size() - 1; }
    // The next entry of the folder being walked, in the order the system
    // lists them; false when none is left.
    bool next(std::string& name);
    // Goes down into `child`, the entry `name` of the folder being walked,
    // opened there as a folder (taken over). 0, or the system's error number
    // of looking at or listing it; the walk then stays where it was.
    int enter(int child, const std::string& name);
    // Goes back up to the folder it came down from; the name of the folder
    // left is put in `left`. 0, or the system's error number (ESTALE when the
    // folder above is not the one it came down from).
    int leave(std::string& left);

  private:
    struct Level {
        FileId id;
        std::vector<std::string> names;
        std::size_t next = 0;
        std::size_t path_length = 0;  // of the folder above, to cut `path_` back
    };
    int top_ = -1;
    int current_ = -1;  // owned while below the top
    std::string path_;
    std::vector<Level> levels_;
};

// What a removal left: each entry "<path>: <reason>", the path as the walk
// names it (from the entry removed, not escaped), at most kRemovalLeftNamed
// of them, and how many more there were.
inline constexpr std::size_t kRemovalLeftNamed = 10;
struct RemovalLeft {
    std::vector<std::string> entries;
    std::size_t more = 0;
    bool not_there = false;  // the entry itself was not there: nothing was left
};

// Removes the entry `name` of the opened folder and, for a folder, all it
// holds, however deep, working relative to the folders opened on the way and
// following no link (FolderDescent), in one walk: the folder is one only the
// process's user may enter, so nothing else changes it meanwhile but what
// the run started itself. It never leaves the file system of the folder
// holding `name` (open_folder_here): a folder on another device, or with
// something mounted on it, `name` itself too, is left as it is, noted as a
// busy mount point (EBUSY), as is a file with a file mounted on it. It goes
// on past what it cannot remove (such a mount, a file made immutable): only
// that, and the folders holding it, stay. 0, or the first error; what is
// left is put in `left`, when given.
int remove_entry_at(int folder, const std::string& name, RemovalLeft* left = nullptr);

// remove_entry_at for a folder held open: what is below the opened `folder`
// is removed through it, and then the folder itself, the entry `name` of the
// opened `parent`, when it is still that folder (-1: it is not removed). A
// mount on the folder or on the folder that holds it since changes nothing:
// neither is reached by a path. 0, or the first error.
int remove_held_folder(int parent, const std::string& name, int folder, RemovalLeft* left);

// remove_entry_at for the run's own `path`, from the folder that holds it,
// reached as the run reaches its own files (open_folder_of); the last
// component is put in `leaf`, when given, and cleared when that folder could
// not be opened. 0, or the first error.
int remove_path(const std::string& path, RemovalLeft* left = nullptr, std::string* leaf = nullptr);

}  // namespace quon
