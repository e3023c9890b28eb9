// Feeds arbitrary answer bodies to the task, job and push-task parsers of the
// update client and their state checks.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "redfish/WYRImplRedfishSoftwareUpdate.h"
#include "redfish/redfish_status.h"
#include "redfish/testing_hooks.h"

namespace {

// Returns false at the first ASCII capital, so an empty string passes; the fuzzer uses it to
// require that every state and status the parsers hand back is already folded to lowercase.
bool IsLower(const std::string& text) {
    for (const char c : text)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Update = WYRImplRedfishSoftwareUpdate;
    const std::string body(reinterpret_cast<const char*>(data), size);
    // Each input starts from a reset update state, so a last job message left by one run can
    // neither satisfy nor trip the pair check of the next.
    quon::redfish::testing::reset_firmware_update_state_for_testing();

    // The task answer of the Olvex flows.
    std::string taskState, jobState = "stale", taskStatus, name, messageId;
    const RedfishLibStatus parsed =
        Update::parseJobStatus(body, taskState, jobState, taskStatus, name, messageId);
    // Only these two results are allowed; any other status traps, which libFuzzer reports as a
    // crash with this input.
    if (parsed != 0 && parsed != 0xE006) __builtin_trap();
    if (parsed == 0 && (taskState.empty() || jobState.empty())) __builtin_trap();
    if (jobState == "stale") __builtin_trap();
    if (!IsLower(taskState) || !IsLower(taskStatus) || !IsLower(jobState)) __builtin_trap();
    // The last job message changes only as a complete pair.
    if (LastJobMessage.GetMessage().empty() != LastJobMessage.GetMessageId().empty())
        __builtin_trap();
    // The only results validatejobstatus may give, whatever mix of states the parse left behind,
    // including empty ones after a failed parse.
    static const std::set<RedfishLibStatus> kTaskResults = {0, 2, 88, 0xE008, 0xE009, 0xE00D};
    if (!kTaskResults.count(Update::validatejobstatus(taskState, jobState, taskStatus, messageId)))
        __builtin_trap();

    // The job answer after a controller reset.
    std::string jobStatus;
    // jobState is reused as an output here; its value from the task parse only matters if
    // ParseJobURI fails without writing it.
    const RedfishLibStatus job = Update::ParseJobURI(body, jobState, jobStatus);
    if (job != 0 && job != 0xE006) __builtin_trap();
    if (job == 0 && (jobState.empty() || jobStatus.empty())) __builtin_trap();
    if (LastJobMessage.GetMessage().empty() != LastJobMessage.GetMessageId().empty())
        __builtin_trap();
    const RedfishLibStatus jobResult = Update::validateJobURIStatus(jobState, jobStatus);
    if (jobResult != 0 && jobResult != 0xE008 && jobResult != 0xE009) __builtin_trap();
    // Success must mean exactly the pair "completed" and "ok"; any other success is a trap.
    if (jobResult == 0 && (jobState != "completed" || jobStatus != "ok")) __builtin_trap();

    // The push flow's task answer never touches the last job message.
    LastJobMessage.Set("kept", "KEPT");
    const RedfishLibStatus push = Update::parseJobStatusZUL(body, taskState, taskStatus);
    if (push != 0 && push != 0xE000 && push != 0xE006) __builtin_trap();
    // taskState and taskStatus still hold the task parse's values here, so this requires the push
    // parser to clear both before reporting 0xE006.
    if (push == 0xE006 && (!taskState.empty() || !taskStatus.empty())) __builtin_trap();
    if (LastJobMessage.GetMessage() != "kept") __builtin_trap();
    // Both settings of acceptStartingTask run; only with 1 may a "starting" task pass the check.
    for (std::uint32_t accept : {0u, 1u}) {
        JobWaitStatusInfo waits{};
        waits.acceptStartingTask = accept;
        RedfishConnectionInfo connection;
        // The connection keeps only the address of waits, which is declared first in the loop body
        // and so outlives update.
        connection.jobWaitStatus = &waits;
        Update update(connection, "/redfish/v1/UpdateService/FirmwareInventory",
                      "/redfish/v1/UpdateService/update", "/redfish/v1/UpdateService/update", "");
        const RedfishLibStatus check = update.validateTaskStatusZUL(taskState, taskStatus);
        if (check != 0 && check != 0xE008 && check != 0xE009) __builtin_trap();
        // For example, taskState "starting" gives success only in the pass with accept 1;
        // "completed" may succeed in both passes.
        if (check == 0 && taskState != "completed" && !(accept == 1 && taskState == "starting"))
            __builtin_trap();
    }
    return 0;
}
