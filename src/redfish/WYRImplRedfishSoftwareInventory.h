// Reads the installed firmware components from the controller's Redfish
// firmware inventory: the Olvex before K17 lists links to its components, the
// Olvex of K17 and later holds them inline in one resource, and the
// OpenBMC-based controller lists links whose answers carry an instance type.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redfish/IWYRRedfishSoftwareInventory.h"
#include "redfish/RedfishConnectionInfo.h"
#include "redfish/WYRImplDeviceInfo.h"
#include "redfish/inventory_parsers.h"

// The resource that holds every component of an Olvex from K17 on.
inline constexpr char kOlvexSoftwareInventoryUri[] =
    "/redfish/v1/UpdateService/Oem/Quon/QuonSoftwareInventory";

// Component id -> component type of the OpenBMC-based controller's members;
// every inventory object adds "159" -> "BIOS". Process-wide and unguarded:
// the library is used from one thread.
std::map<std::string, std::string>& ComponentTypeMap();

class WYRImplRedfishSoftwareInventory : public IWYRRedfishSoftwareInventory {
  public:
    // Copies the connection and the inventory URI; sends nothing.
    WYRImplRedfishSoftwareInventory(const RedfishConnectionInfo& connection,
                                    const std::string& inventoryUri);
    ~WYRImplRedfishSoftwareInventory() override;

    // Asks the controller kind and generation again, waits for an Olvex that
    // is to be waited for, and reads the inventory. 0 with a new result (also
    // when some members could not be read: they are missing from it), 0 with
    // null for an unknown controller kind, or a failure code with null.
    RedfishLibStatus GetInventory(IWYRRedfishInventoryResult** result) override;
    RedfishLibStatus NotImplemented() override;

    // The member references to read (paths under the controller's Redfish
    // tree), or none for an unknown kind. The transport's code, or 0xE006 when
    // the collection is not one or names a member elsewhere.
    RedfishLibStatus getDeviceInventoryURLList(std::optional<std::vector<std::string>>& uris);
    // The records of the members that could be fetched and yield one.
    quon::redfish::DeviceList getDeviceInfoList(const std::vector<std::string>& uris);
    // The transport's code; on 0 `record` is the member's record or null.
    RedfishLibStatus getDeviceInfo(const std::string& uri,
                                   std::unique_ptr<WYRImplDeviceInfo>& record);
    // Reads the inline components of each resource into `devices`; the code
    // of the first resource that could not be fetched or read, else 0.
    RedfishLibStatus parseSoftwareInventoryCollection(const std::vector<std::string>& uris,
                                                      quon::redfish::DeviceList& devices);

    std::unique_ptr<WYRImplDeviceInfo> parseSoftwareInventoryMember(const std::string& body);
    std::unique_ptr<WYRImplDeviceInfo> parseSoftwareInventoryMemberZUL(const std::string& body);
    std::unique_ptr<WYRImplDeviceInfo> parseSoftwareInventoryMemberById(const std::string& body);
    std::optional<std::vector<std::string>> ReadMemberURIs(const std::string& body);
    std::optional<std::vector<std::string>> ReadInstalledMemberURIs(const std::string& body);

    std::uint32_t BMCKind() const { return m_bmcType; }
    int Generation() const { return m_generation; }

  private:
    RedfishConnectionInfo Connection() const;
    // The controller kind and generation, asked anew: 0 or a failure code.
    RedfishLibStatus QueryController();
    // An Olvex waited for as the settings ask: 0, or 0xE000 when it never
    // became ready.
    RedfishLibStatus WaitForOlvex();
    bool ReadsInline() const;

    std::string m_inventoryUri;
    SocketInfo m_socket;
    AuthInfo m_auth;
    JobWaitStatusInfo* m_waitInfo = nullptr;
    std::uint32_t m_bmcType = 1;
    int m_generation = 0;
};
