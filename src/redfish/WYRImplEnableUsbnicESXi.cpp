// The ESXi flow of WYRImplUsbnicInterface: the controller side over IPMI, the
// host side through the host daemon's file handshake.
#include "redfish/WYRESXiVirtualSwitchManager.h"
#include "redfish/WYRImplUsbnicInterface.h"
#include "redfish/host_probes.h"
#include "redfish/redfish_log.h"
#include "redfish/usbnic_address.h"

namespace {

constexpr int kSwitchOnTries = 3;

// The controller's address as the daemon may be asked about it; 0xE002 for an
// unreadable address or one that is not a mappable IPv4 address.
int ReadMappableAddress(WYRImplUsbnicInterface& nic, std::string& address) {
    if (nic.GetUsbnicAddress(address) != 0) return redfish_status::kUsbnicStateFailed;
    if (!IsMappableControllerIPv4(address)) {
        REDFISH_LOG("USB-NIC IP Addr %s cannot be mapped on ESXi", address.c_str());
        return redfish_status::kUsbnicStateFailed;
    }
    return 0;
}

}  // namespace

int WYRImplUsbnicInterface::EnableUsbnicESXi(std::uint8_t& enabled) {
    std::uint8_t state = 0;
    const int ret = ReadUsbnicStatus(state);
    if (ret != 0) {
        enabled = state;
        return ret;
    }
    if (state != 0) {
        REDFISH_LOG("USB-NIC is already enabled. Checking for interface status - ESXi");
        m_interfaceName = GetUsbnicInterfaceName();
        const int checked = CheckEnabledUsbnicESXi();
        if (checked != 0) return checked;
        enabled = state;
        return 0;
    }
    REDFISH_LOG("Preparing to enable USB-NIC - ESXi");
    const int switched = SwitchOnUsbnicESXi(state);
    enabled = state;
    return switched;
}

int WYRImplUsbnicInterface::CheckEnabledUsbnicESXi() {
    std::string address;
    if (const int ret = ReadMappableAddress(*this, address); ret != 0) return ret;
    WYRESXiVirtualSwitchManager manager(address);
    if (!manager.RequestHostMappedAddress()) {
        REDFISH_LOG("Error occured during check vSwitch and other details.");
        return redfish_status::kGeneralFailure;
    }
    DeriveHostIPv4Address(address);
    return 0;
}

int WYRImplUsbnicInterface::SwitchOnUsbnicESXi(std::uint8_t& enabled) {
    std::uint8_t state = 0;
    int ret = 1;
    for (int count = kSwitchOnTries; count > 0; --count) {
        REDFISH_LOG("Trying to Enable USB-NIC via IPMI calls on ESXi with retry conunt: %d", count);
        ret = EnableWithRetryStatus(state);
        REDFISH_LOG("IPMI ret value = %d", ret);
        if (ret == 0) break;
    }
    // The daemon is asked even when every try failed: it tells the two apart.
    std::string address;
    if (const int read = ReadMappableAddress(*this, address); read != 0) return read;
    WYRESXiVirtualSwitchManager manager(address);
    if (!manager.RequestHostMappedAddress()) {
        REDFISH_LOG("Error occurred for getting IP mapped to host OS from daemon.");
        return redfish_status::kGeneralFailure;
    }
    enabled = state;
    REDFISH_LOG("Successfully enabled and configured vSwitch");
    // A USB-NIC that still reads off is no success, whatever the last try said.
    return (ret == 0 && state != 0) ? 0 : redfish_status::kHostInterfaceFailed;
}
