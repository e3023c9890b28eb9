// STUB: replaced by the firmware inventory.
#include "redfish/WYRImplRedfishSoftwareInventory.h"

WYRImplRedfishSoftwareInventory::WYRImplRedfishSoftwareInventory(const RedfishConnectionInfo&,
                                                                 const std::string&) {}
WYRImplRedfishSoftwareInventory::~WYRImplRedfishSoftwareInventory() = default;
RedfishLibStatus WYRImplRedfishSoftwareInventory::GetInventory(IWYRRedfishInventoryResult**) {
    return 0xE000;
}
RedfishLibStatus WYRImplRedfishSoftwareInventory::NotImplemented() { return 0xE000; }

#include "redfish/testing_hooks.h"

namespace quon::redfish::testing {
void reset_component_type_map_for_testing() {}
}  // namespace quon::redfish::testing
