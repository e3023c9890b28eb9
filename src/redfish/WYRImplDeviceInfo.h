// One installed firmware component as the controller reported it. The
// inventory readers fill a working record and store a copy of it, so the
// record copies whole.
#pragma once

#include <string>

#include "redfish/IWYRRedfishSoftwareInventory.h"

class WYRImplDeviceInfo : public IWYRDeviceInfo {
  public:
    // Every text empty, identity kind 0 (kIdentityKindNone).
    WYRImplDeviceInfo() = default;
    WYRImplDeviceInfo(const WYRImplDeviceInfo&) = default;
    WYRImplDeviceInfo& operator=(const WYRImplDeviceInfo&) = default;
    ~WYRImplDeviceInfo() override;

    // Copies of the fields.
    std::string GetName() override;
    std::string GetElementName() override;
    std::string GetVersion() override;
    std::string GetComponentID() override;
    std::string GetComponentType() override;
    int GetIdentityKind() override;
    DevicePCIIds GetPCIIds() override;

    void SetName(std::string name) { m_name = std::move(name); }
    void SetElementName(std::string name) { m_elementName = std::move(name); }
    void SetVersion(std::string version) { m_version = std::move(version); }
    void SetComponentID(std::string id) { m_componentId = std::move(id); }
    void SetComponentType(std::string type) { m_componentType = std::move(type); }
    void SetIdentityKind(int kind) { m_identityKind = kind; }
    void SetPCIIds(DevicePCIIds ids) { m_pciIds = std::move(ids); }

  private:
    std::string m_name;
    std::string m_elementName;
    std::string m_version;
    std::string m_componentId;
    std::string m_componentType;
    int m_identityKind = kIdentityKindNone;
    DevicePCIIds m_pciIds;
};
