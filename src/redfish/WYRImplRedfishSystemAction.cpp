// STUB: replaced by the system actions.
#include "redfish/WYRImplRedfishSystemAction.h"

WYRImplRedfishSystemAction::WYRImplRedfishSystemAction(const RedfishConnectionInfo&) {}
WYRImplRedfishSystemAction::~WYRImplRedfishSystemAction() = default;
RedfishLibStatus WYRImplRedfishSystemAction::ResetSystem() { return 0xE000; }
RedfishLibStatus WYRImplRedfishSystemAction::DeleteFirmwareJobs() { return 0xE000; }
