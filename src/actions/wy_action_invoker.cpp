/*
 * Reports whether the inventory and execution runs completed, judged only by the run codes held in
 * the invoker context, and writes each code to the debug log before the check.
 */
#include "actions/action_steps.h"
#include "actions/cmd_execute.h"
#include "core/logger.h"

namespace quon::detail {

bool get_inventory_ret_code(const InvokerContext& context) {
    QLOG(LogKind::DebugLog, "The return code in the get_inventory_ret_code is:" +
                                std::to_string(context.inventory_run_code));
    // Any code other than CMD_EXEC_COMPLETED gives false.
    return context.inventory_run_code == CMD_EXEC_COMPLETED;
}

bool get_execution_ret_code(const InvokerContext& context) {
    QLOG(LogKind::DebugLog, "The return code in the get_execution_ret_code is:" +
                                std::to_string(context.execution_run_code));
    return context.execution_run_code == CMD_EXEC_COMPLETED;
}

}  // namespace quon::detail
