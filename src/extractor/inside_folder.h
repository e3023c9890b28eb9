// Working inside one folder opened once. The extract command's folder may
// belong to another user, who can rename it, or anything in it, at any
// moment: the folder is opened by its path once, and every later step works
// relative to that descriptor, never by the path again. Nothing in it is
// reached through a symbolic link: the package holds none, so a link found
// there was put there by someone else, and is left as it is and logged.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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
// group nor others, and empty, as the one made is. -1 with errno set
// otherwise (EPERM for a folder that is not the one made), and nothing is
// left behind that this call made.
int make_private_folder(int folder, std::string& name, FileId& id);

// Removes the entry `name` of the opened folder and, for a folder, all it
// holds, working relative to the folders opened on the way and following no
// link; trees are walked no deeper than 64 folders. 0, or the first error.
int remove_entry_at(int folder, const std::string& name);

}  // namespace quon
