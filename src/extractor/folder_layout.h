// Makes the extraction folder runnable: the package's programs and libraries
// come out of its l64/ sub-folder into the folder itself, and every file and
// folder below it gets the execute bits.
//
// Both steps work inside the folder as it was opened, never by its path
// again, and never through a symbolic link: a link found in it (the package
// holds none) is neither followed, written through nor changed, only logged
// (inside_folder.h). Trees are walked by descriptor, however deep (the
// folder is one only the process's user may enter, and the execute bits go
// on what it holds, never on it). Once the run
// is ending (core/run_stop.h) both stop at the next block or entry, with
// ECANCELED.
#pragma once

#include <string>

namespace quon {

// Copies every entry of folder/name into the folder through the one tree
// copy (tree_copy.h: files replaced, folders merged, each with its permission
// bits but never a set-user-ID, set-group-ID or sticky bit; nothing copied
// from or into what is mounted there, name itself too, which is a problem,
// EXDEV). Each problem is a log line, and the copy goes on with the next
// entry. `folder` is the opened folder (inside_folder.h), `shown_as` its path
// for the log lines. Returns the first problem in words ("<path>: <reason>";
// escaped, for the console), empty when every entry came up or there is no
// sub-folder.
std::string correct_dir_structure(int folder, const std::string& shown_as, const std::string& name);

// Adds the execute bits to everything below the opened folder, which keeps
// its own mode: the extraction folders (the update's and the extract
// command's) are ones only root may enter, and stay so. True when setting one
// failed; then `why`, when given, names the entry and the reason (escaped,
// for the console).
bool add_execute_permission(int folder, const std::string& shown_as, std::string* why = nullptr);

}  // namespace quon
