// The extraction folder, held open from the moment it is made until it is
// removed. Installers run in it and may leave anything there (links, hard
// links, FIFOs, devices, mounts, even a mount on the folder itself or on its
// parent), so the run never reaches it by its path again: every later step
// works relative to this descriptor, through the module's ways in
// (read_below.h, write_document.h, same_mount.h, and the removal's walk).
#pragma once

#include <string>

namespace quon::pathwalk {

// The held folder's descriptor (close-on-exec, opened for reading), or -1
// when the run holds none.
int extraction_folder();

// The path it was made at, for messages and for the names the run gives its
// children; empty when none is held.
const std::string& extraction_folder_path();

// Takes over `fd`, the folder just made at `path` (or, in a debug build, the
// working folder), and `parent`, the folder it was made in (-1: none, the
// working folder, which the run does not remove), closing those held before.
void hold_extraction_folder(int fd, std::string path = {}, int parent = -1);

// The folder the held one was made in and its name there, for its removal;
// -1 when none is held.
int extraction_folder_parent();
const std::string& extraction_folder_name();

// Closes the held folder, if any.
void release_extraction_folder();

// The held folder and `path` relative to it, in `relative`, when `path` is
// relative (the run works in the folder) or names something below the held
// folder by that folder's path: the folder is then reached by its
// descriptor, whatever was mounted on it or on its parent since. AT_FDCWD
// with `path` itself for a relative path while none is held; -1 (and `path`
// itself) for any other absolute path.
int below_extraction_folder(const std::string& path, std::string& relative);

}  // namespace quon::pathwalk
