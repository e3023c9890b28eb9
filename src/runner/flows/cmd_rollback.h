// The rollback module: the list of payload files for the package's rollback
// program "UpdRollBack", running that program, the payload's placement, and
// the framework rollback after an update.
#pragma once

#include <string>
#include <vector>

#include "core/result_codes.h"
#include "documents/selfextractable_controller.h"
#include "pathwalk/unique_fd.h"

namespace quon {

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

// The extraction folder's payload/, set aside for its placement under a fresh
// name, so that an entry of it named "payload" is placed like any other, and
// opened there: the placement works on the folder opened, by descriptor. What
// an installer left in place of the folder is not set aside: a symbolic link
// (to a folder of the host, whose files are not the package's to move) or a
// folder with something mounted on it fails the placement, said; nothing
// there, or no folder, is no payload.
class PayloadAside {
  public:
    PayloadAside() = default;
    PayloadAside(const PayloadAside&) = delete;
    PayloadAside& operator=(const PayloadAside&) = delete;
    // A payload still set aside goes back under its name.
    ~PayloadAside() { put_back(); }

    // Sets payload/ of the opened extraction folder `folder`, named
    // `folder_path` in messages, aside. 0; ENOENT when there is no folder
    // payload/; else the system's error number, with `why` saying which
    // folder and why (escaped, for the console).
    int set_aside(int folder, const std::string& folder_path, std::string& why);
    // The payload's folder, set aside and opened.
    int folder() const { return opened_.get(); }

    // From K17 on: copies every entry of the payload into the extraction
    // folder (tree_copy.h), stopping at the first that did not come whole or
    // once the run is ending. The first problem in words, empty when all came.
    std::string copy_entries();
    // Puts the payload back under its name, where it stays after the copy; an
    // entry "payload" it held, copied there meanwhile, gets the rest merged in.
    void put_back();

    // Before K17: moves the entries of the payload into the extraction folder
    // (renamed there; a folder that cannot be, one of that name being there,
    // copied and removed) and removes the payload. 0 placed, 1 something
    // could not be moved (`why`, when given, names the first entry and the
    // cause).
    ResultCode move_entries(std::string* why);

  private:
    int top_ = -1;
    std::string top_path_;
    std::string name_;
    pathwalk::UniqueFd opened_;
};

}  // namespace quon
