// The controller steps around the installers: preparing the extraction
// folder (pre_install_check, extract), placing the payload (move_payload_dir),
// and the clean-up at the end of a flow, which for EXIT_REBOOT reboots the host.
#pragma once

#include <string>

#include "core/result_codes.h"
#include "documents/selfextractable_controller.h"

namespace quon {

// Unpacks the package's archive into the folder: 0, or 1 on failure, with
// `why`, when given, saying in one line what failed (for the console).
ResultCode extract(const std::string& folder, std::string* why = nullptr);

// Once per run: creates the extraction folder, unpacks the package into it,
// makes it the working directory and runnable, and writes the run's
// identification lines. 0 ready, 1 extraction failed or package.xml damaged
// (nothing is extracted then), 114 no folder. After a failure `why`, when
// given, holds the cause the package log holds, for the flow to print under
// its own line; empty when the cause was printed already.
ResultCode pre_install_check(SelfExtractableController& controller, std::string* why = nullptr);

// Lists the payload files for a later rollback and, when the installer
// configuration requires it, places payload/'s content in the folder root
// (copied on K17 and later servers, moved before). 0, or 1 when not placed.
ResultCode move_payload_dir(SelfExtractableController& controller, bool copy_required);

// The last controller step of a flow: removes the extraction folder for 2, 6
// and 14, and for 6 starts the reboot. Returns the code the flow ends with
// (1 instead of 6 when the reboot could not be started). A run that is ending
// starts no reboot: 6 then ends as `without_reboot`, the code of the same
// outcome with its reboot still to be done.
ResultCode cleanup_n_exit(SelfExtractableController& controller, ResultCode code,
                          ResultCode without_reboot = rc::RebootRequired);
ResultCode cleanup_n_exit_utility(SelfExtractableController& controller, ResultCode code,
                                  ResultCode without_reboot = rc::RebootRequired);

// Starts "sudo" "shutdown" "-r" "now" without waiting for it: 6, or 1 when it
// could not be started. "sudo" is looked up in the absolute folders of PATH.
ResultCode shutdown();

}  // namespace quon
