// What the library's factories and request classes are handed: where the
// controller's service is, how to authenticate, and the caller's wait settings.
#pragma once

#include "redfish/WYRCurlCommon.h"

struct JobWaitStatusInfo;

struct RedfishConnectionInfo {
    SocketInfo socket;
    AuthInfo auth;
    // Not owned; may be null.
    JobWaitStatusInfo* jobWaitStatus = nullptr;
};
