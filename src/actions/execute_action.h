// Action execution: runs one action context of the package's installer
// ("Inventory", "PreInstall", "Execution", "PostInstall", "UnInstall"), with
// the lockdown and host-update permission gates in front of the inventory.
#pragma once

#include <string>

#include "core/result_codes.h"
#include "documents/invoker_context.h"

namespace quon {

struct ActionResult {
    ResultCode code = rc::Success;
    std::string message;  // the inventory step's message; empty for the other contexts
};

// Runs to completion on the calling thread (the child processes included).
// `context` is the action's own copy; `force` selects the CliforceToFile
// command of the execution.
ActionResult execute_action(const std::string& context_name, const std::string& extraction_dir,
                            InvokerContext context, bool force);

// Called as soon as the execution's installer has ended by itself, before its
// output is drained and its result document read: from then on the update's
// outcome is settled, and only its report is still to be read. Set by the
// runner before any action runs; null for none.
void set_execution_end_listener(void (*listener)());

// The host-update permission check: 0 the package may be applied, 173 it is
// refused, 1 "./package.xml" is unreadable. Refuses only on a positive answer
// that a permission is withheld.
ResultCode validate_pm_data();

}  // namespace quon
