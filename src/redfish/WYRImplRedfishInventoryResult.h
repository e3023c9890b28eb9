// The firmware inventory handed to the caller: it owns every record in its
// list, and deleting it deletes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "redfish/IWYRRedfishSoftwareInventory.h"
#include "redfish/WYRImplDeviceInfo.h"

class WYRImplRedfishInventoryResult : public IWYRRedfishInventoryResult {
  public:
    WYRImplRedfishInventoryResult() = default;
    WYRImplRedfishInventoryResult(const WYRImplRedfishInventoryResult&) = delete;
    WYRImplRedfishInventoryResult& operator=(const WYRImplRedfishInventoryResult&) = delete;
    ~WYRImplRedfishInventoryResult() override;

    // A new list of the same pointers, in order (null entries included); the
    // records stay the result's.
    std::vector<IWYRDeviceInfo*> GetDevices() override;

    // Appends the records in order and takes them over, leaving `devices`
    // empty. False, with nothing taken, when the list cannot grow.
    bool AddDevices(std::vector<std::unique_ptr<WYRImplDeviceInfo>>&& devices);
    // Appends a copy of `device`; nothing when the copy or the list cannot be
    // allocated.
    void AddDeviceCopy(const WYRImplDeviceInfo& device);

    std::string GetText() const { return m_text; }
    void SetText(std::string text) { m_text = std::move(text); }

  private:
    std::string m_text;
    std::vector<std::unique_ptr<WYRImplDeviceInfo>> m_devices;
};
