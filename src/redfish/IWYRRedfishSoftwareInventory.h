// The controller's firmware inventory as the library hands it out: one record
// per installed firmware component, collected in a result the caller owns and
// deletes through its interface (which deletes the records too).
#pragma once

#include <string>
#include <vector>

#include "redfish/redfish_status.h"

// The PCI ids of a component as the controller wrote them.
struct DevicePCIIds {
    std::string DeviceID;
    std::string SubDeviceID;
    std::string VendorID;
    std::string SubVendorID;
};

// How a component is identified: by its PCI DeviceID, or by a component id only.
inline constexpr int kIdentityKindNone = 0;
inline constexpr int kIdentityKindPci = 1;
inline constexpr int kIdentityKindComponent = 2;

class IWYRDeviceInfo {
  public:
    virtual ~IWYRDeviceInfo() = default;
    virtual std::string GetName() = 0;
    virtual std::string GetElementName() = 0;
    virtual std::string GetVersion() = 0;
    virtual std::string GetComponentID() = 0;
    virtual std::string GetComponentType() = 0;
    virtual int GetIdentityKind() = 0;
    virtual DevicePCIIds GetPCIIds() = 0;
};

class IWYRRedfishInventoryResult {
  public:
    virtual ~IWYRRedfishInventoryResult() = default;
    // A new list of the result's records, in order; the records stay the
    // result's and live as long as it does.
    virtual std::vector<IWYRDeviceInfo*> GetDevices() = 0;
};

class IWYRRedfishSoftwareInventory {
  public:
    virtual ~IWYRRedfishSoftwareInventory() = default;
    // The installed components. On 0 `*result` is a new result the caller
    // owns (null when the controller kind is not known). On a failure it is
    // null, or left as it was when the controller's kind, generation or
    // readiness could not be established.
    virtual RedfishLibStatus GetInventory(IWYRRedfishInventoryResult** result) = 0;
    // Logs "Not Implemented"; 0xE000.
    virtual RedfishLibStatus NotImplemented() = 0;
};
