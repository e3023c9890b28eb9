// The update client's core: which flow fits the controller, the waits around
// a controller reset, the lock-down and generation queries, the inventory GET
// and the answers' locations, and bringing the USB-NIC back after a reset.
#include "redfish/WYRImplRedfishSoftwareUpdate.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <exception>
#include <memory>
#include <new>

#include "platform/platform_hooks.h"
#include "redfish/WYRCurlCommon.h"
#include "redfish/WYRImplRedfishServiceInfo.h"
#include "redfish/WYRImplRedfishSystemInfo.h"
#include "redfish/WYRImplUsbnicInterface.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/controller_paths.h"
#include "redfish/redfish_log.h"
#include "redfish/software_update_support.h"
#include "redfish/wait_budget.h"

// Decides which install flow fits the connected controller and prepares around it: it queries the
// controller kind and generation, waits for a controller to become ready or to answer again after
// a reset, and reads the lock-down state and the generation over IPMI. It also fetches the
// inventory with retries while the controller is busy, and checks every reference and Location
// answer against the controller's own service before using it. After a reset it brings the USB-NIC
// link back and updates the working connection's host, port and address family. LastJobMessage
// holds the texts of the current Olvex job; UpdatePackage clears it first and copies it out at the
// end.
WYRRedfishUpdateJobMessage LastJobMessage;
const std::string ApplyTimeOption = "OnReset";

namespace {

using quon::redfish::Guarded;
using quon::redfish::HeaderValue;

// The total number of inventory GETs, which is one first try plus ten retries; getInventory counts
// `left` down from 10 to 0.
constexpr int kInventoryGets = 11;
// Only used in the log line; kInventoryPauseMs (10 × 1000) is the pause actually used.
constexpr int kInventoryPauseSeconds = 10;
constexpr std::uint64_t kInventoryPauseMs = 10'000;
constexpr std::uint64_t kMsPerSecond = 1000;
// Between switching the USB-NIC off and on again after a reset.
constexpr std::uint64_t kUsbnicOffPauseMs = 5'000;
constexpr char kUpdateServiceUri[] = "/redfish/v1/UpdateService";

// The family the URL builder needs: IPv6 literals go into brackets.
std::int32_t FamilyOf(const std::string& host) {
    unsigned char bytes[16] = {};
    if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) return AF_INET6;
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return AF_INET;
    return 0;
}

}  // namespace

// Keeps two copies of the connection. m_connection is the working one, whose host, port and family
// change when the USB-NIC link is refreshed. m_initialConnection stays as it was given and is the
// one RefreshUsbnicChannel hands to the service object.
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

RedfishLibStatus WYRImplRedfishSoftwareUpdate::UpdatePackage(
    const char* path, IWYRRedfishUpdateJobMessage** message) {
    return Guarded("UpdatePackage", [&]() -> RedfishLibStatus {
        // A caller must never receive the texts of an earlier job.
        LastJobMessage.Clear();
        // A kIpmiHelperFailed result goes back to the caller unchanged, so the caller can tell
        // that no IPMI helper was available; every other failure of the query is turned into
        // kGeneralFailure.
        const RedfishLibStatus known = QueryControllerKindAndGeneration();
        if (known != 0) {
            REDFISH_LOG("Failed to retreive BMC type");
            return known == redfish_status::kIpmiHelperFailed ? known
                                                              : redfish_status::kGeneralFailure;
        }
        REDFISH_LOG("m_eConnectedBMCType = [%d] m_genType = [%d]", m_eConnectedBMCType, m_genType);
        // A generation code above the last one before K17 means K17 or later, whatever the
        // controller kind.
        const bool k17OrLater = m_genType > SYSTEM_GENERATION_LAST_BEFORE_K17;
        if (m_eConnectedBMCType == BMC_TYPE_OLVEX && !k17OrLater) {
            const RedfishLibStatus result = InstallPackage(path);
            // The message goes out whatever the install's result.
            auto* copy = new (std::nothrow) WYRRedfishUpdateJobMessage(
                LastJobMessage.GetMessage(), LastJobMessage.GetMessageId());
            if (copy == nullptr) {
                REDFISH_LOG("Job Message could not be allocated");
                // When the allocation fails, the install's own failure code wins over
                // kOutOfMemory. Only a successful install reports kOutOfMemory.
                return result != 0 ? result : redfish_status::kOutOfMemory;
            }
            REDFISH_LOG("Job Message: %s", copy->GetMessage().c_str());
            REDFISH_LOG("Job MessageId: %s", copy->GetMessageId().c_str());
            if (message != nullptr) {
                *message = copy;
            } else {
                delete copy;
            }
            return result;
        }
        // Every remaining case goes to the ZUL flow: an Olvex of K17 or later, an OpenBMC-based
        // controller of any generation, or a controller of any other kind of K17 or later. For
        // example, an unknown kind with a K17 generation still reaches InstallPackageZUL.
        if (m_eConnectedBMCType != BMC_TYPE_OLVEX && m_eConnectedBMCType != BMC_TYPE_OPENBMC &&
            !k17OrLater)
            return redfish_status::kGeneralFailure;
        return InstallPackageZUL(path);
    });
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::QueryControllerKindAndGeneration() {
    // The authentication type decides how the controller is asked. OAuth asks in band over IPMI,
    // Basic asks the remote Redfish service, and any other type returns success with nothing
    // changed.
    if (m_connection.auth.authType == kAuthTypeOAuth) {
        // In band: the controller of this host answers over IPMI.
        const std::shared_ptr<WYRUsbnicIPMIHelper> helper = WYRUsbnicIPMIHelper::Current();
        if (!helper) {
            REDFISH_LOG("Failed to retreive BMC type: no IPMI helper");
            return redfish_status::kIpmiHelperFailed;
        }
        // The current kind is passed in as the starting value, and it is written back only when
        // GetConnectedBMC reports 0.
        std::uint32_t kind = static_cast<std::uint32_t>(m_eConnectedBMCType);
        if (helper->GetConnectedBMC(kind) != 0) return redfish_status::kGeneralFailure;
        m_eConnectedBMCType = static_cast<int>(kind);
        // The IPMI library's failure codes (257, 320) are no generation.
        const SystemGenerationCode generation = helper->GetSystemGeneration();
        if (!IsSystemGenerationCode(generation)) {
            REDFISH_LOG("Failed to retreive system generation type.");
            return redfish_status::kGeneralFailure;
        }
        m_genType = generation;
        return redfish_status::kSuccess;
    }
    // The Redfish path only learns the generation; the controller kind stays whatever it was
    // before.
    if (m_connection.auth.authType == kAuthTypeBasic) {
        WYRImplRedfishSystemInfo systemInfo(m_connection);
        const int generation = systemInfo.QuerytoRedfishServiceSystemGeneration();
        if (!IsRemoteGenerationCode(generation)) {
            // Guessing a generation would pick a flow for the wrong controller.
            REDFISH_LOG("Failed to retreive Remote system generation type.");
            return redfish_status::kGeneralFailure;
        }
        REDFISH_LOG(" RemoteSystemGeneration: %d ", generation);
        m_genType = generation;
    }
    return redfish_status::kSuccess;
}

// With `useIpmi` the probe is the IPMI helper's responsiveness; otherwise it is a full inventory
// GET through getInventory. That GET counts as an answer when its transport code is 0, whatever
// HTTP status it carried.
RedfishLibStatus WYRImplRedfishSoftwareUpdate::WaitForControllerAvailable(bool useIpmi) {
    return Guarded("WaitForControllerAvailable", [&]() -> RedfishLibStatus {
        std::shared_ptr<WYRUsbnicIPMIHelper> helper;
        if (useIpmi) {
            if (!CreateUsbnicIPMIHelper()) return redfish_status::kIpmiHelperFailed;
            helper = GetUsbnicIPMIHelper();
            if (!helper) return redfish_status::kIpmiHelperFailed;
        }
        // The wait counts its probes, however long each takes (an inventory
        // GET retried while the controller is busy, within its read's bound).
        const quon::redfish::Wait wait("WaitForControllerAvailable");
        for (int probe = 1; probe <= kAvailabilityProbes; ++probe) {
            // The pause comes before each probe, so even the first probe waits. If the shared wait
            // refuses a pause, the loop stops early and the method returns kControllerUnavailable
            // without probing again.
            if (!wait.Pause(kAvailabilityPauseSeconds * kMsPerSecond)) {
                wait.TraceEnded();
                break;
            }
            bool answered = false;
            if (helper) {
                answered = helper->IsIPMIResponsive();
            } else {
                HTTPResponse response;
                answered = getInventory(response) == 0;
                response.Clear();
            }
            if (answered) {
                REDFISH_LOG("WaitForControllerAvailable: %s answered at probe %d",
                            helper ? "IPMI" : "Redfish", probe);
                return redfish_status::kSuccess;
            }
        }
        REDFISH_LOG("WaitForControllerAvailable: the controller did not answer %d probes",
                    kAvailabilityProbes);
        return redfish_status::kControllerUnavailable;
    });
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::GetLockDownStatus(bool useIpmi,
                                                                 std::uint8_t* locked) {
    return Guarded("GetLockDownStatus", [&]() -> RedfishLibStatus {
        // There is no Redfish path.
        if (!useIpmi) return redfish_status::kGeneralFailure;
        if (locked == nullptr) return redfish_status::kInvalidArgument;
        if (!CreateUsbnicIPMIHelper()) return redfish_status::kIpmiHelperFailed;
        const std::shared_ptr<WYRUsbnicIPMIHelper> helper = GetUsbnicIPMIHelper();
        if (!helper) return redfish_status::kIpmiHelperFailed;
        // A failed query, an answer too short to carry the flag among them,
        // reads as not locked.
        std::uint8_t state = *locked;
        if (helper->GetLockDownStatus(state) != 0) {
            *locked = 0;
            return redfish_status::kUsbnicStateFailed;
        }
        *locked = state;
        return redfish_status::kSuccess;
    });
}

// Returns one int that carries either a status code, when there is no IPMI path or no helper, or
// the raw generation code. The generation is not checked with IsSystemGenerationCode here, so the
// IPMI library's failure codes reach the caller as they are.
int WYRImplRedfishSoftwareUpdate::GetSystemGeneration(bool useIpmi) {
    return Guarded("GetSystemGeneration", [&]() -> RedfishLibStatus {
        if (!useIpmi) return redfish_status::kGeneralFailure;
        if (!CreateUsbnicIPMIHelper()) return redfish_status::kIpmiHelperFailed;
        const std::shared_ptr<WYRUsbnicIPMIHelper> helper = GetUsbnicIPMIHelper();
        if (!helper) return redfish_status::kGeneralFailure;
        const SystemGenerationCode generation = helper->GetSystemGeneration();
        REDFISH_LOG("System Generation: 0x%x", static_cast<unsigned>(generation));
        return generation;
    });
}

void WYRImplRedfishSoftwareUpdate::PrintRollbackInfo() {
    REDFISH_LOG("Rollback member URL : %s, \n m_eConnectedBMCType: %d \n m_genType: %d",
                m_rollbackUri.c_str(), m_eConnectedBMCType, m_genType);
}

std::optional<std::string> WYRImplRedfishSoftwareUpdate::ServiceTarget(const std::string& uri,
                                                                       const char* what) const {
    // ControllerPath yields a path within the controller's service, or no value when the reference
    // points anywhere else. Such a reference is refused before any request is sent.
    std::optional<std::string> path = ControllerPath(uri, m_connection.socket);
    // The reference itself is not traced: it may hold anything.
    if (!path) REDFISH_LOG("The %s URI is refused: not a path of the controller's service", what);
    return path;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::getInventory(HTTPResponse& response) {
    const std::optional<std::string> inventory = ServiceTarget(m_inventoryUri, "inventory");
    // A refused inventory reference is reported as kBadJsonResponse and no GET is sent.
    if (!inventory) return redfish_status::kBadJsonResponse;
    RedfishLibStatus ret = redfish_status::kGeneralFailure;
    // One read, whose bound the GETs of this loop share.
    const quon::redfish::ReadRetries read;
    // Only a busy HTTP status causes a retry. If every answer is busy, the loop sends 11 GETs with
    // up to 10 pauses of 10 s between them. It stops sooner when the shared read bound refuses a
    // pause.
    for (int left = kInventoryGets - 1; left >= 0; --left) {
        // Each decision rests on this GET's answer alone: a failed transfer
        // leaves no status behind.
        response.Clear();
        ret = WYRCurlCommon::GetURL(m_connection.socket, *inventory, m_connection.auth, &response,
                                    true);
        const std::int64_t status = response.status;
        if (!redfish_status::IsBusyHttpStatus(status)) {
            REDFISH_LOG(" getInventory HTTP Status: %d", static_cast<int>(status));
            break;
        }
        REDFISH_LOG(" getInventory HTTP Status: %d, sleepSec = %d, retCount = %d",
                    static_cast<int>(status), kInventoryPauseSeconds, left);
        if (left == 0 || !read.PauseBeforeRetry(kInventoryPauseMs)) break;
    }
    // The result is the transport code of the last GET, not its HTTP status. A final busy answer
    // can therefore still return 0.
    return ret;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::getInventoryHeader(
    std::map<std::string, std::string>& headers) {
    REDFISH_LOG("getInventoryHeader start");
    HTTPResponse response;
    const RedfishLibStatus ret = getInventory(response);
    // The headers are filled only when the GET succeeded. The body is logged only after
    // RedactJsonSecrets has been applied to it.
    if (ret == 0) ParseHttpHeaders(response.HeaderText(), headers);
    REDFISH_LOG("getInventoryHeader retCode = %d, HttpStatus : %d , response=%s", ret,
                static_cast<int>(response.status), RedactJsonSecrets(response.BodyText()).c_str());
    response.Clear();
    return ret;
}

std::string WYRImplRedfishSoftwareUpdate::GetLocationHeader(const HTTPResponse& response) {
    std::string location;
    // Gives an empty string when the answer has no header text or no Location header.
    if (response.headers) {
        std::map<std::string, std::string> headers;
        ParseHttpHeaders(response.HeaderText(), headers);
        location = HeaderValue(headers, "Location").value_or(std::string());
    }
    REDFISH_LOG("Job ID Location Data Found: %s, LocationURI = [%s]",
                location.empty() ? "False" : "True", location.c_str());
    return location;
}

std::optional<std::string> WYRImplRedfishSoftwareUpdate::GetLocationPath(
    const HTTPResponse& response) {
    const std::string location = GetLocationHeader(response);
    // A missing Location gives an empty string, while a Location outside the controller's service
    // gives no value. Callers can therefore tell "no job reference" apart from "refused
    // reference".
    if (location.empty()) return std::string();
    std::optional<std::string> path = ControllerPath(location, m_connection.socket);
    if (!path)
        REDFISH_LOG("Location refused, not a path of the controller: [%s]", location.c_str());
    return path;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::WaitForOlvexReadiness() {
    // Succeeds at once without waiting unless the controller is an Olvex, wait settings are
    // present and their zmReadyCheck is set. readyMaxWait is only logged here; the wait itself is
    // left to WYRImplRedfishSystemInfo.
    JobWaitStatusInfo* waits = m_connection.jobWaitStatus;
    if (m_eConnectedBMCType != BMC_TYPE_OLVEX || waits == nullptr || waits->zmReadyCheck == 0)
        return redfish_status::kSuccess;
    REDFISH_LOG("Setting the jobwaitstatusinfo to = %d", static_cast<int>(waits->readyMaxWait));
    WYRImplRedfishSystemInfo systemInfo(m_connection);
    return systemInfo.waitTillOlvexReady();
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::WaitForZULReadiness() {
    JobWaitStatusInfo* waits = m_connection.jobWaitStatus;
    // Waits only for an OpenBMC-based controller, and only when its settings ask for the check
    // with bmcReadyCheck; every other case succeeds at once.
    if (m_eConnectedBMCType != BMC_TYPE_OPENBMC || waits == nullptr || waits->bmcReadyCheck == 0)
        return redfish_status::kSuccess;
    REDFISH_LOG("Setting the ZUL job waitstatus info to = %d",
                static_cast<int>(waits->readyMaxWait));
    WYRImplRedfishSystemInfo systemInfo(m_connection);
    return systemInfo.waitTillZULReady();
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::WaitForZMReadiness() {
    JobWaitStatusInfo* waits = m_connection.jobWaitStatus;
    // Runs under the same conditions as WaitForOlvexReadiness, but waits through waitTillZMReady.
    if (m_eConnectedBMCType != BMC_TYPE_OLVEX || waits == nullptr || waits->zmReadyCheck == 0)
        return redfish_status::kSuccess;
    REDFISH_LOG("Setting the jobwaitstatusinfo to = %d", static_cast<int>(waits->readyMaxWait));
    WYRImplRedfishSystemInfo systemInfo(m_connection);
    return systemInfo.waitTillZMReady();
}

// The callers hand in the working host and interface name; the port and the
// address family of the working settings follow the new address, so a move
// from IPv4 to IPv6 still builds a valid URL.
int WYRImplRedfishSoftwareUpdate::EnableUsbNicReboot(std::string& host,
                                                     std::string& interfaceName) {
    REDFISH_LOG("Refreshing the usbnic channel connection.");
    // The only failure this method reports is a missing IPMI helper; every later outcome returns
    // 0.
    const std::shared_ptr<WYRUsbnicIPMIHelper> helper = WYRUsbnicIPMIHelper::Current();
    if (!helper) {
        REDFISH_LOG("EnableUsbNicReboot: no IPMI helper");
        return redfish_status::kIpmiHelperFailed;
    }
    try {
        std::unique_ptr<WYRImplUsbnicInterface> usbnic(new (std::nothrow)
                                                           WYRImplUsbnicInterface(helper));
        // When the interface object cannot be allocated, nothing is changed and the method still
        // returns 0.
        if (!usbnic) return 0;
        usbnic->ForceDisable();
        // The link stays off for 5 s before it is enabled again.
        quon::platform::sleep_ms(kUsbnicOffPauseMs);
        REDFISH_LOG("EnableUsbNicReboot usbnic disabled");
        std::string address;
        std::uint32_t port = 0;
        std::string name;
        // Host, interface name, port and family change only when Enable succeeds and reports an
        // address. Otherwise the working settings keep their old values.
        if (usbnic->Enable(&address, &port, &name) == 0 && !address.empty()) {
            REDFISH_LOG("EnableUsbNicReboot usbnic enabled");
            host = address;
            interfaceName = name;
            m_connection.socket.port = port;
            m_connection.socket.family = FamilyOf(address);
        }
    } catch (const std::exception& e) {
        REDFISH_LOG("EnableUsbNicReboot failed: %s", e.what());
    }
    return 0;
}

RedfishLibStatus WYRImplRedfishSoftwareUpdate::RefreshUsbnicChannel() {
    // Only the in-band link can be refreshed: with Basic authentication the
    // controller is remote, and the refresh would point the client at the
    // USB-NIC link instead.
    if (m_connection.auth.authType != kAuthTypeOAuth) {
        REDFISH_LOG("RefreshUsbnicChannel: not an in-band connection, nothing to refresh");
        return redfish_status::kSuccess;
    }
    std::unique_ptr<WYRImplRedfishServiceInfo> service(
        new (std::nothrow) WYRImplRedfishServiceInfo(kUpdateServiceUri, m_initialConnection));
    if (!service) return redfish_status::kOutOfMemory;
    // The port is widened for the service call, which may rewrite it, and then narrowed back into
    // the working settings. The family is then recomputed, because the host may have changed.
    std::uint64_t port = static_cast<std::uint64_t>(m_connection.socket.port);
    service->RefreshUsbnicChannel(m_connection.socket.host, port,
                                  m_connection.socket.interfaceName);
    m_connection.socket.port = static_cast<std::int64_t>(port);
    m_connection.socket.family = FamilyOf(m_connection.socket.host);
    return redfish_status::kSuccess;
}
