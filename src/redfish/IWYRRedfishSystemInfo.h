// Facts about the controller and the server read over Redfish, and the
// answers they come back in. Answer objects belong to the caller, who deletes
// them through their interface.
#pragma once

#include <string>

#include "redfish/redfish_status.h"

class IWYRRedfishZMAttributeInfo {
  public:
    virtual ~IWYRRedfishZMAttributeInfo() = default;
    virtual std::string GetSystemID() = 0;
    virtual std::string GetZMStatus() = 0;
    virtual std::string GetStatus() = 0;
};

class IWYRRedfishOlvexInfo {
  public:
    virtual ~IWYRRedfishOlvexInfo() = default;
    virtual std::string GetFirmwareVersion() = 0;
};

class IWYRRedfishSystemInfo {
  public:
    virtual ~IWYRRedfishSystemInfo() = default;
    // The server's system ID as four or more hexadecimal digits.
    virtual RedfishLibStatus GetSystemID(IWYRRedfishZMAttributeInfo** info) = 0;
    // The ZM and remote-services readiness answer of the controller.
    virtual RedfishLibStatus QueryZMStatus(IWYRRedfishZMAttributeInfo** info) = 0;
    virtual RedfishLibStatus QueryRemoteServicesStatus(IWYRRedfishZMAttributeInfo** info) = 0;
    virtual RedfishLibStatus GetOlvexFirmwareVersion(IWYRRedfishOlvexInfo** info) = 0;
};
