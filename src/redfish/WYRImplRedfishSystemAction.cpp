#include "redfish/WYRImplRedfishSystemAction.h"

#include <cJSON.h>

#include <optional>

#include "platform/wait_clock.h"
#include "redfish/controller_paths.h"
#include "redfish/json_document.h"
#include "redfish/redfish_log.h"

using quon::redfish::JsonDocument;
using quon::redfish::ParseJson;
using quon::redfish::PrintJson;

namespace {

constexpr char kResetUri[] = "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
constexpr char kJobsUri[] = "/redfish/v1/Managers/Olvex.Embedded.1/Jobs";
constexpr char kFirmwareUpdateJob[] = "FirmwareUpdate";

}  // namespace

WYRImplRedfishSystemAction::WYRImplRedfishSystemAction(const RedfishConnectionInfo& connection)
    : m_socket(connection.socket), m_auth(connection.auth) {}

WYRImplRedfishSystemAction::~WYRImplRedfishSystemAction() = default;

std::string WYRImplRedfishSystemAction::BuildResetRequestBody() {
    const JsonDocument body(cJSON_CreateObject());
    if (!body || cJSON_AddStringToObject(body.get(), "ResetType", "ForceRestart") == nullptr)
        return {};
    return PrintJson(body.get());
}

RedfishLibStatus WYRImplRedfishSystemAction::ResetSystem() {
    // Built first, so that no token is fetched for a request that is never
    // sent; an empty body would leave the kind of reset to the controller.
    const std::string body = BuildResetRequestBody();
    if (body.empty()) return redfish_status::kOutOfMemory;
    HeaderMap headers = WYRCurlCommon::AddAuthHeader(m_auth);
    headers["Content-Type"] = "application/json";
    const CurlRequestInfo request =
        BuildCurlRequestInfo(m_socket, kResetUri, m_socket.interfaceName, m_auth);
    HTTPResponse response;
    const RedfishLibStatus result = request.PostURL(body, headers, &response);
    response.Clear();
    return result;
}

RedfishLibStatus WYRImplRedfishSystemAction::DeleteFirmwareJobs() {
    if (m_socket.host.empty()) return redfish_status::kGeneralFailure;
    HTTPResponse response;
    RedfishLibStatus result = WYRCurlCommon::GetURL(m_socket, kJobsUri, m_auth, &response, true);
    if (result == redfish_status::kSuccess) {
        REDFISH_LOG("HTTP Status: %d", static_cast<int>(response.status));
        result = DeleteFirmwareJobMembers(response.BodyText());
    }
    REDFISH_LOG("Ret code = %d", result);
    response.Clear();
    return result;
}

RedfishLibStatus WYRImplRedfishSystemAction::DeleteFirmwareJobMembers(const std::string& body) {
    const JsonDocument document = ParseJson(body);
    const cJSON* members = document ? cJSON_GetObjectItem(document.get(), "Members") : nullptr;
    // Without the list nothing is known about the jobs, so nothing is reported deleted.
    if (!cJSON_IsArray(members)) {
        REDFISH_LOG("Jobs collection without Members");
        return redfish_status::kBadJsonResponse;
    }

    // A reference that is not a path of this service outranks a job that
    // could not be deleted: the collection answer itself cannot be trusted.
    bool badReference = false;
    bool jobLeft = false;
    for (int index = 0; index < cJSON_GetArraySize(members); ++index) {
        // A run that is stopping sends no more requests; the jobs not yet
        // looked at may still be queued.
        if (quon::platform::stop_requested()) {
            jobLeft = true;
            break;
        }
        const std::string reference =
            GetJsonStringMember(cJSON_GetArrayItem(members, index), "@odata.id");
        if (reference.empty()) continue;
        // Only paths of this controller's Redfish tree are requested; the
        // reference itself is not traced, as it may hold anything.
        const std::optional<std::string> jobUri = ControllerPath(reference, m_socket);
        if (!jobUri) {
            REDFISH_LOG("Job member refused: not a path of the controller's Redfish service");
            badReference = true;
            continue;
        }
        const CurlRequestInfo request =
            BuildCurlRequestInfo(m_socket, *jobUri, m_socket.interfaceName, m_auth);

        HTTPResponse job;
        const RedfishLibStatus fetched =
            WYRCurlCommon::GetURL(m_socket, *jobUri, m_auth, &job, true);
        const JsonDocument jobDocument =
            fetched == redfish_status::kSuccess ? ParseJson(job.BodyText()) : JsonDocument();
        if (!jobDocument) {
            // An unread job may well be a firmware-update job that stays queued.
            REDFISH_LOG("Could not read Job URL: %s", jobUri->c_str());
            jobLeft = true;
            job.Clear();
            continue;
        }
        if (GetJsonStringMember(jobDocument.get(), "JobType") == kFirmwareUpdateJob) {
            // The token is fetched anew for the DELETE itself.
            const HeaderMap headers = WYRCurlCommon::AddAuthHeader(m_auth);
            HTTPResponse deleted;
            if (request.DeleteURL(headers, &deleted) != redfish_status::kSuccess) {
                REDFISH_LOG("Could not delete Job URL: %s", jobUri->c_str());
                jobLeft = true;
            }
            deleted.Clear();
        }
        job.Clear();
    }
    if (badReference) return redfish_status::kBadJsonResponse;
    return jobLeft ? redfish_status::kJobDeleteFailed : redfish_status::kSuccess;
}
