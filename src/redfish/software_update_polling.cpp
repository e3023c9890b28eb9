// Following an update's task or job to its end: the answer parsers, the state
// tables that turn the controller's texts into a code, and the poll that
// carries on across the controller's own reset when the image is the
// controller's firmware.
#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/JobWaitStatusInfo.h"
#include "redfish/WYRCurlCommon.h"
#include "redfish/WYRImplRedfishSoftwareUpdate.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/controller_paths.h"
#include "redfish/json_document.h"
#include "redfish/redfish_log.h"
#include "redfish/software_update_support.h"
#include "redfish/testing_hooks.h"
#include "redfish/wait_budget.h"

// Counts the scheduled answers already excused, across every getJobStatus call of the process.
// Only the testing hook resets it, so all polls share the one kScheduledJobGrace allowance.
int ScheduledJobCount = 0;

namespace quon::redfish::testing {
// Returns the process-wide update state, the last job message and the scheduled count, to its
// start, so a test does not see an earlier run's state.
void reset_firmware_update_state_for_testing() {
    LastJobMessage.Clear();
    ScheduledJobCount = 0;
}
}  // namespace quon::redfish::testing

namespace {

using quon::redfish::Lower;
using quon::redfish::Wait;

namespace status = redfish_status;

// After the controller's reset, the job URI is this collection plus the last segment of the task
// location.
constexpr char kJobCollection[] = "/redfish/v1/JobService/Jobs/";
constexpr std::uint64_t kMsPerSecond = 1000;
// pollTaskStateZUL asks at most five times, three seconds apart, whatever the poll settings hold.
constexpr int kTaskPollCycles = 5;
constexpr std::uint32_t kMinPollPauseSeconds = 1;
constexpr std::uint64_t kTaskPollPauseSeconds = 3;

// One condition on a text of a state table.
struct TextTest {
    // kAny matches every text, the empty one included. kHolds and kLacks test for text as a
    // substring, case-sensitively.
    enum Kind { kAny, kIs, kIsNot, kHolds, kLacks };
    Kind kind = kAny;
    std::string_view text;

    bool operator()(const std::string& value) const {
        switch (kind) {
            case kAny:
                return true;
            case kIs:
                return value == text;
            case kIsNot:
                return value != text;
            case kHolds:
                return value.find(text) != std::string::npos;
            case kLacks:
                return value.find(text) == std::string::npos;
        }
        // Reached only for a kind outside the enum.
        return false;
    }
};
constexpr TextTest kAny{};
constexpr TextTest Is(std::string_view text) { return {TextTest::kIs, text}; }
constexpr TextTest IsNot(std::string_view text) { return {TextTest::kIsNot, text}; }
constexpr TextTest Holds(std::string_view text) { return {TextTest::kHolds, text}; }
constexpr TextTest Lacks(std::string_view text) { return {TextTest::kLacks, text}; }

// The task check of the Olvex flows; the first matching row decides, and its
// line is logged as before + result + after.
struct TaskRow {
    TextTest taskState;
    TextTest taskStatus;
    TextTest jobState;
    TextTest messageId;
    RedfishLibStatus result;
    const char* before;
    const char* after;
};

#define VALIDATE_PREFIX "WYRImplRedfishSoftwareUpdate::validatejobstatus - "
// Row order decides: the failure rows for exception, killed and cancelled stand before the
// scheduled row, so a killed task with a scheduled job fails rather than waits. The last row
// matches everything, so validatejobstatus never reaches its own fallback. Example: completed, ok,
// userintervention and a message id holding PR39 give kJobRebootPending; without PR39 they give
// kJobVirtualAcPending.
constexpr std::array kTaskRows = {
    TaskRow{Is("completed"), IsNot("ok"), kAny, kAny, status::kJobFailed,
            VALIDATE_PREFIX "job failed(57353) - jobstatus == ", ""},
    TaskRow{Is("completed"), Is("ok"), IsNot("userintervention"), kAny, status::kSuccess,
            VALIDATE_PREFIX "job success(0) - jobstatus == ", ""},
    TaskRow{Is("completed"), Is("ok"), Is("userintervention"), Holds("PR39"),
            status::kJobRebootPending,
            VALIDATE_PREFIX "job completed. server reboot pending - jobstatus == ", " "},
    TaskRow{Is("completed"), Is("ok"), Is("userintervention"), Lacks("PR39"),
            status::kJobVirtualAcPending,
            VALIDATE_PREFIX "job completed. virtual AC pending - jobstatus == ", " "},
    TaskRow{Is("exception"), kAny, kAny, kAny, status::kJobFailed,
            VALIDATE_PREFIX "job failed(57353) - jobstatus == ", ", taskstatus == Exception"},
    // A task that was stopped never ends otherwise.
    TaskRow{Is("killed"), kAny, kAny, kAny, status::kJobFailed,
            VALIDATE_PREFIX "job failed(57353) - jobstatus == ", ", taskstate == Killed"},
    TaskRow{Is("cancelled"), kAny, kAny, kAny, status::kJobFailed,
            VALIDATE_PREFIX "job failed(57353) - jobstatus == ", ", taskstate == Cancelled"},
    TaskRow{kAny, kAny, Is("scheduled"), kAny, status::kJobScheduled,
            VALIDATE_PREFIX "job scheduled(57357) - jobstatus == ", " "},
    TaskRow{kAny, kAny, kAny, kAny, status::kJobNotComplete,
            VALIDATE_PREFIX "job not complete(57352) - jobstatus == ", ""},
};
#undef VALIDATE_PREFIX

// The job check after the controller's reset.
struct JobRow {
    TextTest jobState;
    TextTest jobStatus;
    RedfishLibStatus result;
};
// A completed job with any status but ok fails. Every state other than completed and exception, an
// empty one included, is not complete.
constexpr std::array kJobRows = {
    JobRow{Is("completed"), Is("ok"), status::kSuccess},
    JobRow{Is("completed"), kAny, status::kJobFailed},
    JobRow{Is("exception"), kAny, status::kJobFailed},
    JobRow{kAny, kAny, status::kJobNotComplete},
};

// The task check of the OpenBMC-based flow. A task that has not ended yet is
// not complete; "starting" counts as done only where the settings allow it.
struct ZulRow {
    TextTest taskState;
    TextTest taskStatus;
    bool needsAcceptStarting;
    RedfishLibStatus result;
};
// The starting row is skipped unless acceptStartingTask is 1; a starting task then falls to the
// catch-all and fails. A running task with a status other than ok fails at once, and so does any
// unknown state.
constexpr std::array kZulRows = {
    ZulRow{Is("starting"), kAny, true, status::kSuccess},
    ZulRow{Is("completed"), Is("ok"), false, status::kSuccess},
    ZulRow{Is("completed"), kAny, false, status::kJobFailed},
    ZulRow{Is("running"), Is("ok"), false, status::kJobNotComplete},
    ZulRow{Is("running"), kAny, false, status::kJobFailed},
    ZulRow{Is("new"), kAny, false, status::kJobNotComplete},
    ZulRow{Is("pending"), kAny, false, status::kJobNotComplete},
    ZulRow{Is("service"), kAny, false, status::kJobNotComplete},
    ZulRow{Is("suspended"), kAny, false, status::kJobNotComplete},
    ZulRow{Is("interrupted"), kAny, false, status::kJobNotComplete},
    ZulRow{kAny, kAny, false, status::kJobFailed},
};

// The firmware the task installs, known from the first task name that is
// not the placeholder "update:new".
enum class FirmwareKind { kUndecided, kController, kOther };

// One evaluated answer of a poll cycle.
struct Cycle {
    bool answered = false;  // the GET succeeded and brought a body
    RedfishLibStatus status = status::kJobNotComplete;
    // Set when the verdict is an ordinary not-complete, so the loop goes on instead of returning.
    bool carryOn = false;
    // Kept for the scheduled-grace check after the verdict.
    std::string jobState;
};

}  // namespace

// --- Poll settings -------------------------------------------------------

WYRImplRedfishSoftwareUpdate::ScopedPollSettings::ScopedPollSettings(
    WYRImplRedfishSoftwareUpdate& update)
    : m_update(update), m_own(kPollWaitSettings) {
    // Attaches its own copy of kPollWaitSettings only when the connection has none. The destructor
    // detaches only what it attached, so caller-supplied settings stay in place and the pointer to
    // m_own never outlives this object.
    if (m_update.m_connection.jobWaitStatus == nullptr) {
        m_update.m_connection.jobWaitStatus = &m_own;
        m_attached = true;
    }
}

WYRImplRedfishSoftwareUpdate::ScopedPollSettings::~ScopedPollSettings() {
    if (m_attached) m_update.m_connection.jobWaitStatus = nullptr;
}

const JobWaitStatusInfo& WYRImplRedfishSoftwareUpdate::ScopedPollSettings::settings() const {
    return *m_update.m_connection.jobWaitStatus;
}

std::uint32_t WYRImplRedfishSoftwareUpdate::ScopedPollSettings::interval() const {
    const std::uint32_t interval = settings().jobInterval;
    // A jobInterval of 0 means the default interval.
    return interval == 0 ? kPollWaitSettings.jobInterval : interval;
}

std::uint32_t WYRImplRedfishSoftwareUpdate::ScopedPollSettings::cycleBudget() const {
    // Whole cycles that fit in jobMaxWait, rounded down: 600 s over 30 s gives 20, while 20 s over
    // 30 s gives 0.
    return settings().jobMaxWait / interval();
}

// --- Parsers and state tables --------------------------------------------

RedfishLibStatus WYRImplRedfishSoftwareUpdate::parseJobStatus(
    const std::string& body, std::string& taskState, std::string& jobState, std::string& taskStatus,
    std::string& name, std::string& messageId) {
    // jobState is cleared first, so an answer without an Oem.Quon block leaves it empty and counts
    // as bad. messageId keeps the caller's value in that case.
    jobState.clear();
    const quon::redfish::JsonDocument root = quon::redfish::ParseJson(body);
    if (!root) return status::kBadJsonResponse;
    REDFISH_LOG("WYRImplRedfishSoftwareUpdate::parseJobStatus - Response: %s",
                quon::redfish::PrintJson(root.get()).c_str());
    taskState = GetJsonStringMember(root.get(), "TaskState");
    taskStatus = GetJsonStringMember(root.get(), "TaskStatus");
    name = GetJsonStringMember(root.get(), "Name");
    const cJSON* oem = quon::redfish::ObjectMember(root.get(), "Oem");
    if (const cJSON* quon = oem ? quon::redfish::ObjectMember(oem, "Quon") : nullptr) {
        jobState = GetJsonStringMember(quon, "JobState");
        const std::string message = GetJsonStringMember(quon, "Message");
        messageId = GetJsonStringMember(quon, "MessageId");
        // Only a message that comes with its id replaces the last job message; one without the
        // other leaves the earlier message.
        if (!message.empty() && !messageId.empty()) LastJobMessage.Set(message, messageId);
    }
    // The states are lowercased for the table tests. The message id keeps its case, so the PR39
    // test is case-sensitive.
    taskState = Lower(taskState);
    taskStatus = Lower(taskStatus);
    jobState = Lower(jobState);
    // The task status may be empty; only the task state and the job state are required.
    return !taskState.empty() && !jobState.empty() ? status::kSuccess : status::kBadJsonResponse;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::validatejobstatus(const std::string& taskState,
                                                                 const std::string& jobState,
                                                                 const std::string& taskStatus,
                                                                 const std::string& messageId) {
    for (const TaskRow& row : kTaskRows) {
        if (row.taskState(taskState) && row.taskStatus(taskStatus) && row.jobState(jobState) &&
            row.messageId(messageId)) {
            REDFISH_LOG("%s%d%s", row.before, row.result, row.after);
            return row.result;
        }
    }
    // Not reached while kTaskRows ends with its catch-all row.
    return status::kJobNotComplete;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::ParseJobURI(const std::string& body,
                                                           std::string& jobState,
                                                           std::string& jobStatus) {
    const quon::redfish::JsonDocument root = quon::redfish::ParseJson(body);
    if (!root) return status::kBadJsonResponse;
    REDFISH_LOG("WYRImplRedfishSoftwareUpdate::ParseJobURI - Response: %s",
                quon::redfish::PrintJson(root.get()).c_str());
    jobState = GetJsonStringMember(root.get(), "JobState");
    jobStatus = GetJsonStringMember(root.get(), "JobStatus");
    // Only the first entry of Messages is read, and only when it is an object.
    const cJSON* messages = cJSON_GetObjectItem(root.get(), "Messages");
    const cJSON* first = cJSON_IsArray(messages) ? cJSON_GetArrayItem(messages, 0) : nullptr;
    if (cJSON_IsObject(first)) {
        const std::string message = GetJsonStringMember(first, "Message");
        const std::string messageId = GetJsonStringMember(first, "MessageId");
        if (!message.empty() && !messageId.empty()) LastJobMessage.Set(message, messageId);
    }
    jobState = Lower(jobState);
    jobStatus = Lower(jobStatus);
    // Unlike the task parse, both texts are required here.
    return !jobState.empty() && !jobStatus.empty() ? status::kSuccess : status::kBadJsonResponse;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::validateJobURIStatus(const std::string& jobState,
                                                                    const std::string& jobStatus) {
    for (const JobRow& row : kJobRows) {
        if (row.jobState(jobState) && row.jobStatus(jobStatus)) return row.result;
    }
    return status::kJobNotComplete;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::parseJobStatusZUL(const std::string& body,
                                                                 std::string& taskState,
                                                                 std::string& taskStatus) {
    const quon::redfish::JsonDocument root = quon::redfish::ParseJson(body);
    if (!root) {
        // A parse failure clears both outputs. Missing members leave empty texts and give
        // kGeneralFailure instead of kBadJsonResponse.
        taskState.clear();
        taskStatus.clear();
        REDFISH_LOG("Json response not received");
        return status::kBadJsonResponse;
    }
    REDFISH_LOG("WYRImplRedfishSoftwareUpdate::parseJobStatusZUL - Response: %s",
                quon::redfish::PrintJson(root.get()).c_str());
    taskState = GetJsonStringMember(root.get(), "TaskState");
    taskStatus = GetJsonStringMember(root.get(), "TaskStatus");
    REDFISH_LOG("taskState = %s, taskStatus = %s", taskState.c_str(), taskStatus.c_str());
    taskState = Lower(taskState);
    taskStatus = Lower(taskStatus);
    if (taskState.empty() || taskStatus.empty()) return status::kGeneralFailure;
    REDFISH_LOG("Got the job status and state");
    return status::kSuccess;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::validateTaskStatusZUL(
    const std::string& taskState, const std::string& taskStatus) {
    // Without settings the polls' own record decides.
    const JobWaitStatusInfo* waits = m_connection.jobWaitStatus;
    // Only the value 1 accepts a starting task; any other value skips that row.
    const bool acceptStarting =
        (waits != nullptr ? waits->acceptStartingTask : kPollWaitSettings.acceptStartingTask) == 1;
    for (const ZulRow& row : kZulRows) {
        if (row.needsAcceptStarting && !acceptStarting) continue;
        if (row.taskState(taskState) && row.taskStatus(taskStatus)) return row.result;
    }
    // Not reached: the last row of kZulRows matches every state.
    return status::kJobFailed;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::pollTaskStateZUL(const std::string& taskUri) {
    const std::optional<std::string> path =
        taskUri.empty() ? std::nullopt : ControllerPath(taskUri, m_connection.socket);
    if (!path) {
        REDFISH_LOG("pollTaskStateZUL: task URI refused: [%s]", taskUri.c_str());
        return status::kGeneralFailure;
    }
    // The scope keeps settings attached for validateTaskStatusZUL; the cycle count and the pause
    // here stay fixed.
    ScopedPollSettings poll(*this);
    // The poll counts its cycles, however long the answers take.
    const Wait wait("pollTaskStateZUL");
    RedfishLibStatus result = status::kJobNotComplete;
    for (int cycle = 0; cycle < kTaskPollCycles; ++cycle) {
        // When Wait refuses the pause, the poll ends as not complete, with no GET made in that
        // cycle.
        if (!wait.Pause(kTaskPollPauseSeconds * kMsPerSecond)) {
            wait.TraceEnded();
            break;
        }
        HTTPResponse response;
        RedfishLibStatus ret =
            WYRCurlCommon::GetURL(m_connection.socket, *path, m_connection.auth, &response, true);
        RedfishLibStatus cycleStatus = status::kJobNotComplete;
        // A failed GET, an empty body or an unreadable answer ends the poll at once; only a
        // not-complete verdict lets the next cycle run.
        if (ret != 0) {
            result = status::kJobStatusQueryFailed;
        } else if (response.BodyText().empty()) {
            REDFISH_LOG("response %s", "");
            result = status::kGeneralFailure;
            ret = result;
        } else {
            std::string taskState;
            std::string taskStatus;
            ret = parseJobStatusZUL(response.BodyText(), taskState, taskStatus);
            if (ret != 0) {
                REDFISH_LOG("response %s", RedactJsonSecrets(response.BodyText()).c_str());
                result = status::kJobStatusQueryFailed;
            } else {
                cycleStatus = validateTaskStatusZUL(taskState, taskStatus);
                result = cycleStatus;
            }
        }
        // cycleStatus stays kJobNotComplete in this line on every failure branch; the code
        // returned is the one in result.
        REDFISH_LOG("Ret == %d, Job Status == %d", ret, cycleStatus);
        if (result != status::kJobNotComplete) return result;
    }
    // Five not-complete answers in a row, after about fifteen seconds of pauses, end as not
    // complete.
    return status::kJobNotComplete;
}

// --- The Olvex job poll --------------------------------------------------

RedfishLibStatus WYRImplRedfishSoftwareUpdate::getJobStatus(const std::string& location) {
    // Nothing is requested for a location the controller may not send us to.
    if (location.empty()) {
        REDFISH_LOG("getJobStatus: no job location");
        return status::kGeneralFailure;
    }
    const std::optional<std::string> taskPath = ControllerPath(location, m_connection.socket);
    const std::size_t slash = location.rfind('/');
    // The job id is the text after the last slash of the raw location, so a location ending in
    // /Tasks/42 gives 42 and the job URI /redfish/v1/JobService/Jobs/42. The id must pass
    // IsJobIdentifier, and the location must map to a controller path.
    const std::string jobId = slash == std::string::npos ? location : location.substr(slash + 1);
    if (!taskPath || !IsJobIdentifier(jobId)) {
        REDFISH_LOG("getJobStatus: job location refused: [%s]", location.c_str());
        return status::kGeneralFailure;
    }
    const std::string jobUri = kJobCollection + jobId;

    ScopedPollSettings poll(*this);
    const JobWaitStatusInfo& settings = poll.settings();
    const std::uint32_t interval = poll.interval();
    // Half the interval for the controller's own firmware, but never back to
    // back: an interval of 1 s would otherwise leave no pause at all.
    const std::uint32_t controllerInterval =
        std::max<std::uint32_t>(interval / 2, kMinPollPauseSeconds);
    // The poll counts its cycles, a pause and a GET each, however long the
    // controller takes to answer; the first always runs, so a budget of 0 or
    // one below the interval still asks once. The controller's reset is
    // handled with the limits of its own waits each time it comes (the
    // controller wait, 40 s, the IPMI probes and the readiness wait) and
    // takes the cycle in which it began: a controller that resets in a loop
    // ends the poll once the cycles are spent.
    const std::uint64_t cycles = std::max<std::uint64_t>(poll.cycleBudget(), 1);
    // Example budgets: jobMaxWait 600 with interval 30 gives 20 cycles; jobMaxWait 10 gives 0,
    // raised to 1 cycle.
    const Wait wait("getJobStatus");
    // Every wait cut short ends as kJobNotComplete after tracing why the wait ended.
    const auto ended = [&]() {
        wait.TraceEnded();
        return status::kJobNotComplete;
    };
    // The poll starts on the task path; acrossTheReset switches it to the job URI for the rest of
    // the poll.
    std::string pollUri = *taskPath;
    bool jobPhase = false;  // after the controller's reset: the job URI, read as a job
    FirmwareKind kind = FirmwareKind::kUndecided;
    // The transport's own retrying inside GetURL. It is turned off once the task is known to
    // install the controller's firmware.
    bool retry = true;

    // The controller is resetting to run its new firmware (or has finished
    // and is about to): wait for it, then read the job. The job's verdict, or
    // nothing when the poll goes on.
    const auto acrossTheReset = [&](RedfishLibStatus started) -> std::optional<RedfishLibStatus> {
        // With OAuth, the IPMI probes and the USB NIC re-enable run after the controller wait;
        // other auth types go straight on to the readiness wait.
        const bool inBand = m_connection.auth.authType == kAuthTypeOAuth;
        WaitForControllerAvailable(inBand);
        if (!wait.Pause(kResetSettleSeconds * kMsPerSecond)) return ended();
        if (inBand) {
            const std::shared_ptr<WYRUsbnicIPMIHelper> helper = GetUsbnicIPMIHelper();
            if (!helper) {
                REDFISH_LOG("getJobStatus: no IPMI helper after the controller reset");
                return status::kIpmiHelperFailed;
            }
            // The probes stop at the first responsive answer. If none answers, the flow still
            // re-enables the NIC and goes on to the readiness wait.
            for (int probe = 0; probe < kIpmiProbes; ++probe) {
                if (!wait.Pause(kIpmiProbePauseSeconds * kMsPerSecond)) return ended();
                if (helper->IsIPMIResponsive()) {
                    REDFISH_LOG("olvex IPMI status %d", 0);
                    break;
                }
            }
            EnableUsbNicReboot(m_connection.socket.host, m_connection.socket.interfaceName);
            if (wait.MustEnd()) return ended();
        }
        if (WaitForOlvexReadiness() != 0) {
            // A readiness wait cut short by a stop is no verdict.
            if (wait.MustEnd()) return ended();
            REDFISH_LOG("Olvex not Ready Status: %d", status::kGeneralFailure);
            return status::kGeneralFailure;
        }
        // Set before the read, so that when the verdict is nullopt, the loop's next cycles poll
        // the job.
        pollUri = jobUri;
        jobPhase = true;
        REDFISH_LOG("Retriving the job status after Olvex reset %s", pollUri.c_str());
        if (wait.MustEnd()) return ended();
        HTTPResponse jobResponse;
        if (WYRCurlCommon::GetURL(m_connection.socket, jobUri, m_connection.auth, &jobResponse,
                                  true) != 0) {
            REDFISH_LOG("response: %s", RedactJsonSecrets(jobResponse.BodyText()).c_str());
            return status::kJobStatusQueryFailed;
        }
        std::string jobState;
        std::string jobStatus;
        const std::string jobBody = jobResponse.BodyText();
        // An empty or unreadable job answer returns the task verdict that started the reset, for
        // example kJobRebootPending.
        if (jobBody.empty() || ParseJobURI(jobBody, jobState, jobStatus) != 0) return started;
        const RedfishLibStatus r = validateJobURIStatus(jobState, jobStatus);
        REDFISH_LOG("getJobStatus [%d] - JobUrlState == %s, JobUrlStatus == %s", r,
                    jobState.c_str(), jobStatus.c_str());
        // A job that is not complete yet returns nothing, and the loop goes on in the job phase.
        if (r != status::kJobNotComplete) return r;
        return std::nullopt;
    };

    // polls starts at 1, so at the budget check it equals the cycles already done.
    for (std::uint64_t polls = 1;; ++polls) {
        const std::uint32_t pause =
            kind == FirmwareKind::kController ? controllerInterval : interval;
        // A budget below one interval is its one cycle's pause.
        const std::uint64_t pauseMs =
            static_cast<std::uint64_t>(std::min(pause, settings.jobMaxWait)) * kMsPerSecond;
        // A zero pause (jobMaxWait 0) makes no wait but still asks whether the poll must end.
        if (pauseMs > 0 ? !wait.Pause(pauseMs) : wait.MustEnd()) return ended();
        HTTPResponse response;
        const RedfishLibStatus getResult = WYRCurlCommon::GetURL(
            m_connection.socket, pollUri, m_connection.auth, &response, retry);
        const std::string body = response.BodyText();

        Cycle cycle;
        if (getResult != 0 || body.empty()) {
            // An answer without a body is a connection lost as much as a
            // failed GET: the controller may be going down for its reset.
            if (getResult == 0) REDFISH_LOG("response : %s", "");
            cycle.status = status::kJobStatusQueryFailed;
        } else if (jobPhase) {
            std::string jobStatus;
            if (ParseJobURI(body, cycle.jobState, jobStatus) != 0) {
                REDFISH_LOG("response : %s", RedactJsonSecrets(body).c_str());
                cycle.answered = true;
                cycle.status = status::kGeneralFailure;
            } else {
                cycle.answered = true;
                cycle.status = validateJobURIStatus(cycle.jobState, jobStatus);
                REDFISH_LOG("getJobStatus [%d] - JobUrlState == %s, JobUrlStatus == %s",
                            cycle.status, cycle.jobState.c_str(), jobStatus.c_str());
                cycle.carryOn = cycle.status == status::kJobNotComplete;
            }
        } else {
            std::string taskState;
            std::string taskStatus;
            std::string name;
            std::string messageId;
            cycle.answered = true;
            if (parseJobStatus(body, taskState, cycle.jobState, taskStatus, name, messageId) != 0) {
                REDFISH_LOG("response : %s", RedactJsonSecrets(body).c_str());
                cycle.status = status::kGeneralFailure;
            } else {
                REDFISH_LOG(" taskName = [%s]", name.c_str());
                // The kind is decided once, on the first name other than the placeholder. A name
                // holding Olvex means the controller's own firmware, which halves the pause and
                // turns off transport retries.
                if (kind == FirmwareKind::kUndecided && name != "update:new") {
                    if (name.find("Olvex") != std::string::npos) {
                        kind = FirmwareKind::kController;
                        // The controller goes away while it installs its own
                        // firmware: the transport's retries would only wait
                        // for nothing.
                        retry = false;
                    } else {
                        kind = FirmwareKind::kOther;
                    }
                    REDFISH_LOG(" isOlvexFirmware %d", kind == FirmwareKind::kController ? 1 : 2);
                }
                cycle.status = validatejobstatus(taskState, cycle.jobState, taskStatus, messageId);
                REDFISH_LOG(
                    "WYRImplRedfishSoftwareUpdate::getJobStatus - jobstatus == %d, taskState == "
                    "%s, "
                    "jobState == %s, taskStatus == %s",
                    cycle.status, taskState.c_str(), cycle.jobState.c_str(), taskStatus.c_str());
                cycle.carryOn = cycle.status == status::kJobNotComplete;
            }
        }

        // A scheduled job is excused up to kScheduledJobGrace times in the whole process, whatever
        // the table said. Past that, a task-phase kJobScheduled is returned, or it goes across the
        // reset when the firmware is the controller's.
        if (cycle.answered && cycle.jobState == "scheduled" &&
            ScheduledJobCount < kScheduledJobGrace) {
            REDFISH_LOG("wait for job to start - running");
            ++ScheduledJobCount;
            cycle.status = status::kJobNotComplete;
            cycle.carryOn = true;
        }
        // The budget this cycle has not yet counted against: none at all for
        // a budget below one interval.
        REDFISH_LOG("getJobStatus Ret == %d, Job Status == %d, sleepSec =%d, retCount = %llu",
                    getResult, cycle.status, static_cast<int>(interval),
                    static_cast<unsigned long long>(poll.cycleBudget() - (polls - 1)));
        if (cycle.status == status::kSuccess) return status::kSuccess;

        // For the controller's firmware, every verdict other than success, not complete or failed
        // is taken as its reset; this includes a failed query while the controller goes down. A
        // nullopt from acrossTheReset keeps polling within the same cycle budget.
        if (kind == FirmwareKind::kController && cycle.status != status::kJobNotComplete &&
            cycle.status != status::kJobFailed) {
            if (const std::optional<RedfishLibStatus> verdict = acrossTheReset(cycle.status))
                return *verdict;
        } else if (!cycle.carryOn) {
            // Any verdict that does not carry on ends the poll. A failed GET or an empty body is
            // reported as a failed query.
            return getResult != 0 || !cycle.answered ? status::kJobStatusQueryFailed : cycle.status;
        }
        // Count the cycle against the budget.
        if (polls >= cycles) {
            REDFISH_LOG("getJobStatus gives up after %llu polls (budget %llu cycles)",
                        static_cast<unsigned long long>(polls),
                        static_cast<unsigned long long>(poll.cycleBudget()));
            return status::kJobNotComplete;
        }
    }
}
