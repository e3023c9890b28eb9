// STUB: replaced by the job and task polling.
#include "redfish/WYRImplRedfishSoftwareUpdate.h"

int ScheduledJobCount = 0;

#include "redfish/testing_hooks.h"

namespace quon::redfish::testing {
void reset_firmware_update_state_for_testing() {
    LastJobMessage.Clear();
    ScheduledJobCount = 0;
}
}  // namespace quon::redfish::testing
