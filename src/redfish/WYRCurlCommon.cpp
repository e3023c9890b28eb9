// The request object's records and operations: URL and credentials, the
// authentication header, GET with its retry scheme, POST, PATCH and DELETE.
#include "redfish/WYRCurlCommon.h"

#include <sys/socket.h>

#include <cstdio>

#include "platform/wait_clock.h"
#include "redfish/IWYRRedfishAuthMethod.h"
#include "redfish/curl_library.h"
#include "redfish/curl_session.h"
#include "redfish/redfish_log.h"
#include "redfish/single_transfer.h"
#include "redfish/wait_budget.h"

namespace {

// Pause between failed transfers and between attempts of a GET; none follows
// the last of them.
constexpr std::uint64_t kRetryPauseMs = 10'000;
constexpr int kRetryPauseSeconds = 10;
constexpr int kTransfersPerAttempt = 3;
constexpr int kLastAttempt = 11;

// The statuses of a controller whose Redfish service is not ready yet.
bool IsRetryableStatus(std::int64_t status) {
    return status == 401 || status == 404 || (status >= 500 && status <= 504);
}

}  // namespace

void HTTPResponse::Clear() {
    body.reset();
    headers.reset();
    status = -1;
}

std::string HTTPResponse::BodyText() const { return body ? body->str() : std::string(); }

std::string HTTPResponse::HeaderText() const { return headers ? headers->str() : std::string(); }

CurlRequestInfo BuildCurlRequestInfo(const SocketInfo& socket, const std::string& uri,
                                     const std::string& interfaceName, const AuthInfo& auth) {
    CurlRequestInfo request;
    request.host = socket.family == AF_INET6 ? "[" + socket.host + "]" : socket.host;
    std::string portText = std::to_string(static_cast<std::int32_t>(socket.port));
    if (portText.size() > 6) portText.resize(6);
    request.url = "https://" + request.host + ":" + portText + uri;
    request.uri = uri;
    request.port = socket.port;
    request.interfaceName = interfaceName;
    if (auth.authType == kAuthTypeBasic) {
        request.authType = kAuthTypeBasic;
        if (auto* basic = static_cast<IWYRRedfishBasicAuthMethod*>(auth.authObject)) {
            request.userName = basic->GetUserName();
            request.password = basic->GetPassword();
        }
    } else {
        request.authType = kAuthTypeOAuth;
    }
    return request;
}

HeaderMap WYRCurlCommon::AddAuthHeader(const AuthInfo& auth) {
    HeaderMap headers;
    if (auth.authType == kAuthTypeBasic) {
        REDFISH_LOG("Using Basic Authentication");
    } else if (auth.authType == kAuthTypeOAuth && auth.authObject != nullptr) {
        const std::string token = static_cast<IWYRRedfishOAuthMethod*>(auth.authObject)->GetToken();
        if (!token.empty()) {
            headers["Authorization"] = "bearer " + token;
            REDFISH_LOG("Using OAuth Authentication");
        }
    }
    return headers;
}

RedfishLibStatus WYRCurlCommon::ConvertHttpStatus(std::int64_t status) {
    REDFISH_LOG("http status code for conversion = %d", static_cast<int>(status));
    return redfish_status::FromHttpStatus(static_cast<long>(status));
}

RedfishLibStatus WYRCurlCommon::ConvertCurlCode(int code) {
    REDFISH_LOG("curl error code for conversion = %d", code);
    return redfish_status::FromCurlCode(code);
}

RedfishLibStatus WYRCurlCommon::LoadCurlLibrary() { return curl_library::Load(); }

RedfishLibStatus WYRCurlCommon::GetURL(const SocketInfo& socket, const std::string& uri,
                                       const AuthInfo& auth, HTTPResponse* response, bool retry) {
    if (response == nullptr) {
        REDFISH_LOG("HTTPResponse handle is NULL");
        return redfish_status::kGeneralFailure;
    }
    const CurlRequestInfo request = BuildCurlRequestInfo(socket, uri, socket.interfaceName, auth);
    REDFISH_LOG("GET: %s", request.url.c_str());
    // The refusal of a URL cannot change: asking again would only wait.
    if (const std::string refusal = RequestRefusal(request); !refusal.empty()) {
        REDFISH_LOG("%s", refusal.c_str());
        return redfish_status::kGeneralFailure;
    }

    int attempt = retry ? 0 : kLastAttempt - 1;
    RedfishLibStatus result = redfish_status::kGeneralFailure;
    // The read this GET belongs to: its own, or that of a caller's retry loop.
    const quon::redfish::ReadRetries read;
    for (bool first = true;; first = false) {
        // A stopping run sends nothing more, nor fetches another token; before
        // any transfer the result is that of a transfer the stop aborted.
        if (quon::platform::stop_requested()) {
            REDFISH_LOG("GET not sent: a stop was requested");
            if (first) result = ConvertCurlCode(CURLE_ABORTED_BY_CALLBACK);
            break;
        }
        // A fresh token for every attempt, fetched outside the transfer mutex.
        const HeaderMap headers = AddAuthHeader(auth);
        int code = 0;
        bool endedForGood = false;
        {
            std::lock_guard<std::mutex> lock(CurlTransferMutex);
            for (int transfer = 1;; ++transfer) {
                // Whatever an earlier transfer got says nothing about this one.
                response->Clear();
                CurlSession session = OpenCurlSession(request, TransferKind::kRequest);
                if (session.handle != nullptr) {
                    session.headerList = BuildHeaderList(session.handle, headers);
                    code = PerformCurlSession(session);
                    endedForGood = EndedForGood(session);
                    FinishCurlSession(session, *response);
                    REDFISH_LOG("localGetURL Ret Value = %d", code);
                } else {
                    code = redfish_status::kGeneralFailure;
                    REDFISH_LOG("localGetURL Ret Value = %d", code);
                }
                // A transfer that used up its time limit or was stopped is
                // not tried again: the request has had its time.
                if (code == 0 || endedForGood || transfer == kTransfersPerAttempt) break;
                // The controller may be restarting its service: wait before the
                // next transfer, keeping the mutex so no other transfer slips in.
                if (!read.PauseBeforeRetry(kRetryPauseMs)) break;
            }
        }
        result = code == 0 ? ConvertHttpStatus(response->status) : ConvertCurlCode(code);
        if (endedForGood || quon::platform::stop_requested()) break;

        // Only an answer of this attempt decides; a failed transfer left none.
        const std::int64_t status = response->status;
        if (!IsRetryableStatus(status)) break;
        REDFISH_LOG("Get: %s, HttpStatus : %d, sleepSec = %d, RetCount = %d", request.url.c_str(),
                    static_cast<int>(status), kRetryPauseSeconds, attempt);
        REDFISH_LOG("Response:%s", RedactJsonSecrets(response->BodyText()).c_str());
        if (++attempt >= kLastAttempt) break;
        if (!read.PauseBeforeRetry(kRetryPauseMs)) {
            REDFISH_LOG("GET not tried again: its read used its time");
            break;
        }
    }
    return result;
}

RedfishLibStatus WYRCurlCommon::PostURL(const std::string& body, const HeaderMap& headers,
                                        HTTPResponse* response) const {
    SingleTransfer transfer{"POST: ", "localPostURL", TransferKind::kRequest};
    return RunSingleTransfer(*this, headers, response, transfer, [&](CurlSession& session) {
        curl_library::SetText(session.handle, CURLOPT_POSTFIELDS, body);
        curl_library::SetText(session.handle, CURLOPT_CUSTOMREQUEST, "POST");
        return 0;
    });
}

RedfishLibStatus WYRCurlCommon::PatchURL(const std::string& body, const HeaderMap& headers,
                                         HTTPResponse* response) const {
    // The inner operation shares the POST's trace text.
    SingleTransfer transfer{"PATCH: ", "localPostURL", TransferKind::kRequest};
    return RunSingleTransfer(*this, headers, response, transfer, [&](CurlSession& session) {
        curl_library::SetText(session.handle, CURLOPT_POSTFIELDS, body);
        curl_library::SetText(session.handle, CURLOPT_CUSTOMREQUEST, "PATCH");
        return 0;
    });
}

RedfishLibStatus WYRCurlCommon::DeleteURL(const HeaderMap& headers, HTTPResponse* response) const {
    SingleTransfer transfer{"DELETE: ", "localDeleteURL", TransferKind::kRequest};
    return RunSingleTransfer(*this, headers, response, transfer, [&](CurlSession& session) {
        curl_library::SetText(session.handle, CURLOPT_CUSTOMREQUEST, "DELETE");
        return 0;
    });
}
