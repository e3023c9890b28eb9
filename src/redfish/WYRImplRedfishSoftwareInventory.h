// Reads the installed firmware components from the controller's Redfish
// firmware inventory: the Olvex before K17 lists links to its components, the
// Olvex of K17 and later holds them inline in one resource, and the
// OpenBMC-based controller lists links whose answers carry an instance type.
#pragma once

#include <string>

#include "redfish/IWYRRedfishSoftwareInventory.h"
#include "redfish/RedfishConnectionInfo.h"

class WYRImplRedfishSoftwareInventory : public IWYRRedfishSoftwareInventory {
  public:
    // Copies the connection and the inventory URI; sends nothing.
    WYRImplRedfishSoftwareInventory(const RedfishConnectionInfo& connection,
                                    const std::string& inventoryUri);
    ~WYRImplRedfishSoftwareInventory() override;

    RedfishLibStatus GetInventory(IWYRRedfishInventoryResult** result) override;
    RedfishLibStatus NotImplemented() override;
};
