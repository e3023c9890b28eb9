// The interactive update flow: release notes, inventory and validation with
// progress, the per-device version verdicts, "Continue? Y/N", the installation
// phases and the outcome, with the reboot question when one is needed.
#pragma once

#include "core/result_codes.h"
#include "documents/selfextractable_controller.h"
#include "runner/options.h"

namespace quon {

// The continuation of the front end after VALD_CMD_OPTION; works on the
// package information the front end read, ends the USB-NIC session and logs
// the front end's closing line itself.
ResultCode run_interactive_flow(const CommandLineOptions& options,
                                SelfExtractableController& controller);

}  // namespace quon
