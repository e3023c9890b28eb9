// Restarting the host and clearing the controller's firmware-update jobs over
// the controller's Redfish service.
#pragma once

#include <string>

#include "redfish/IWYRRedfishSystemAction.h"
#include "redfish/RedfishConnectionInfo.h"
#include "redfish/WYRCurlCommon.h"

class WYRImplRedfishSystemAction : public IWYRRedfishSystemAction {
  public:
    // Copies the endpoint and the authentication; sends nothing. The caller's
    // wait settings are not kept, and the auth-method object is not owned.
    explicit WYRImplRedfishSystemAction(const RedfishConnectionInfo& connection);
    ~WYRImplRedfishSystemAction() override;

    // One POST of a forced restart: 0 for a 2xx answer, else the transfer's
    // code; 0xE004 when the request body cannot be built.
    RedfishLibStatus ResetSystem() override;
    // 0xE000 for an empty host address; the code of a failed job collection
    // request; else the result of DeleteFirmwareJobMembers.
    RedfishLibStatus DeleteFirmwareJobs() override;

    // Deletes every job of the collection answer whose "JobType" is exactly
    // "FirmwareUpdate". 0 when every such job is gone; 0xE006 when the answer
    // is not a JSON object with a "Members" array or names a job that is not a
    // path of this controller's Redfish service; else 0xE011 when a job could
    // not be read or deleted.
    RedfishLibStatus DeleteFirmwareJobMembers(const std::string& body);

    // The reset request body: cJSON's formatted print of
    // {"ResetType":"ForceRestart"}; empty when it cannot be allocated.
    static std::string BuildResetRequestBody();

  private:
    SocketInfo m_socket;
    AuthInfo m_auth;
};
