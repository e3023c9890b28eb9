// The multipart push of the update client: the flow of the OpenBMC-based
// controller and of Olvex controllers from K17 on. The image goes to the
// install URI in one multipart POST and the controller applies it itself; the
// OpenBMC-based controller is told first to apply pushed images on reset, and
// its task is followed until the controller resets, which ends the update.
#include <cJSON.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/WYRCurlCommon.h"
#include "redfish/WYRImplRedfishSoftwareUpdate.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/controller_paths.h"
#include "redfish/json_document.h"
#include "redfish/redfish_log.h"
#include "redfish/redfish_status.h"
#include "redfish/wait_budget.h"

namespace {

constexpr char kUpdateServicePath[] = "/redfish/v1/UpdateService";
constexpr char kEmptyPatchBody[] = "{}";
constexpr char kTaskMonitors[] = "TaskMonitors";
constexpr char kTasks[] = "Tasks";

// Two retries: at most three uploads.
constexpr int kUploadRetries = 2;
constexpr std::uint64_t kBusyPauseMs = 10'000;
constexpr std::uint64_t kTransportPauseMs = 5'000;
constexpr std::uint64_t kMsPerSecond = 1000;

// {"HttpPushUriOptions": {"HttpPushUriApplyTime": {"ApplyTime": <option>}}},
// formatted; empty when the document cannot be built.
std::string ApplyTimeDocument(const std::string& option) {
    quon::redfish::JsonDocument root(cJSON_CreateObject());
    if (!root) return {};
    cJSON* options = cJSON_AddObjectToObject(root.get(), "HttpPushUriOptions");
    cJSON* applyTime =
        options != nullptr ? cJSON_AddObjectToObject(options, "HttpPushUriApplyTime") : nullptr;
    if (applyTime == nullptr ||
        cJSON_AddStringToObject(applyTime, "ApplyTime", option.c_str()) == nullptr)
        return {};
    return quon::redfish::PrintJson(root.get());
}

}  // namespace

std::string WYRImplRedfishSoftwareUpdate::BuildApplyTimePatchBody() {
    REDFISH_LOG("User input option for HTTPS URI: %s", ApplyTimeOption.c_str());
    return ApplyTimeDocument(ApplyTimeOption);
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::SetHttpPushUriApplyTime(bool sendBody) {
    const std::string body = BuildApplyTimePatchBody();
    // Sending an empty document would leave the service's apply time to chance.
    if (sendBody && body.empty()) {
        REDFISH_LOG("Failed to create cJSON objects.");
        return redfish_status::kOutOfMemory;
    }
    HeaderMap headers = WYRCurlCommon::AddAuthHeader(m_connection.auth);
    headers["Content-Type"] = "application/json";
    const CurlRequestInfo request =
        BuildCurlRequestInfo(m_connection.socket, kUpdateServicePath,
                             m_connection.socket.interfaceName, m_connection.auth);
    const std::string& patchField = sendBody ? body : std::string(kEmptyPatchBody);
    HTTPResponse response;
    const RedfishLibStatus result = request.PatchURL(patchField, headers, &response);
    REDFISH_LOG("HTTP Status of URI option: %d", static_cast<int>(response.status));
    REDFISH_LOG("patchField: %s", patchField.c_str());
    return result;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::uploadFileToServerZUL(const char* path,
                                                                     HTTPResponse* response) {
    if (path == nullptr || response == nullptr) return redfish_status::kGeneralFailure;
    const std::optional<std::string> target = ServiceTarget(m_installUri, "push");
    if (!target) return redfish_status::kBadJsonResponse;
    const HeaderMap headers = WYRCurlCommon::AddAuthHeader(m_connection.auth);
    const CurlRequestInfo request = BuildCurlRequestInfo(
        m_connection.socket, *target, m_connection.socket.interfaceName, m_connection.auth);
    const RedfishLibStatus result =
        request.MultipartFileUpload(path, headers, response, m_eConnectedBMCType);
    if (result != 0) {
        REDFISH_LOG("uploadFileToServerZUL Failed : %d", result);
    } else {
        REDFISH_LOG("uploadFileToServerZUL Response : %s",
                    RedactJsonSecrets(response->BodyText()).c_str());
        REDFISH_LOG("uploadFileToServerZUL Header Response : %s",
                    RedactHeaderBlock(response->HeaderText()).c_str());
    }
    return result;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::InstallPackageZUL(const char* path) {
    // Nothing of an earlier job may reach this update's caller.
    LastJobMessage.Clear();
    if (path == nullptr) return redfish_status::kGeneralFailure;
    // Nothing is sent, not even the readiness query, for a push target that is
    // not the controller's.
    if (!ServiceTarget(m_installUri, "push")) {
        REDFISH_LOG("Ended InstallPackageZUL() with error code as %d",
                    redfish_status::kBadJsonResponse);
        return redfish_status::kBadJsonResponse;
    }

    int retriesLeft = kUploadRetries;
    for (;;) {
        RedfishLibStatus ready = redfish_status::kGeneralFailure;
        if (m_eConnectedBMCType == BMC_TYPE_OPENBMC) {
            ready = WaitForZULReadiness();
        } else if (m_eConnectedBMCType == BMC_TYPE_OLVEX) {
            ready = WaitForOlvexReadiness();
        }
        if (ready != 0) {
            REDFISH_LOG("BMC is not ready");
            return ready;
        }

        if (m_eConnectedBMCType == BMC_TYPE_OPENBMC) {
            const RedfishLibStatus applyTime = SetHttpPushUriApplyTime(true);
            if (applyTime != 0) return applyTime;
        }

        // A fresh record per upload, and a failed transfer leaves no status
        // in it: an earlier answer's status can never decide this one.
        HTTPResponse response;
        const RedfishLibStatus uploaded = uploadFileToServerZUL(path, &response);
        if (uploaded != 0) {
            const std::int64_t status = response.status;
            if (redfish_status::IsBusyHttpStatus(status)) {
                REDFISH_LOG("http Error: %d", static_cast<int>(status));
                REDFISH_LOG("Sleep for 10 seconds and retry upload");
                REDFISH_LOG("response %s", RedactJsonSecrets(response.BodyText()).c_str());
                quon::platform::sleep_ms(kBusyPauseMs);
                if (retriesLeft > 0 && !quon::platform::stop_requested()) {
                    --retriesLeft;
                    continue;
                }
                REDFISH_LOG("Ended InstallPackageZUL() with error code as %d", uploaded);
                return uploaded;
            }
            if (retriesLeft > 0 &&
                (status == 408 || redfish_status::IsTransportFailure(uploaded))) {
                REDFISH_LOG(
                    "WYRImplRedfishSoftwareUpdate::InstallPackageZUL failed with CURL error code "
                    "(0xC000|error) : %d",
                    uploaded);
                REDFISH_LOG("sleep for 5 seconds and retry upload");
                quon::platform::sleep_ms(kTransportPauseMs);
                if (quon::platform::stop_requested()) {
                    REDFISH_LOG("Ended InstallPackageZUL() with error code as %d", uploaded);
                    return uploaded;
                }
                const RedfishLibStatus refreshed = RefreshUsbnicChannel();
                if (refreshed != 0) return refreshed;
                --retriesLeft;
                continue;
            }
            REDFISH_LOG(
                "WYRImplRedfishSoftwareUpdate::InstallPackageZUL failed with HTTP error code "
                "(0xE000|error) : %d",
                uploaded);
            REDFISH_LOG("Ended InstallPackageZUL() with error code as %d", uploaded);
            return uploaded;
        }

        RedfishLibStatus result = redfish_status::kGeneralFailure;
        const std::optional<std::string> location = GetLocationPath(response);
        if (!location || location->empty()) {
            result = redfish_status::kGeneralFailure;
        } else if (m_eConnectedBMCType == BMC_TYPE_OPENBMC) {
            result = getTaskMonitorStatusZUL(*location);
        } else {
            // The Olvex hands out a task monitor; its task resource carries the state.
            std::string taskUri = *location;
            if (const auto at = taskUri.find(kTaskMonitors); at != std::string::npos)
                taskUri.replace(at, sizeof kTaskMonitors - 1, kTasks);
            REDFISH_LOG("locationURI == %s", taskUri.c_str());
            result = getJobStatus(taskUri);
        }
        REDFISH_LOG("Ended InstallPackageZUL() with error code as %d", result);
        return result;
    }
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::getTaskMonitorStatusZUL(const std::string& taskUri) {
    // Only a path into the controller's own Redfish tree is ever polled.
    const std::optional<std::string> target = ControllerPath(taskUri, m_connection.socket);
    if (!target) {
        REDFISH_LOG("End of getTaskMonitorStatusZUL() Job Status == %x",
                    redfish_status::kGeneralFailure);
        return redfish_status::kGeneralFailure;
    }

    ScopedPollSettings settings(*this);
    const std::uint32_t maxWait = settings.settings().jobMaxWait;
    const std::uint32_t interval = settings.interval();
    // The poll counts its cycles, a pause and a GET each, however long the
    // controller takes to answer; the first always runs, so a budget of 0 or
    // one below the interval still asks once. The reset handling keeps the
    // limits of its own waits; each controller wait that fails takes one
    // more cycle.
    std::uint64_t cyclesLeft = std::max<std::uint64_t>(settings.cycleBudget(), 1);
    const quon::redfish::Wait wait("getTaskMonitorStatusZUL");
    const auto ended = [&]() {
        wait.TraceEnded();
        return redfish_status::kJobNotComplete;
    };

    // The controller resets to apply the image, so a lost answer ends the task
    // poll: wait for the controller to come back and report its readiness.
    const auto afterReset = [&]() -> RedfishLibStatus {
        const bool inBand = m_connection.auth.authType == kAuthTypeOAuth;
        for (;;) {
            if (wait.MustEnd()) return ended();
            REDFISH_LOG("Wating for OpenBmc complete reset process.");
            const RedfishLibStatus back = WaitForControllerAvailable(inBand);
            REDFISH_LOG("WaitForZULReset Ret == %d", back);
            if (back == 0) {
                // Only the in-band path has a USB-NIC of this host to bring back.
                if (inBand) {
                    const int enabled = EnableUsbNicReboot(m_connection.socket.host,
                                                           m_connection.socket.interfaceName);
                    REDFISH_LOG("EnableUsbNic after Reboot Ret == %d", enabled);
                }
                break;
            }
            // Another controller wait takes one more of the poll's cycles.
            if (--cyclesLeft == 0) break;
        }
        if (wait.MustEnd()) return ended();
        // The readiness wait with its own limit decides.
        return WaitForZULReadiness();
    };

    RedfishLibStatus result = redfish_status::kJobNotComplete;
    std::string taskState;
    std::string taskStatus;
    for (;;) {
        // A budget below one interval is its one cycle's pause.
        const std::uint64_t pauseMs =
            static_cast<std::uint64_t>(std::min(interval, maxWait)) * kMsPerSecond;
        if (pauseMs > 0 ? !wait.Pause(pauseMs) : wait.MustEnd()) {
            result = ended();
            break;
        }
        HTTPResponse response;
        RedfishLibStatus ret =
            WYRCurlCommon::GetURL(m_connection.socket, *target, m_connection.auth, &response, true);
        RedfishLibStatus cycleStatus = redfish_status::kJobNotComplete;
        if (ret == 0) {
            const std::string body = response.BodyText();
            // An answer without a body is as good as none: the controller is
            // going away.
            ret = body.empty() ? redfish_status::kBadJsonResponse
                               : parseJobStatusZUL(body, taskState, taskStatus);
            if (ret == 0) cycleStatus = validateTaskStatusZUL(taskState, taskStatus);
        }
        REDFISH_LOG("Ret == %d, Job Status == %d", ret, cycleStatus);
        REDFISH_LOG("taskState = %s, taskStatus = %s", taskState.c_str(), taskStatus.c_str());
        taskState.clear();
        taskStatus.clear();

        if (ret != 0) {
            result = afterReset();
            break;
        }
        if (cycleStatus != redfish_status::kJobNotComplete) {
            result = cycleStatus;
            break;
        }
        if (--cyclesLeft == 0) {
            result = redfish_status::kJobNotComplete;
            break;
        }
    }
    REDFISH_LOG("End of getTaskMonitorStatusZUL() Job Status == %x", result);
    return result;
}
