/*
 * Runs one transfer for each single-attempt operation. CurlTransferMutex keeps every transfer it
 * guards apart from the others, and the response record is emptied before the session opens. A
 * nonzero transfer or options code is converted with ConvertCurlCode; a zero code returns the
 * converted HTTP status.
 */
#include "redfish/single_transfer.h"

#include "redfish/redfish_log.h"

RedfishLibStatus RunSingleTransfer(const CurlRequestInfo& request, const HeaderMap& headers,
                                   HTTPResponse* response, const SingleTransfer& transfer,
                                   const std::function<int(CurlSession&)>& options) {
    if (response == nullptr) {
        REDFISH_LOG("HTTPResponse handle is NULL");
        return redfish_status::kGeneralFailure;
    }
    REDFISH_LOG("%s%s", transfer.firstLine, request.url.c_str());
    int code = 0;
    {
        std::lock_guard<std::mutex> lock(CurlTransferMutex);
        // The record holds this transfer's answer or none at all.
        response->Clear();
        CurlSession session = OpenCurlSession(request, transfer.kind);
        if (transfer.afterOpen) transfer.afterOpen();
        if (session.handle != nullptr) {
            session.headerList = BuildHeaderList(session.handle, headers);
            code = options(session);
            // When the options callback fails, the transfer is skipped, but the session is still
            // finished, with the options code as its result.
            if (code == 0) code = PerformCurlSession(session);
            session.result = code;
            FinishCurlSession(session, *response);
        } else {
            code = redfish_status::kGeneralFailure;
        }
        REDFISH_LOG("%s Ret Value = %d", transfer.innerName, code);
    }
    if (code != 0) return WYRCurlCommon::ConvertCurlCode(code);
    return WYRCurlCommon::ConvertHttpStatus(response->status);
}
