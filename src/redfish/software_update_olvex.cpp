// The Olvex before K17: the image goes up as a form upload guarded by the
// inventory's ETag, an install request asks for it at the next reboot, and
// the job that request starts is followed to its end.
#include <strings.h>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/WYRCurlCommon.h"
#include "redfish/WYRImplRedfishSoftwareUpdate.h"
#include "redfish/controller_paths.h"
#include "redfish/json_document.h"
#include "redfish/redfish_log.h"
#include "redfish/redfish_status.h"
#include "redfish/software_update_support.h"

namespace {

using quon::redfish::Guarded;
using quon::redfish::HeaderValue;

using namespace redfish_status;

// Three uploads in all.
constexpr int kUploadRetries = 2;
// Ten seconds between upload attempts. It applies both after a busy answer and after a timeout or
// transport failure.
constexpr std::uint64_t kUploadRetryPauseMs = 10'000;

// {"SoftwareIdentityURIs": [location], "InstallUpon": "NextReboot"}, printed
// formatted; nullopt when the JSON objects cannot be created.
std::optional<std::string> PrintInstallBody(const std::string& location) {
    quon::redfish::JsonDocument root(cJSON_CreateObject());
    if (!root) return std::nullopt;
    cJSON* uris = cJSON_AddArrayToObject(root.get(), "SoftwareIdentityURIs");
    cJSON* uri = cJSON_CreateString(location.c_str());
    if (uris == nullptr || uri == nullptr) {
        // uri is not yet part of the tree, so it is deleted on its own; cJSON_Delete does nothing
        // with a null pointer.
        cJSON_Delete(uri);
        return std::nullopt;
    }
    cJSON_AddItemToArray(uris, uri);
    if (cJSON_AddStringToObject(root.get(), "InstallUpon", "NextReboot") == nullptr)
        return std::nullopt;
    std::string body = quon::redfish::PrintJson(root.get());
    // An empty print is taken as a failure, since a created object prints as at least its braces.
    if (body.empty()) return std::nullopt;
    return body;
}

}  // namespace

RedfishLibStatus WYRImplRedfishSoftwareUpdate::InstallPackage(const char* path) {
    return Guarded("InstallPackage", [&]() -> RedfishLibStatus {
        REDFISH_LOG("InstallPackage start");
        // A caller never gets the message of an earlier job.
        LastJobMessage.Clear();
        // Nothing is sent when one of the flow's targets is not the controller's.
        if (!ServiceTarget(m_inventoryUri, "inventory") || !ServiceTarget(m_uploadUri, "upload") ||
            !ServiceTarget(m_installUri, "install")) {
            REDFISH_LOG("InstallPackage RetCode: %d", kBadJsonResponse);
            return kBadJsonResponse;
        }
        // Trace with kUploadRetries at 2: a 408 on the first and second upload counts retriesLeft
        // down 2 → 1 → 0, and a failure of the next upload is returned as it stands.
        int retriesLeft = kUploadRetries;
        for (;;) {
            // Every attempt, the first included, waits for readiness first. A readiness failure
            // ends the flow as kGeneralFailure, whatever code the wait gave.
            const RedfishLibStatus ready = WaitForOlvexReadiness();
            if (ready != kSuccess) {
                REDFISH_LOG("Olvex not Ready Status: %d", kGeneralFailure);
                return kGeneralFailure;
            }

            // A fresh record per upload: every decision rests on this upload's answer.
            HTTPResponse upload;
            const RedfishLibStatus uploaded = uploadFileToServer(path, &upload);
            if (uploaded != kSuccess) {
                // A busy status always pauses, even with no retry left. The retry is taken only
                // while retries remain and no stop was asked; otherwise the upload's own status is
                // returned below.
                if (redfish_status::IsBusyHttpStatus(upload.status)) {
                    REDFISH_LOG("http Error: %d", uploaded);
                    REDFISH_LOG("Sleep for 10 seconds and retry upload");
                    REDFISH_LOG("response %s", RedactJsonSecrets(upload.BodyText()).c_str());
                    quon::platform::sleep_ms(kUploadRetryPauseMs);
                    if (retriesLeft > 0 && !quon::platform::stop_requested()) {
                        --retriesLeft;
                        continue;
                    }
                } else if ((upload.status == 408 || redfish_status::IsTransportFailure(uploaded)) &&
                           retriesLeft > 0) {
                    REDFISH_LOG("Curl Error: (0xC000|error) : %d", uploaded);
                    REDFISH_LOG("Sleep for 10 seconds and retry upload");
                    quon::platform::sleep_ms(kUploadRetryPauseMs);
                    if (!quon::platform::stop_requested()) {
                        if (RefreshUsbnicChannel() == kOutOfMemory) return kOutOfMemory;
                        --retriesLeft;
                        continue;
                    }
                }
                REDFISH_LOG("InstallPackage RetCode: %d", uploaded);
                return uploaded;
            }

            // The install names what the upload created; a location that points
            // outside the controller's tree is not passed on.
            const std::optional<std::string> uploadedImage = GetLocationPath(upload);
            if (!uploadedImage) {
                REDFISH_LOG("InstallPackage: upload location refused");
                REDFISH_LOG("InstallPackage RetCode: %d", kGeneralFailure);
                return kGeneralFailure;
            }
            // An empty upload path is let through: the install is then posted with an empty body.
            std::string body;
            if (!uploadedImage->empty()) {
                const std::optional<std::string> printed = PrintInstallBody(*uploadedImage);
                // Only a failure to create or print the JSON makes this nullopt, so it is reported
                // as out of memory.
                if (!printed) {
                    REDFISH_LOG("InstallPackage RetCode: %d", kOutOfMemory);
                    return kOutOfMemory;
                }
                body = *printed;
            }
            REDFISH_LOG("PostData: %s", body.c_str());

            // The install ends InstallPackage whatever it returns; only the upload is ever
            // retried.
            HTTPResponse install;
            RedfishLibStatus ret = installFirmware(body, &install);
            if (ret == kSuccess) {
                // The job location is read from the install answer and checked the same way as the
                // upload's. getJobStatus then follows it until the job ends or the poll budget is
                // spent.
                const std::optional<std::string> job = GetLocationPath(install);
                if (!job || job->empty()) {
                    // Nothing to follow: the job cannot be told finished.
                    REDFISH_LOG("InstallPackage: no usable job location");
                    ret = kGeneralFailure;
                } else {
                    ret = getJobStatus(*job);
                }
            }
            REDFISH_LOG("HTTP Status: %d", static_cast<int>(install.status));
            REDFISH_LOG("InstallPackage RetCode: %d", ret);
            return ret;
        }
    });
}

// Sends the image as a form upload to the upload target. It is made conditional on the inventory's
// ETag, read just before. An inventory failure is returned without any upload.
RedfishLibStatus WYRImplRedfishSoftwareUpdate::uploadFileToServer(const char* path,
                                                                  HTTPResponse* response) {
    REDFISH_LOG("uploadFileToServer start");
    if (path == nullptr || response == nullptr) return kGeneralFailure;
    const std::optional<std::string> target = ServiceTarget(m_uploadUri, "upload");
    // A target that is not the controller's gives kBadJsonResponse, the same code InstallPackage
    // returns for it.
    if (!target) return kBadJsonResponse;

    std::map<std::string, std::string> inventoryHeaders;
    const RedfishLibStatus inventory = getInventoryHeader(inventoryHeaders);
    if (inventory != kSuccess) return inventory;

    HeaderMap headers = WYRCurlCommon::AddAuthHeader(m_connection.auth);
    // Without an ETag the upload carries no If-Match condition at all.
    const std::string etag = GetETag(inventoryHeaders);
    if (!etag.empty()) headers["If-Match"] = etag;

    const CurlRequestInfo request = BuildCurlRequestInfo(
        m_connection.socket, *target, m_connection.socket.interfaceName, m_connection.auth);
    const RedfishLibStatus ret = request.FileUpload(path, headers, response);
    REDFISH_LOG("uploadFileToServer retCode = %d, HttpStatus : %d", ret,
                static_cast<int>(response->status));
    return ret;
}

// Posts the JSON install body to the install target. The answer goes to the log with secret JSON
// members redacted.
RedfishLibStatus WYRImplRedfishSoftwareUpdate::installFirmware(const std::string& body,
                                                               HTTPResponse* response) {
    REDFISH_LOG("installFirmware start");
    if (response == nullptr) return kGeneralFailure;
    const std::optional<std::string> target = ServiceTarget(m_installUri, "install");
    if (!target) return kBadJsonResponse;
    HeaderMap headers = WYRCurlCommon::AddAuthHeader(m_connection.auth);
    headers["Content-Type"] = "application/json";
    const CurlRequestInfo request = BuildCurlRequestInfo(
        m_connection.socket, *target, m_connection.socket.interfaceName, m_connection.auth);
    const RedfishLibStatus ret = request.PostURL(body, headers, response);
    REDFISH_LOG("PostData : %s", body.c_str());
    REDFISH_LOG("installFirmware retCode = %d, HttpStatus : %d, response = %s", ret,
                static_cast<int>(response->status),
                RedactJsonSecrets(response->BodyText()).c_str());
    return ret;
}

// Builds the install body from a raw header block. It takes the Location header, mapped to a
// controller path. The result is an empty text when the header is missing, the location is refused
// or the JSON cannot be built.
std::string WYRImplRedfishSoftwareUpdate::BuildInstallBody(const std::string& uploadHeaderText) {
    std::map<std::string, std::string> headers;
    ParseHttpHeaders(uploadHeaderText, headers);
    const std::optional<std::string> location = HeaderValue(headers, "Location");
    if (!location) return {};
    // A location outside the controller's tree never goes into a request.
    const std::optional<std::string> path = ControllerPath(*location, m_connection.socket);
    if (!path) {
        REDFISH_LOG("BuildInstallBody: location refused");
        return {};
    }
    return PrintInstallBody(*path).value_or(std::string());
}

// Returns the ETag header's value, or an empty text when there is none. The log tells only whether
// one was found, never the value.
std::string WYRImplRedfishSoftwareUpdate::GetETag(
    const std::map<std::string, std::string>& headers) {
    const std::string etag = HeaderValue(headers, "ETag").value_or(std::string());
    REDFISH_LOG("Etag Data Found: %s", etag.empty() ? "False" : "True");
    return etag;
}
