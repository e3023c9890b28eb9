/*
 * Runs the four Redfish request kinds over the curl transport. GET goes through
 * WYRCurlCommon::GetURL. POST and both uploads go through a CurlRequestInfo built from the
 * connection's socket, URI, interface name and authentication, with the authentication headers
 * placed first. Each Execute returns the transport's code unchanged and only logs the HTTP status.
 * POST data, response bodies, header values and header blocks pass through the redaction helpers
 * before they are logged.
 */
#include "redfish/WYRImplRedfishCRUDInterface.h"

#include "redfish/redfish_log.h"
#include "redfish/update_parameters.h"

namespace {

// Only 2xx counts as success, so a 3xx status is logged as failed. The log line is the only thing
// this choice affects.
bool IsSuccessStatus(std::int64_t status) { return status >= 200 && status <= 299; }

// The request headers of an upload or POST: authentication first.
HeaderMap RequestHeaders(const RedfishConnectionInfo& connection) {
    return WYRCurlCommon::AddAuthHeader(connection.auth);
}

CurlRequestInfo RequestFor(const RedfishConnectionInfo& connection, const std::string& uri) {
    return BuildCurlRequestInfo(connection.socket, uri, connection.socket.interfaceName,
                                connection.auth);
}

}  // namespace

void IWYRRedfishCRUDInterface::SetParameters(const std::string& uri, const std::string& data,
                                             const std::string& filePath) {
    m_uri = uri;
    m_data = data;
    m_filePath = filePath;
}

RedfishLibStatus WYRRedfishGETURI::Execute(const RedfishConnectionInfo& connection,
                                           HTTPResponse* response) {
    const RedfishLibStatus code =
        WYRCurlCommon::GetURL(connection.socket, m_uri, connection.auth, response, true);
    // A null response is logged as status -1.
    const std::int64_t status = response == nullptr ? -1 : response->status;
    if (IsSuccessStatus(status))
        REDFISH_LOG(" GET URI Success HTTP Status: %d", static_cast<int>(status));
    else
        REDFISH_LOG(" GET URI Failed Status: %d", static_cast<int>(status));
    return code;
}

RedfishLibStatus WYRRedfishPOSTURI::Execute(const RedfishConnectionInfo& connection,
                                            HTTPResponse* response) {
    HeaderMap headers = RequestHeaders(connection);
    // Set on top of the authentication headers; it replaces any Content-Type those might carry.
    headers["Content-Type"] = "application/json";
    const CurlRequestInfo request = RequestFor(connection, m_uri);
    const RedfishLibStatus code = request.PostURL(m_data, headers, response);
    REDFISH_LOG("PostData : %s", RedactJsonSecrets(m_data).c_str());
    REDFISH_LOG("installFirmware retCode = %d, HttpStatus : %d, response = %s", code,
                static_cast<int>(response == nullptr ? -1 : response->status),
                response == nullptr ? "" : RedactJsonSecrets(response->BodyText()).c_str());
    return code;
}

RedfishLibStatus WYRRedfishFileUpload::Execute(const RedfishConnectionInfo& connection,
                                               HTTPResponse* response) {
    const HeaderMap headers = RequestHeaders(connection);
    const CurlRequestInfo request = RequestFor(connection, m_uri);
    const RedfishLibStatus code = request.FileUpload(m_filePath, headers, response);
    REDFISH_LOG("uploadFileToServer retCode = %d, HttpStatus : %d", code,
                static_cast<int>(response == nullptr ? -1 : response->status));
    return code;
}

RedfishLibStatus WYRRedfishFileUploadForPostData::Execute(const RedfishConnectionInfo& connection,
                                                          HTTPResponse* response) {
    // This kind alone turns down a null response, because its logs below read the body and headers
    // without a check.
    if (response == nullptr) return redfish_status::kGeneralFailure;
    const HeaderMap headers = RequestHeaders(connection);
    for (const auto& [name, value] : headers) {
        REDFISH_LOG("WYRRedfishFileUploadForPost header : %s = %s", name.c_str(),
                    RedactHeaderValue(name, value).c_str());
    }
    const CurlRequestInfo request = RequestFor(connection, m_uri);
    // Empty data sends a multipart upload with the library's default UpdateParameters. Otherwise
    // the caller's data goes along with the file.
    const RedfishLibStatus code =
        m_data.empty()
            ? request.MultipartFileUpload(m_filePath, headers, response, kUpdateParametersDefault)
            : request.FileUploadWithPostData(m_filePath, m_data, headers, response);
    REDFISH_LOG("WYRRedfishFileUploadForPost Response : %s",
                RedactJsonSecrets(response->BodyText()).c_str());
    REDFISH_LOG("WYRRedfishFileUploadForPost Header Response : %s",
                RedactHeaderBlock(response->HeaderText()).c_str());
    return code;
}
