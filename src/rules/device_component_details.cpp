/*
 * Turns device records into trace text and deep-copies device lists. ToString writes each PCI
 * identity, or else the component ID, and then the type and version. DeviceListToString joins the
 * records line by line, and CopyDevices gives the target its own records.
 */
#include "rules/device_component_details.h"

#include <new>

namespace quon::rules {

std::string DeviceComponentDetails::ToString() const {
    std::string text;
    if (isPCI) {
        text = "PCI Device Details: ";
        for (const PCIInfo& pci : pciInfos) {
            text += "VendorID: " + pci.vendorID + ", SubVendorID: " + pci.subVendorID +
                    ", DeviceID: " + pci.deviceID + ", SubDeviceID: " + pci.subDeviceID + "; ";
        }
    } else {
        text = "Non-PCI Device Details: ComponentID: " + componentID;
    }
    text += ", ComponentType: " + componentType + ", Version: " + version;
    return text;
}

std::string DeviceListToString(const DeviceList& devices) {
    std::string text;
    for (const auto& device : devices) {
        text += device->ToString() + "\n";
    }
    return text;
}

bool CopyDevices(const DeviceList& from, DeviceList& to) {
    for (const auto& device : from) {
        std::unique_ptr<DeviceComponentDetails> copy(new (std::nothrow) DeviceComponentDetails);
        if (!copy) return false;
        *copy = *device;
        to.push_back(std::move(copy));
    }
    return true;
}

}  // namespace quon::rules
