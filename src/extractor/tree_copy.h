// The one copy of a tree inside the extraction folder: l64/ and
// updaterollback/ into the folder, and the payload where it is copied rather
// than moved. After an installer ran, anything may stand in the folder (links,
// FIFOs, devices, mounts), so the copy works by descriptor only and takes
// nothing but what the package holds:
// - no symbolic link is followed, in the tree copied or on the way of the
//   copy (a link to a folder where a folder goes is not written through);
// - nothing is copied from or written into what is on another mount than the
//   folder holding it (pathwalk/same_mount.h): neither a folder with
//   something mounted on it nor a file with a file mounted on it, a bind mount
//   of the same file system too;
// - only regular files are copied, and only regular files are replaced: a
//   FIFO, device or socket in the tree or at a target name is refused, named,
//   without being opened, so nothing blocks or acts;
// - trees of any depth are copied, one source folder open at a time and the
//   target folder beside it (FolderDescent), whatever the length of the paths;
// - once the run is ending (core/run_stop.h) it stops at the next block or
//   entry, with ECANCELED.
// Files of the same name are replaced (written under a fresh name and renamed
// over them), other files kept, folders merged; each copy gets its source's
// permission bits but never a set-user-ID, set-group-ID or sticky bit.
#pragma once

#include <string>

namespace quon {

// Copies the entry `name` of the opened folder `from` into the opened folder
// `to` under the same name, and for a folder all it holds. `from_path` and
// `to_path` name the entry and its copy in messages. The copy goes on past a
// problem with the next entry; the first one is returned in words
// ("<path>: <reason>", escaped, for the console), empty when all of it came.
// A link met is also logged (log_link_left_alone) under the step `step`.
std::string copy_entry(int from, int to, const std::string& name, const std::string& from_path,
                       const std::string& to_path, const char* step);

}  // namespace quon
