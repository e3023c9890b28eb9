// Two actions of the controller's Redfish service: restarting the host at
// once, and clearing the controller's queue of firmware-update jobs.
#pragma once

#include "redfish/redfish_status.h"

class IWYRRedfishSystemAction {
  public:
    virtual ~IWYRRedfishSystemAction() = default;
    // 0 when the controller accepted the reset, else the transfer's code.
    virtual RedfishLibStatus ResetSystem() = 0;
    // 0 when every firmware-update job is gone, else a failure code.
    virtual RedfishLibStatus DeleteFirmwareJobs() = 0;
};
