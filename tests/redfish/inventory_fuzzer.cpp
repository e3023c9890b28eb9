// Feeds arbitrary answer bodies to the firmware inventory's readers: the
// member references of a collection, the three member readings and the
// inline component list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "redfish/controller_paths.h"
#include "redfish/inventory_parsers.h"

namespace {

bool NoPciIds(WYRImplDeviceInfo& device) {
    const DevicePCIIds ids = device.GetPCIIds();
    return ids.DeviceID.empty() && ids.SubDeviceID.empty() && ids.VendorID.empty() &&
           ids.SubVendorID.empty();
}

// The records of a component id: identity kind 2, a component id, no PCI ids,
// and a type from the table or the default.
void CheckSoftwareIdRecord(WYRImplDeviceInfo* device) {
    if (device == nullptr) return;
    if (device->GetIdentityKind() != kIdentityKindComponent || device->GetComponentID().empty() ||
        !NoPciIds(*device) || device->GetName() != device->GetElementName())
        __builtin_trap();
    const std::string expected = device->GetComponentID() == "159" ? "BIOS" : "FRMW";
    if (device->GetComponentType() != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    const auto all = quon::redfish::ReadMemberURIs(body);
    const auto installed = quon::redfish::ReadInstalledMemberURIs(body);
    if (all.has_value() != installed.has_value()) __builtin_trap();
    if (all) {
        // The installed references are the ones of all that name "Installed", in order.
        std::size_t next = 0;
        SocketInfo endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = 443;
        for (const std::string& uri : *all) {
            if (next < installed->size() && (*installed)[next] == uri) ++next;
            // Whatever the reference, an accepted one is a path in the Redfish tree.
            const auto path = ControllerPath(uri, endpoint);
            if (path && path->rfind("/redfish/v1/", 0) != 0) __builtin_trap();
        }
        if (next != installed->size()) __builtin_trap();
        for (const std::string& uri : *installed)
            if (uri.find("Installed") == std::string::npos) __builtin_trap();
    }

    if (const auto device = quon::redfish::parseSoftwareInventoryMember(body)) {
        const int kind = device->GetIdentityKind();
        if (kind == kIdentityKindPci && device->GetPCIIds().DeviceID.empty()) __builtin_trap();
        if (kind == kIdentityKindComponent &&
            (device->GetComponentID().empty() || !device->GetPCIIds().DeviceID.empty()))
            __builtin_trap();
        if (kind != kIdentityKindPci && kind != kIdentityKindComponent) __builtin_trap();
    }

    const quon::redfish::ComponentTypes types = {{"159", "BIOS"}};
    CheckSoftwareIdRecord(quon::redfish::parseSoftwareInventoryMemberZUL(body, types).get());
    CheckSoftwareIdRecord(quon::redfish::parseSoftwareInventoryMemberById(body, types).get());

    quon::redfish::DeviceList devices;
    const bool read = quon::redfish::ReadInlineInventoryMembers(body, devices);
    if (!read && !devices.empty()) __builtin_trap();
    for (const auto& device : devices) {
        if (!device || device->GetIdentityKind() == kIdentityKindNone) __builtin_trap();
        if (device->GetName() != device->GetElementName()) __builtin_trap();
    }
    quon::redfish::LogInventoryBody(body);
    return 0;
}
