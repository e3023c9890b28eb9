// STUB: replaced by the update client's core.
#include "redfish/WYRImplRedfishSoftwareUpdate.h"

WYRRedfishUpdateJobMessage LastJobMessage;
const std::string ApplyTimeOption = "OnReset";

WYRImplRedfishSoftwareUpdate::WYRImplRedfishSoftwareUpdate(const RedfishConnectionInfo& connection,
                                                           const std::string& inventoryUri,
                                                           const std::string& installUri,
                                                           const std::string& uploadUri,
                                                           const std::string& rollbackUri)
    : m_inventoryUri(inventoryUri),
      m_installUri(installUri),
      m_uploadUri(uploadUri),
      m_rollbackUri(rollbackUri),
      m_connection(connection),
      m_initialConnection(connection) {}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::UpdatePackage(const char*,
                                                             IWYRRedfishUpdateJobMessage**) {
    return 0xE000;
}
RedfishLibStatus WYRImplRedfishSoftwareUpdate::WaitForControllerAvailable(bool) { return 0xE000; }
RedfishLibStatus WYRImplRedfishSoftwareUpdate::GetLockDownStatus(bool, std::uint8_t*) {
    return 0xE000;
}
int WYRImplRedfishSoftwareUpdate::GetSystemGeneration(bool) { return 0xE000; }
void WYRImplRedfishSoftwareUpdate::PrintRollbackInfo() {}
