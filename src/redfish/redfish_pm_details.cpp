// GetRedfishPMDetails: the runner's permission query on K17 and later servers.
// It never refuses on its own account: whenever it cannot ask, the permissions
// stay granted and the mask says whether the controller was an Olvex and
// whether it answered as ready. Each such case leaves one trace line.
#include "redfish/redfish_pm_details.h"

#include <array>
#include <exception>

#include "base/CDebugLogger.h"
#include "platform/wait_clock.h"
#include "quon/library_side.h"
#include "redfish/WYRRedfishCRUDOperation.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/json_document.h"
#include "redfish/redfish_log.h"
#include "redfish/testing_hooks.h"

using quon::redfish::JsonDocument;
using quon::redfish::ParseJson;

namespace {

enum FlagByte : std::size_t {
    kHostUpdate = 0,
    kBiosUpdate = 1,
    kOlvexUpdate = 2,
    kZMUpdate = 3,
    kIsOlvex = 4,
    kReady = 5,
};

// Touched only by the one thread that runs the query.
std::array<std::uint8_t, 6> g_flags = {1, 1, 1, 1, 1, 1};

constexpr char kEnabled[] = "Enabled";
// The call wrapper's trace file.
constexpr char kTraceFile[] = "debug_status.log";

// The brand status as an integer: a number, true as 1, anything else 0.
int BrandStatusOf(const cJSON* attributes) {
    const cJSON* status = cJSON_GetObjectItem(attributes, "IDModule.1.BrandStatus");
    if (cJSON_IsNumber(status)) return status->valueint;
    if (cJSON_IsTrue(status)) return 1;
    return 0;
}

bool Granted(const cJSON* attributes, const char* name) {
    return GetJsonStringMember(attributes, name) == kEnabled;
}

}  // namespace

void ParseRedfishPMAttributes(const std::string& body) {
    const JsonDocument document = ParseJson(body);
    if (!document) {
        REDFISH_LOG("Permission answer is not JSON: every permission stays granted");
        return;
    }
    const cJSON* attributes = cJSON_GetObjectItem(document.get(), "Attributes");
    if (attributes == nullptr) {
        REDFISH_LOG("Permission answer has no Attributes: every permission stays granted");
        return;
    }
    if (BrandStatusOf(attributes) <= 0) {
        // An identity module that is not branded grants everything.
        REDFISH_LOG("Identity module not branded: every permission stays granted");
        return;
    }
    if (!Granted(attributes, "IDModule.1.AllowBIOSUpdate")) g_flags[kBiosUpdate] = 0;
    if (!Granted(attributes, "IDModule.1.AllowUpdate")) g_flags[kHostUpdate] = 0;
    if (!Granted(attributes, "IDModule.1.AllowOLVEXUpdate")) {
        g_flags[kOlvexUpdate] = 0;
        g_flags[kZMUpdate] = 0;
    }
}

std::int32_t CurrentRedfishPMFlags() {
    std::int32_t mask = 0;
    for (std::size_t bit = 0; bit < g_flags.size(); ++bit) {
        if (g_flags[bit] != 0) mask |= 1 << bit;
    }
    return mask;
}

namespace quon::redfish::testing {
void reset_redfish_pm_flags_for_testing() { g_flags.fill(1); }
}  // namespace quon::redfish::testing

extern "C" int32_t GetRedfishPMDetails(void) {
    if (quon::platform::stop_requested()) {
        // The run is ending: its installers no longer start, so the
        // permissions decide nothing and the controller is not asked.
        if (CDebugLogger* logger = CDebugLogger::GetInstance()) logger->Open(kTraceFile);
        REDFISH_LOG("Permission query not started: the run is stopping");
        g_flags[kReady] = 0;  // no answer was had
        return CurrentRedfishPMFlags();
    }
    try {
        WYRRedfishCRUDOperation wrapper;
        if (wrapper.GetBMCType() != BMC_TYPE_OLVEX) {
            // The wrapper opens the trace only when it starts the library.
            if (CDebugLogger* logger = CDebugLogger::GetInstance()) logger->Open(kTraceFile);
            REDFISH_LOG("Permission query skipped: the controller is no Olvex (kind %u)",
                        static_cast<unsigned>(wrapper.GetBMCType()));
            g_flags[kIsOlvex] = 0;
            g_flags[kReady] = 0;
            return CurrentRedfishPMFlags();
        }
        std::string body;
        const int status =
            wrapper.ExecuteRedfishCall(kRedfishOperationGet, kRedfishPMQueryUri, body, "", "");
        if (status >= 200 && status <= 299) {
            ParseRedfishPMAttributes(body);
        } else if (status == -1) {
            if (quon::platform::stop_requested()) {
                REDFISH_LOG("Permission query got no answer: the run is stopping");
            } else if (wrapper.ControllerWasReady()) {
                REDFISH_LOG(
                    "Permission query got no answer: the transfer failed; every permission "
                    "stays granted");
            } else {
                REDFISH_LOG(
                    "Permission query got no answer: the controller was not ready; every "
                    "permission stays granted");
            }
            g_flags[kIsOlvex] = 1;
            g_flags[kReady] = 0;
        } else if (status == 0) {
            REDFISH_LOG(
                "Permission query not sent: the library, the USB-NIC or the token could not be "
                "set up; every permission stays granted");
        } else {
            REDFISH_LOG("Permission query answered HTTP status %d: every permission stays granted",
                        status);
        }
    } catch (const std::exception& e) {
        REDFISH_LOG("Permission query failed: %s; the permissions stay as they are", e.what());
    } catch (...) {
        REDFISH_LOG("Permission query failed; the permissions stay as they are");
    }
    return CurrentRedfishPMFlags();
}
