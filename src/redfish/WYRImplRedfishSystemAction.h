// Restarting the host and clearing the controller's firmware-update jobs over
// the controller's Redfish service.
#pragma once

#include "redfish/IWYRRedfishSystemAction.h"
#include "redfish/RedfishConnectionInfo.h"

class WYRImplRedfishSystemAction : public IWYRRedfishSystemAction {
  public:
    // Copies the endpoint and the authentication; sends nothing.
    explicit WYRImplRedfishSystemAction(const RedfishConnectionInfo& connection);
    ~WYRImplRedfishSystemAction() override;

    RedfishLibStatus ResetSystem() override;
    RedfishLibStatus DeleteFirmwareJobs() override;
};
