// The silent flow (-q): the whole unattended update, from preparing the
// extraction folder to the outcome, without questions.
#pragma once

#include "core/result_codes.h"
#include "runner/options.h"

namespace quon {

// Returns the run's result code; main maps it to the exit code. The USB-NIC
// session it begins is ended by the dispatch after it returns.
ResultCode execute_in_silentmode(const CommandLineOptions& options);

}  // namespace quon
