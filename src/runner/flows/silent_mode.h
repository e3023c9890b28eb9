// The silent flow (-q): the whole unattended update, from preparing the
// extraction folder to the outcome, without questions.
#pragma once

#include "core/result_codes.h"
#include "documents/invoker_context.h"
#include "runner/options.h"

namespace quon {

// Returns the run's result code; main maps it to the exit code. The USB-NIC
// session it begins is ended by the dispatch after it returns.
ResultCode execute_in_silentmode(const CommandLineOptions& options);

// -qi after validation: the devices that a selective update may name, on the
// console and in the package log (the heading, then one "FQDD,version" line
// per device, where automation reads them).
ResultCode report_selective_devices(ResultCode validation_code, const InvokerContext& context);

}  // namespace quon
