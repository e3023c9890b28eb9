// STUB: replaced by the Olvex upload and install flow.
#include "redfish/WYRImplRedfishSoftwareUpdate.h"

RedfishLibStatus WYRImplRedfishSoftwareUpdate::InstallPackage(const char*) { return 0xE000; }
