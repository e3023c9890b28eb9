// STUB: replaced by the rollback flow.
#include "redfish/WYRImplRedfishSoftwareUpdate.h"

RedfishLibStatus WYRImplRedfishSoftwareUpdate::PopulateRollback(const char*,
                                                                IWYRRedfishUpdateJobMessage**) {
    return 0xE000;
}
