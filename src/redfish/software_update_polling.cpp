// STUB: replaced by the job and task polling.
#include "redfish/WYRImplRedfishSoftwareUpdate.h"

int ScheduledJobCount = 0;
