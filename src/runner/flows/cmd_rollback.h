// The rollback module: the list of payload files for the package's rollback
// program "UpdRollBack", running that program, the recursive copy that payload
// placement uses, and the framework rollback after an update.
#pragma once

#include <string>
#include <vector>

#include "core/result_codes.h"
#include "documents/selfextractable_controller.h"

namespace quon {

// Copies the tree `source` into `destination` (created one level deep when
// missing; files of the same name replaced, other files kept). Returns true
// when it failed, with `why` (when given) naming the file and the cause; a
// source that is not a directory is nothing to copy. It never leaves the
// file systems of the two folders: a folder or file of either on another
// mount or device than the folder holding it (something mounted there) is a
// failure (EXDEV), and nothing is copied into or out of it.
bool copy_dir(const std::string& source, const std::string& destination,
              std::string* why = nullptr);

// Writes folder/"UpdRollBack.lst", one "./" + name line per payload file.
// 0 written; 1 for an empty list (no file) or when the file could not be
// created, written or closed: then `why`, when given, says so with the file
// and the cause ("The rollback list PATH could not be written: CAUSE"; left
// as it is for an empty list).
int write_rollback_list(const std::string& folder, std::vector<std::string> names,
                        std::string* why = nullptr);

// Runs "UpdRollBack" in the folder: 0 success, 12 failure. `started`, when
// given, says whether the program was started (a run that is ending starts
// none).
ResultCode run_upd_rollback(const std::string& folder, bool* started = nullptr);

// After a successful update: runs the rollback program over the payload files
// when the package and the server require the framework to do it. True when
// the run is ending and a rollback that is due is therefore left undone (no
// program starts then); with the server's generation not known, one that
// either generation's rule asks for counts as due.
bool rollback_through_framework(const SelfExtractableController& controller);

// Before K17: moves the entries of extraction_dir/payload into the folder and
// removes payload/. 0 placed, 1 something could not be moved (`why`, when
// given, names the first entry and the cause).
ResultCode move_payload_entries(const std::string& extraction_dir, std::string* why = nullptr);

}  // namespace quon
