// Rollback: the file goes to the controller as a multipart request whose
// parameters ask for an immediate rollback; the controller either answers at
// once or starts a task, which is followed to its end.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/WYRCurlCommon.h"
#include "redfish/WYRImplRedfishSoftwareUpdate.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/json_document.h"
#include "redfish/redfish_log.h"
#include "redfish/redfish_status.h"
#include "redfish/software_update_support.h"
#include "redfish/wait_budget.h"

namespace {

using quon::redfish::Guarded;
using quon::redfish::Lower;
using quon::redfish::Wait;

using namespace redfish_status;

// Fixed multipart target; it is replaced only for an Olvex of a generation later than
// SYSTEM_GENERATION_LAST_BEFORE_K17, and any other controller always posts here.
constexpr char kMultipartRollbackUri[] = "/redfish/v1/UpdateService/update-multipart";
// At most two rollback requests. A busy answer on either request earns a pause. A 408 or transport
// failure earns a retry only after the first request.
constexpr int kRollbackRequests = 2;
constexpr std::uint64_t kRetryPauseMs = 10'000;
constexpr std::uint64_t kMsPerSecond = 1000;
constexpr std::uint64_t kTaskPollPauseSeconds = 10;
// With the 10 s pause before every GET, 30 polls give the K17 task about 300 s of pauses, and 3
// polls give the OpenBMC task about 30 s.
constexpr int kK17TaskPolls = 30;
constexpr int kZULTaskPolls = 3;
constexpr char kRollbackSucceeded[] = "Rollback Update successful";
constexpr char kRollbackFailed[] = "Rollback Update Failed";

// A task the controller gave up on ends there: waiting on would only turn a
// failure into "not complete".
bool IsAbandonedTask(const std::string& taskState) {
    // Callers pass the state already lowered, so "Killed" or "CANCELLED" from the controller match
    // here too.
    return taskState == "exception" || taskState == "killed" || taskState == "cancelled";
}

}  // namespace

RedfishLibStatus WYRImplRedfishSoftwareUpdate::PopulateRollback(
    const char* path, IWYRRedfishUpdateJobMessage** message) {
    return Guarded("PopulateRollback", [&]() -> RedfishLibStatus {
        REDFISH_LOG("PopulateRollback start");
        // There would be no place for the outcome.
        if (message == nullptr) {
            REDFISH_LOG("Ended PopulateRollback() with error code as %d", kInvalidArgument);
            return kInvalidArgument;
        }
        // A caller never gets the message of an earlier job.
        LastJobMessage.Clear();

        // The object starts out as an Olvex; the target and the task poll follow
        // the controller actually connected.
        RedfishLibStatus ret = QueryControllerKindAndGeneration();
        // A failed kind or generation query ends the rollback before any file is sent, because the
        // target URI and the task poll both depend on it.
        if (ret != kSuccess) {
            REDFISH_LOG("Failed to retreive BMC type");
            REDFISH_LOG("Ended PopulateRollback() with error code as %d", ret);
            return ret;
        }

        // Hands the caller a copy of the outcome.
        auto handOut = [&]() -> bool {
            // nothrow allocation, so a failure returns false and callers report kOutOfMemory. On
            // success the caller receives the raw pointer in *message, and this function keeps no
            // reference to it.
            auto* copy = new (std::nothrow) WYRRedfishUpdateJobMessage(
                LastJobMessage.GetMessage(), LastJobMessage.GetMessageId());
            if (copy == nullptr) return false;
            *message = copy;
            REDFISH_LOG("Job Message: %s", copy->GetMessage().c_str());
            REDFISH_LOG("Job MessageId: %s", copy->GetMessageId().c_str());
            return true;
        };

        for (int request = 1; request <= kRollbackRequests; ++request) {
            // A fresh record per request: every decision rests on this answer.
            HTTPResponse response;
            // The request, including the file, is sent again on each pass, not resumed.
            ret = sendRollbackRequest(path, &response);

            // 200 means an immediate verdict in the body's "response" member. Only the exact,
            // case-sensitive string "Success" counts as success, unlike the task states, which are
            // lowered first.
            if (ret == kSuccess && response.status == 200) {
                // The controller answered at once.
                const quon::redfish::JsonDocument answer =
                    quon::redfish::ParseJson(response.BodyText());
                if (!answer) {
                    REDFISH_LOG("Json response not received");
                    ret = kBadJsonResponse;
                } else {
                    const std::string outcome = GetJsonStringMember(answer.get(), "response");
                    // The immediate answer has no message id, so an empty one is stored.
                    LastJobMessage.Set(outcome, "");
                    if (!handOut()) {
                        ret = kOutOfMemory;
                    } else {
                        ret = outcome == "Success" ? kSuccess : kGeneralFailure;
                    }
                }
                REDFISH_LOG("Ended PopulateRollback() with error code as %d", ret);
                return ret;
            }

            // 202 means the controller started a task whose location must be followed.
            if (ret == kSuccess && response.status == 202) {
                // A task was started; without a usable location it cannot be followed.
                const std::optional<std::string> location = GetLocationPath(response);
                if (!location || location->empty()) {
                    REDFISH_LOG("PopulateRollback: no usable task location");
                    REDFISH_LOG("Ended PopulateRollback() with error code as %d", kGeneralFailure);
                    return kGeneralFailure;
                }
                std::string task = *location;
                if (m_eConnectedBMCType == BMC_TYPE_OLVEX) {
                    // The Olvex hands out the monitor; its state is read from the task.
                    const std::size_t at = task.find("TaskMonitors");
                    // Only the first occurrence is replaced, e.g. ".../TaskService/TaskMonitors/5"
                    // becomes ".../TaskService/Tasks/5". A location without that word is polled
                    // unchanged.
                    if (at != std::string::npos) {
                        task.replace(at, std::string("TaskMonitors").size(), "Tasks");
                        REDFISH_LOG("locationURI == %s", task.c_str());
                    }
                    ret = getRollbackTaskStatusK17(task);
                } else {
                    ret = getRollbackTaskStatusZUL(task);
                }
                // The message is handed out whatever the poll returned. It holds what the poll
                // last stored, or stays cleared if no answer was ever read.
                if (!handOut()) ret = kOutOfMemory;
                REDFISH_LOG("Ended PopulateRollback() with error code as %d", ret);
                return ret;
            }

            // A transfer that succeeded with any other status, such as 204, carries neither a
            // verdict nor a task.
            if (ret == kSuccess) {
                // Neither an outcome nor a task: nothing says the rollback happened.
                REDFISH_LOG("PopulateRollback: unexpected HTTP status %d",
                            static_cast<int>(response.status));
                REDFISH_LOG("Ended PopulateRollback() with error code as %d", kGeneralFailure);
                return kGeneralFailure;
            }

            // Busy statuses are retried on both passes. After a busy second request the loop
            // simply ends and the busy failure is returned.
            if (redfish_status::IsBusyHttpStatus(response.status)) {
                REDFISH_LOG("http Error: %d", static_cast<int>(response.status));
                REDFISH_LOG("Sleep for 10 seconds and retry upload");
                REDFISH_LOG("response %s", RedactJsonSecrets(response.BodyText()).c_str());
                quon::platform::sleep_ms(kRetryPauseMs);
                // A stop request during the pause breaks out and returns the failing status
                // instead of sending again.
                if (quon::platform::stop_requested()) break;
            } else if (request == 1 &&
                       (response.status == 408 || redfish_status::IsTransportFailure(ret))) {
                REDFISH_LOG("PopulateRollback() Curl Error: (0xC000|error) : %d", ret);
                REDFISH_LOG("PopulateRollback() Sleep for 10 seconds and retry upload");
                quon::platform::sleep_ms(kRetryPauseMs);
                if (quon::platform::stop_requested()) break;
                // Only an out-of-memory refresh aborts. Any other refresh failure still lets the
                // second request go out.
                if (RefreshUsbnicChannel() == kOutOfMemory) {
                    REDFISH_LOG("Ended PopulateRollback() with error code as %d", kOutOfMemory);
                    return kOutOfMemory;
                }
            } else {
                REDFISH_LOG("Ended PopulateRollback() with error code as %d", ret);
                return ret;
            }
        }
        // Reached when both passes failed or a stop was requested; ret still holds the last
        // request's failure.
        REDFISH_LOG("Ended PopulateRollback() with error code as %d", ret);
        return ret;
    });
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::sendRollbackRequest(const char* path,
                                                                   HTTPResponse* response) {
    if (path == nullptr || response == nullptr) return kGeneralFailure;

    std::string target = kMultipartRollbackUri;
    // OpenBMC-based controllers skip this block and always use the fixed multipart URI.
    if (m_eConnectedBMCType == BMC_TYPE_OLVEX) {
        // On the host (OAuth) the generation is read over IPMI; over Basic
        // authentication the program may run elsewhere, so the generation
        // read over Redfish stands.
        int generation = m_genType;
        if (m_connection.auth.authType == kAuthTypeOAuth) {
            generation = GetSystemGeneration(true);
            // The IPMI helper's own failure code is passed up unchanged, so callers can tell it
            // apart from an unrecognized generation.
            if (generation == kIpmiHelperFailed) return kIpmiHelperFailed;
            if (!IsSystemGenerationCode(generation)) {
                REDFISH_LOG("Failed to retreive system generation type.");
                return kGeneralFailure;
            }
        }
        // A generation code above the last pre-K17 one selects the rollback URI that the update
        // service advertised.
        if (generation > SYSTEM_GENERATION_LAST_BEFORE_K17) {
            if (m_rollbackUri.empty()) {
                REDFISH_LOG("The update service names no rollback URI");
                return kServiceUriMissing;
            }
            // ServiceTarget may refuse the advertised URI; that is reported as a bad JSON response
            // and nothing is sent.
            const std::optional<std::string> rollback = ServiceTarget(m_rollbackUri, "rollback");
            if (!rollback) return kBadJsonResponse;
            target = *rollback;
        }
    }
    REDFISH_LOG("Rollback URL : %s ", target.c_str());

    const HeaderMap headers = WYRCurlCommon::AddAuthHeader(m_connection.auth);
    const CurlRequestInfo request = BuildCurlRequestInfo(
        m_connection.socket, target, m_connection.socket.interfaceName, m_connection.auth);

    // Without its parameters the file would reach the controller as an
    // ordinary update, so nothing is sent.
    const std::string parameters = BuildRollbackUpdateParameters();
    // The builder returns empty only when a cJSON allocation failed.
    if (parameters.empty()) {
        REDFISH_LOG("Failed to create cJSON objects.");
        return kOutOfMemory;
    }
    REDFISH_LOG("PostData: %s", parameters.c_str());

    const RedfishLibStatus ret = request.FileUploadForRollback(path, parameters, headers, response);
    // The header block is logged even when the upload failed, to show how far the exchange got.
    REDFISH_LOG("%s", RedactHeaderBlock(response->HeaderText()).c_str());
    return ret;
}

// Builds {"@Redfish.OperationApplyTime": "Immediate", "Oem": {"Quon": {"OperationType":
// "Rollback"}}}. Any failed cJSON step returns an empty string, so callers never see a partial
// document.
std::string WYRImplRedfishSoftwareUpdate::BuildRollbackUpdateParameters() {
    quon::redfish::JsonDocument root(cJSON_CreateObject());
    if (!root) return {};
    if (cJSON_AddStringToObject(root.get(), "@Redfish.OperationApplyTime", "Immediate") == nullptr)
        return {};
    cJSON* oem = cJSON_AddObjectToObject(root.get(), "Oem");
    cJSON* quon = oem == nullptr ? nullptr : cJSON_AddObjectToObject(oem, "Quon");
    if (quon == nullptr || cJSON_AddStringToObject(quon, "OperationType", "Rollback") == nullptr)
        return {};
    return quon::redfish::PrintJson(root.get());
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::getRollbackTaskStatusK17(
    const std::string& taskUri) {
    // Stays kJobNotComplete when the wait is cut short before the first GET, or when all 30 polls
    // saw an unfinished or unparsable task.
    RedfishLibStatus ret = kJobNotComplete;
    // The poll counts its cycles, however long the answers take.
    const Wait wait("getRollbackTaskStatusK17");
    for (int cycle = 0; cycle < kK17TaskPolls; ++cycle) {
        // The pause comes before every GET, so the first query goes out only after 10 s.
        if (!wait.Pause(kTaskPollPauseSeconds * kMsPerSecond)) {
            wait.TraceEnded();
            break;
        }
        HTTPResponse response;
        const RedfishLibStatus got =
            WYRCurlCommon::GetURL(m_connection.socket, taskUri, m_connection.auth, &response, true);
        // A failed transfer ends the poll at once with its status. The K17 poll does not assume
        // the controller is merely resetting.
        if (got != kSuccess) {
            ret = got;
            break;
        }
        const std::string body = response.BodyText();
        const quon::redfish::JsonDocument answer = quon::redfish::ParseJson(body);
        // An unparsable body is treated as "not finished yet" and uses up one of the 30 polls.
        if (!answer) {
            ret = kJobNotComplete;
            continue;
        }
        const std::string taskState = Lower(GetJsonStringMember(answer.get(), "TaskState"));
        const std::string taskStatus = Lower(GetJsonStringMember(answer.get(), "TaskStatus"));
        // The HTTP status is checked before the state. A parsed body with a non-200 status fails
        // the job even if it says "completed".
        if (response.status != 200) {
            LastJobMessage.Set(taskState, kRollbackFailed);
            ret = kGeneralFailure;
        } else if (IsAbandonedTask(taskState)) {
            LastJobMessage.Set(taskState, kRollbackFailed);
            ret = kJobFailed;
        } else if (taskState != "completed") {
            REDFISH_LOG("task is not completed yet. waiting for completion...");
            ret = kJobNotComplete;
        } else if (taskStatus != "ok") {
            // Finished, but not well.
            LastJobMessage.Set(taskState, kRollbackFailed);
            ret = kJobFailed;
        } else {
            LastJobMessage.Set(taskState, kRollbackSucceeded);
            ret = kSuccess;
        }
        REDFISH_LOG("getRollbackTaskStatusK17 Header Response : %s",
                    RedactHeaderBlock(response.HeaderText()).c_str());
        REDFISH_LOG("Http Ret == %d", static_cast<int>(response.status));
        REDFISH_LOG("taskState = [%s]", taskState.c_str());
        REDFISH_LOG("taskStatus = [%s]", taskStatus.c_str());
        REDFISH_LOG("pData = [%s]", RedactJsonSecrets(body).c_str());
        // Any verdict other than not-complete ends the poll. Success, a job failure and a general
        // failure all stop here.
        if (ret != kJobNotComplete) break;
    }
    REDFISH_LOG("End of getRollbackTaskStatusK17() - ret : [%d]", ret);
    return ret;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::getRollbackTaskStatusZUL(
    const std::string& taskUri) {
    // Returned as is if the wait ends before the first GET.
    RedfishLibStatus ret = kGeneralFailure;
    // Placeholder shown in the log until a GET succeeds. It is not an HTTP status.
    int httpStatus = kGeneralFailure;  // logged before any successful GET
    // Declared outside the loop, so a cycle whose GET fails logs the state read in an earlier
    // cycle.
    std::string taskState;
    // The poll counts its cycles, however long the answers take.
    const Wait wait("getRollbackTaskStatusZUL");
    for (int cycle = 0; cycle < kZULTaskPolls; ++cycle) {
        if (!wait.Pause(kTaskPollPauseSeconds * kMsPerSecond)) {
            wait.TraceEnded();
            break;
        }
        HTTPResponse response;
        // Unlike the K17 poll, a failed transfer does not end this loop. It leaves ret failing and
        // the next cycle tries again.
        ret =
            WYRCurlCommon::GetURL(m_connection.socket, taskUri, m_connection.auth, &response, true);
        if (ret == kSuccess) {
            httpStatus = static_cast<int>(response.status);
            const quon::redfish::JsonDocument answer =
                quon::redfish::ParseJson(response.BodyText());
            if (!answer) {
                ret = kGeneralFailure;
            } else {
                taskState = Lower(GetJsonStringMember(answer.get(), "TaskState"));
                // An answer without a TaskStatus that says "completed" counts
                // as done; one that reports a status must report "ok".
                const std::string taskStatus =
                    Lower(GetJsonStringMember(answer.get(), "TaskStatus"));
                // Example: 200 with "Completed" and no TaskStatus counts as success. 200 with
                // "Completed" and "Warning" falls to the next branch and fails the job.
                if (response.status == 200 && taskState == "completed" &&
                    (taskStatus.empty() || taskStatus == "ok")) {
                    LastJobMessage.Set(taskState, kRollbackSucceeded);
                    ret = kSuccess;
                } else if (response.status == 200 &&
                           (taskState == "completed" || IsAbandonedTask(taskState))) {
                    LastJobMessage.Set(taskState, kRollbackFailed);
                    ret = kJobFailed;
                } else {
                    LastJobMessage.Set(taskState, kRollbackFailed);
                    ret = kGeneralFailure;
                }
            }
            REDFISH_LOG("getRollbackTaskStatusZUL Header Response : %s",
                        RedactHeaderBlock(response.HeaderText()).c_str());
        }
        REDFISH_LOG("Http Ret == %d", httpStatus);
        REDFISH_LOG("taskState = %s", taskState.c_str());
        // A finished task does not change any more.
        if (ret == kSuccess || ret == kJobFailed) break;
    }
    REDFISH_LOG("End of getRollbackTaskStatusZUL()");
    // After three cycles without a final verdict, the last cycle's result is returned, usually
    // kGeneralFailure.
    return ret;
}
