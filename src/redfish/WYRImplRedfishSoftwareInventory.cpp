/*
 * Reads the controller's firmware inventory over Redfish into a result the caller owns.
 * GetInventory first settles the controller kind and generation: over IPMI for OAuth, through a
 * Redfish system query for Basic. It may then wait for an Olvex controller to become ready, and it
 * reads the inventory collection with retries while the controller is busy. Newer Olvex
 * generations read every component inline from one software-inventory URI. Other controllers list
 * member URIs, each checked to lie within the controller's tree, then fetched and parsed with the
 * parser for that kind. ComponentTypeMap is process-wide state shared with the ZUL and by-Id
 * parsers.
 */
#include "redfish/WYRImplRedfishSoftwareInventory.h"

#include <exception>
#include <new>

#include "platform/wait_clock.h"
#include "redfish/WYRCurlCommon.h"
#include "redfish/WYRImplRedfishInventoryResult.h"
#include "redfish/WYRImplRedfishSystemInfo.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/controller_paths.h"
#include "redfish/redfish_log.h"
#include "redfish/testing_hooks.h"
#include "redfish/wait_budget.h"

using quon::redfish::DeviceList;

namespace {

// At most 11 GETs: the first, plus ten retries while the status stays busy.
constexpr int kBusyRetries = 10;
constexpr int kBusyPauseSeconds = 10;
// The same pause as kBusyPauseSeconds, in milliseconds; the seconds value is used only in the log.
constexpr std::uint64_t kBusyPauseMs = 10'000;

}  // namespace

// A function-local static, created on first use. It is shared by every inventory object and handed
// to two of the parsers; tests empty it through the reset hook below.
std::map<std::string, std::string>& ComponentTypeMap() {
    static std::map<std::string, std::string> types;
    return types;
}

namespace quon::redfish::testing {
void reset_component_type_map_for_testing() { ComponentTypeMap().clear(); }
}  // namespace quon::redfish::testing

WYRImplRedfishSoftwareInventory::WYRImplRedfishSoftwareInventory(
    const RedfishConnectionInfo& connection, const std::string& inventoryUri)
    : m_inventoryUri(inventoryUri),
      m_socket(connection.socket),
      m_auth(connection.auth),
      m_waitInfo(connection.jobWaitStatus),
      m_bmcType(BMC_TYPE_OLVEX),
      m_generation(0) {
    // An entry already there stays as it is.
    try {
        ComponentTypeMap().emplace("159", "BIOS");
    } catch (const std::bad_alloc&) {
        // The object is still built; the parsers then see the map without that entry.
        REDFISH_LOG("WYRImplRedfishSoftwareInventory: no memory for the component types");
    }
}

WYRImplRedfishSoftwareInventory::~WYRImplRedfishSoftwareInventory() = default;

// Always fails, whatever the call.
RedfishLibStatus WYRImplRedfishSoftwareInventory::NotImplemented() {
    REDFISH_LOG("Not Implemented");
    return redfish_status::kGeneralFailure;
}

// Rebuilt from the object's copies for the system-info queries. The wait-status pointer is passed
// along as it is held.
RedfishConnectionInfo WYRImplRedfishSoftwareInventory::Connection() const {
    RedfishConnectionInfo connection;
    connection.socket = m_socket;
    connection.auth = m_auth;
    connection.jobWaitStatus = m_waitInfo;
    return connection;
}

// True only for Olvex past the last generation before K17. OpenBMC is never inline, and neither is
// the constructor's generation 0.
bool WYRImplRedfishSoftwareInventory::ReadsInline() const {
    return m_bmcType == BMC_TYPE_OLVEX && m_generation > SYSTEM_GENERATION_LAST_BEFORE_K17;
}

// Unlike the service-info reader, any failure here stops the inventory read. An auth type other
// than OAuth or Basic keeps the defaults and succeeds.
RedfishLibStatus WYRImplRedfishSoftwareInventory::QueryController() {
    if (m_auth.authType == kAuthTypeOAuth) {
        const std::shared_ptr<WYRUsbnicIPMIHelper> helper = WYRUsbnicIPMIHelper::Current();
        if (!helper) {
            REDFISH_LOG("Failed to retreive BMC type.");
            return redfish_status::kIpmiHelperFailed;
        }
        std::uint32_t kind = m_bmcType;
        if (helper->GetConnectedBMC(kind) != 0) {
            REDFISH_LOG("Failed to retreive BMC type.");
            return redfish_status::kGeneralFailure;
        }
        m_bmcType = kind;
        // The IPMI library's failure codes (257, 320) are no generation.
        const SystemGenerationCode generation = helper->GetSystemGeneration();
        if (!IsSystemGenerationCode(generation)) {
            REDFISH_LOG("Failed to retreive system generation type.");
            return redfish_status::kGeneralFailure;
        }
        // The stored generation comes from GenerationCode once the returned code has been checked
        // as a real generation.
        m_generation = helper->GenerationCode();
    } else if (m_auth.authType == kAuthTypeBasic) {
        WYRImplRedfishSystemInfo systemInfo(Connection());
        m_generation = systemInfo.QuerytoRedfishServiceSystemGeneration();
        if (!IsRemoteGenerationCode(m_generation)) {
            // Guessing a generation would pick the wrong reading and could
            // report an empty inventory as read.
            REDFISH_LOG("Failed to retreive Remote system generation type.");
            return redfish_status::kGeneralFailure;
        }
        REDFISH_LOG(" RemoteSystemGeneration: %d ", m_generation);
    }
    return redfish_status::kSuccess;
}

// Does nothing unless the controller is Olvex, wait info was given and zmReadyCheck is set. Only
// kGeneralFailure from the wait fails the read; any other code passes.
RedfishLibStatus WYRImplRedfishSoftwareInventory::WaitForOlvex() {
    if (m_bmcType != BMC_TYPE_OLVEX || m_waitInfo == nullptr || m_waitInfo->zmReadyCheck == 0)
        return redfish_status::kSuccess;
    REDFISH_LOG("Setting the jobwaitstatusinfo to = %d",
                static_cast<int>(m_waitInfo->readyMaxWait));
    WYRImplRedfishSystemInfo systemInfo(Connection());
    if (systemInfo.waitTillOlvexReady() == redfish_status::kGeneralFailure) {
        REDFISH_LOG("Olvex is not Ready status : %d", redfish_status::kGeneralFailure);
        return redfish_status::kGeneralFailure;
    }
    return redfish_status::kSuccess;
}

RedfishLibStatus WYRImplRedfishSoftwareInventory::GetInventory(
    IWYRRedfishInventoryResult** result) {
    // Checked before anything else, so *result is never written through a null pointer.
    if (result == nullptr) return redfish_status::kInvalidArgument;
    try {
        RedfishLibStatus code = QueryController();
        if (code != redfish_status::kSuccess) return code;
        code = WaitForOlvex();
        if (code != redfish_status::kSuccess) return code;

        *result = nullptr;
        std::optional<std::vector<std::string>> uris;
        code = getDeviceInventoryURLList(uris);
        // A success without URIs, for a controller kind that neither member reader handles,
        // returns with *result still null.
        if (code != redfish_status::kSuccess || !uris) return code;

        // A nothrow allocation, so running out of memory here gives kOutOfMemory without reaching
        // the catch.
        std::unique_ptr<WYRImplRedfishInventoryResult> inventory(
            new (std::nothrow) WYRImplRedfishInventoryResult());
        if (!inventory) {
            REDFISH_LOG("GetInventory: no memory for the inventory result");
            return redfish_status::kOutOfMemory;
        }
        DeviceList devices;
        // The inline read can fail the whole call. The per-member path never fails; it only skips
        // the members it could not read.
        if (ReadsInline()) {
            code = parseSoftwareInventoryCollection(*uris, devices);
            if (code != redfish_status::kSuccess) return code;
        } else {
            devices = getDeviceInfoList(*uris);
        }
        // On failure the records still in the local list are freed with it, and *result stays
        // null.
        if (!inventory->AddDevices(std::move(devices))) {
            REDFISH_LOG("GetInventory: no memory for the device list");
            return redfish_status::kOutOfMemory;
        }
        *result = inventory.release();
        return redfish_status::kSuccess;
    } catch (const std::bad_alloc&) {
        REDFISH_LOG("GetInventory: out of memory");
        return redfish_status::kOutOfMemory;
    } catch (const std::exception& error) {
        REDFISH_LOG("GetInventory: %s", error.what());
        return redfish_status::kGeneralFailure;
    }
}

// Leaves `uris` empty on every failure, and on success for kinds without a reader. Otherwise it
// holds controller paths ready for GET.
RedfishLibStatus WYRImplRedfishSoftwareInventory::getDeviceInventoryURLList(
    std::optional<std::vector<std::string>>& uris) {
    uris.reset();
    // The configured inventory URI must itself map to a path of the controller before any request
    // goes out.
    const std::optional<std::string> inventoryPath = ControllerPath(m_inventoryUri, m_socket);
    if (!inventoryPath) {
        REDFISH_LOG("getDeviceInventoryURLList: the inventory URI is not the controller's");
        return redfish_status::kBadJsonResponse;
    }

    HTTPResponse response;
    RedfishLibStatus code = redfish_status::kGeneralFailure;
    // One read, whose bound the GETs of this loop share.
    const quon::redfish::ReadRetries read;
    // The counter runs from 10 down to 0; a GET at counter 0 that is still busy ends the loop. A
    // non-busy answer ends it at once.
    for (int counter = kBusyRetries;; --counter) {
        code = WYRCurlCommon::GetURL(m_socket, *inventoryPath, m_auth, &response, true);
        if (!redfish_status::IsBusyHttpStatus(response.status)) break;
        REDFISH_LOG(" getDeviceInventoryURLList HTTP Status: %d, sleepSec = %d, retCount = %d",
                    static_cast<int>(response.status), kBusyPauseSeconds, counter);
        REDFISH_LOG("Response : %s", RedactJsonSecrets(response.BodyText()).c_str());
        // PauseBeforeRetry returning false ends the loop early with the last GET's code and
        // response.
        if (counter == 0 || !read.PauseBeforeRetry(kBusyPauseMs)) break;
    }
    REDFISH_LOG("getDeviceInventoryURLList retCode = %d, HTTP Status: %d", code,
                static_cast<int>(response.status));
    if (code != redfish_status::kSuccess) return code;

    if (ReadsInline()) {
        // The collection only had to answer; the components are read inline.
        uris.emplace(1, kOlvexSoftwareInventoryUri);
        return code;
    }
    std::optional<std::vector<std::string>> members;
    // Olvex lists installed members, and OpenBMC lists plain members.
    if (m_bmcType == BMC_TYPE_OLVEX)
        members = ReadInstalledMemberURIs(response.BodyText());
    else if (m_bmcType == BMC_TYPE_OPENBMC)
        members = ReadMemberURIs(response.BodyText());
    else
        return code;
    if (!members) {
        REDFISH_LOG("getDeviceInventoryURLList: the answer holds no member collection");
        return redfish_status::kBadJsonResponse;
    }
    // A member must stay in the controller's Redfish tree: a reference
    // elsewhere would carry the request, and its credentials, away.
    for (std::size_t i = 0; i < members->size(); ++i) {
        // Each member is replaced by its controller path. One member outside the tree fails the
        // whole list.
        const std::optional<std::string> path = ControllerPath((*members)[i], m_socket);
        if (!path) {
            REDFISH_LOG("getDeviceInventoryURLList: member %d names no path of the controller",
                        static_cast<int>(i));
            return redfish_status::kBadJsonResponse;
        }
        (*members)[i] = *path;
    }
    uris = std::move(members);
    return code;
}

// Keeps the order of `uris`, skips members whose GET fails, and drops null records. A stop request
// ends the loop with the records gathered so far.
DeviceList WYRImplRedfishSoftwareInventory::getDeviceInfoList(
    const std::vector<std::string>& uris) {
    DeviceList devices;
    for (const std::string& uri : uris) {
        // A run that is stopping fetches no more members.
        if (quon::platform::stop_requested()) break;
        std::unique_ptr<WYRImplDeviceInfo> record;
        if (getDeviceInfo(uri, record) != redfish_status::kSuccess) continue;
        if (record) devices.push_back(std::move(record));
    }
    return devices;
}

RedfishLibStatus WYRImplRedfishSoftwareInventory::getDeviceInfo(
    const std::string& uri, std::unique_ptr<WYRImplDeviceInfo>& record) {
    // Reset first, so every failure and every unhandled kind leaves the record null.
    record.reset();
    HTTPResponse response;
    const RedfishLibStatus code = WYRCurlCommon::GetURL(m_socket, uri, m_auth, &response, true);
    if (code != redfish_status::kSuccess) return code;
    const std::string body = response.BodyText();
    if (m_bmcType == BMC_TYPE_OLVEX) {
        record = ReadsInline() ? parseSoftwareInventoryMemberById(body)
                               : parseSoftwareInventoryMember(body);
    } else if (m_bmcType == BMC_TYPE_OPENBMC) {
        // For any other kind the record stays null with a success code; getDeviceInfoList then
        // drops it.
        record = parseSoftwareInventoryMemberZUL(body);
    }
    REDFISH_LOG("HTTP Status: %d", static_cast<int>(response.status));
    return code;
}

// Reads every URI even after a failure. The first failure code is kept and later ones do not
// replace it.
RedfishLibStatus WYRImplRedfishSoftwareInventory::parseSoftwareInventoryCollection(
    const std::vector<std::string>& uris, DeviceList& devices) {
    RedfishLibStatus failure = redfish_status::kSuccess;
    for (const std::string& uri : uris) {
        HTTPResponse response;
        const RedfishLibStatus code = WYRCurlCommon::GetURL(m_socket, uri, m_auth, &response, true);
        if (code != redfish_status::kSuccess) {
            // An inventory that could not be read is no empty inventory.
            if (failure == redfish_status::kSuccess) failure = code;
            continue;
        }
        const std::string body = response.BodyText();
        quon::redfish::LogInventoryBody(body);
        // The members are read from the body into `devices`. False means the answer held no member
        // collection.
        if (!quon::redfish::ReadInlineInventoryMembers(body, devices)) {
            REDFISH_LOG("parseSoftwareInventoryCollection: the answer holds no member collection");
            if (failure == redfish_status::kSuccess) failure = redfish_status::kBadJsonResponse;
        }
    }
    return failure;
}

std::unique_ptr<WYRImplDeviceInfo> WYRImplRedfishSoftwareInventory::parseSoftwareInventoryMember(
    const std::string& body) {
    return quon::redfish::parseSoftwareInventoryMember(body);
}

std::unique_ptr<WYRImplDeviceInfo> WYRImplRedfishSoftwareInventory::parseSoftwareInventoryMemberZUL(
    const std::string& body) {
    // The shared map supplies component types, such as the "159" entry the constructor adds.
    return quon::redfish::parseSoftwareInventoryMemberZUL(body, ComponentTypeMap());
}

std::unique_ptr<WYRImplDeviceInfo>
WYRImplRedfishSoftwareInventory::parseSoftwareInventoryMemberById(const std::string& body) {
    // Shares the same process-wide map as the ZUL parser.
    return quon::redfish::parseSoftwareInventoryMemberById(body, ComponentTypeMap());
}

std::optional<std::vector<std::string>> WYRImplRedfishSoftwareInventory::ReadMemberURIs(
    const std::string& body) {
    return quon::redfish::ReadMemberURIs(body);
}

std::optional<std::vector<std::string>> WYRImplRedfishSoftwareInventory::ReadInstalledMemberURIs(
    const std::string& body) {
    // Used only for Olvex controllers read per member.
    return quon::redfish::ReadInstalledMemberURIs(body);
}
