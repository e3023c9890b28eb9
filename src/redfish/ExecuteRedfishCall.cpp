// The one call of the wrapper: set up, run one request, tear down.
#include "redfish/WYRRedfishCRUDOperation.h"
#include "redfish/redfish_log.h"

// Returns m_statusCode. `response` is written only when an answer arrives with a body; otherwise
// it keeps its earlier contents.
int WYRRedfishCRUDOperation::ExecuteRedfishCall(int operation, const std::string& uri,
                                                std::string& response,
                                                const std::string& requestData,
                                                const std::string& filePath) {
    const int ready = InitializeRedfishInterface();
    // Only 0 runs a request. kRedfishNotReady sets -1. Any other nonzero result leaves
    // m_statusCode as an earlier call left it.
    if (ready == 0) {
        const auto found = m_operationMap.find(operation);
        // An operation with no map entry sends nothing and leaves m_statusCode and `response`
        // unchanged.
        if (found == m_operationMap.end()) {
            REDFISH_LOG(
                "WYRRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj Failed");
        } else {
            REDFISH_LOG(
                "WYRRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj Success");
            REDFISH_LOG("%s", RedactJsonSecrets(requestData).c_str());
            HTTPResponse answer;
            IWYRRedfishCRUDInterface& request = *found->second;
            request.SetParameters(uri, requestData, filePath);
            request.Execute(m_connectionInfo, &answer);
            // The status is stored before the body check, so an answer without a body still
            // reports its status.
            m_statusCode = static_cast<int>(answer.status);
            if (answer.body) {
                m_response = answer.BodyText();
                m_responseHeader = answer.HeaderText();
                response = m_response;
                REDFISH_LOG("RESPONSE :%s", RedactJsonSecrets(m_response).c_str());
                REDFISH_LOG("RESPONSE HEADER :%s", RedactHeaderBlock(m_responseHeader).c_str());
            } else {
                REDFISH_LOG(
                    "WYRRedfishCRUDOperation::ExecuteRedfishCall() reponse body not initialized "
                    "error code =%d",
                    m_statusCode);
            }
            answer.Clear();
        }
    } else if (ready == kRedfishNotReady) {
        REDFISH_LOG(
            "WYRRedfishCRUDOperation::ExecuteRedfishCall() InitializeRedfishInterface failed, "
            "device not ready");
        m_statusCode = -1;
    }
    // Runs on every path, including failed initialization, so each call ends torn down.
    FinalizeRedfishInterface();
    REDFISH_LOG("%s", std::string(91, '-').c_str());
    return m_statusCode;
}
