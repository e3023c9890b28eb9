// The devices the activation rules compare: those read from validation.xml and
// those a ComponentRule or VersionRule names.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quon::rules {

// PCI identity of one rule-engine device, as written in the XML (hexadecimal
// digits in practice, never converted). Deliberately not the package
// descriptor's PCIInfo: that one belongs to the runner side.
struct PCIInfo {
    std::string vendorID;
    std::string subVendorID;
    std::string deviceID;
    std::string subDeviceID;
    std::string enum_;  // "enum" is a keyword; the XML attribute is "enum"
};

struct DeviceComponentDetails {
    std::string componentID;
    std::string componentType;
    std::string version;
    std::string packageVersion;
    std::vector<PCIInfo> pciInfos;
    bool isPCI = false;

    // One-line description for traces.
    std::string ToString() const;
};

// An ordered list of owned device records.
using DeviceList = std::vector<std::unique_ptr<DeviceComponentDetails>>;

// Every record's ToString, each followed by "\n".
std::string DeviceListToString(const DeviceList& devices);

// Appends a fresh copy of every device of `from` to `to`, in order. The copies
// are allocated without throwing; false at the first one that cannot be
// allocated (the copies made so far stay).
bool CopyDevices(const DeviceList& from, DeviceList& to);

}  // namespace quon::rules
