// The action runner of the flows: each package action (inventory, uninstall,
// pre-install, execution, post-install) runs on its own freshly built
// multi-threaded runtime. The interactive runner prints a progress dot once a
// second and consumes Ctrl-C while the action runs; the silent runner only
// awaits the action.
#pragma once

#include <string>

#include "actions/execute_action.h"
#include "documents/invoker_context.h"

namespace quon {

// Interactive: runs execute_action on a copy of `context` beside the dot
// printer, with Ctrl-C and Ctrl-\ consumed, and returns its result.
// Installers started meanwhile ignore SIGINT and SIGQUIT, so neither stops
// the runner nor an installer half-way. An unknown context name runs
// "Execution".
ActionResult execute(const std::string& context_name, const std::string& extraction_dir,
                     const InvokerContext& context, bool force);

// Silent: awaits execute_action on a copy of `context`, without dots.
ActionResult execute_silent(const std::string& context_name, const std::string& extraction_dir,
                            bool force, const InvokerContext& context);

}  // namespace quon
