#include "redfish/WYRImplRedfishInventoryResult.h"

#include <new>

WYRImplRedfishInventoryResult::~WYRImplRedfishInventoryResult() = default;

std::vector<IWYRDeviceInfo*> WYRImplRedfishInventoryResult::GetDevices() {
    std::vector<IWYRDeviceInfo*> devices;
    devices.reserve(m_devices.size());
    for (const auto& device : m_devices) devices.push_back(device.get());
    return devices;
}

bool WYRImplRedfishInventoryResult::AddDevices(
    std::vector<std::unique_ptr<WYRImplDeviceInfo>>&& devices) {
    // Growing first means the moves below cannot fail half-way.
    try {
        m_devices.reserve(m_devices.size() + devices.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (auto& device : devices) m_devices.push_back(std::move(device));
    devices.clear();
    return true;
}

void WYRImplRedfishInventoryResult::AddDeviceCopy(const WYRImplDeviceInfo& device) {
    try {
        std::unique_ptr<WYRImplDeviceInfo> copy(new (std::nothrow) WYRImplDeviceInfo(device));
        if (copy) m_devices.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        // The texts or the list could not grow: nothing appended, the copy freed.
    }
}
