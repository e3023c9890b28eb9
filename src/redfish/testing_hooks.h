// Test-only seams of the Redfish library. Nothing in the product includes this
// header; the product has no way to reach these setters from its input. The
// system name moves through base/testing_hooks.h and programs through
// platform/testing_hooks.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quon::redfish {
class HostNetwork;
}

namespace quon::redfish::testing {

// Forgets the ESXi flag and its fetch count, so the next probe reads the
// system name again.
void reset_esxi_flag_for_testing();

// Moves the ESXi host daemon's request and completion files; empty texts
// restore the fixed paths.
void set_esxi_daemon_files_for_testing(const std::string& request, const std::string& completion);

// The directory whose presence says the usbnet driver is in the kernel; empty
// restores "/sys/module/usbnet".
void set_usbnet_sysfs_dir_for_testing(const std::string& path);

// Moves the record of a USB-NIC switched on by this process (the runner's
// /var/log/quon/updatepackage/.usbnic); empty restores the fixed path. Every
// test that may switch a USB-NIC on moves it into its own folder.
void set_usbnic_record_file_for_testing(const std::string& path);

// Fixes the IPv6 loopback probe's answer; nullopt restores the real probe.
void set_ipv6_loopback_for_testing(std::optional<bool> available);

// The library name the libcurl loader tries first instead of "libcurl.so.4"
// (a test library's path, or a name that does not load so that the ldconfig
// listing is used); nullopt restores the real one.
void set_curl_library_name_for_testing(std::optional<std::string> name);

// Replaces the Linux USB-NIC flow's netlink socket, interface requests,
// interface and address lists and clock (not owned); nullptr restores the kernel's.
void set_host_network_for_testing(HostNetwork* network);

}  // namespace quon::redfish::testing

class WYRImplUsbnicInterface;

namespace quon::redfish::testing {

// Puts `flow` in place of the USB-NIC object's Linux enable flow (the entry
// points' and Enable's); an empty function restores the object's own.
void set_usbnic_linux_flow_for_testing(
    std::function<int(WYRImplUsbnicInterface&, std::uint8_t&)> flow);

// Drops the USB-NIC entry points' object, so the next entry point builds a new one.
void reset_usbnic_entry_points_for_testing();

// Sets the six permission flag bytes again, as at process start.
void reset_redfish_pm_flags_for_testing();

// The firmware client's process-wide state as at load time: LastJobMessage
// empty and ScheduledJobCount 0.
void reset_firmware_update_state_for_testing();
// ComponentTypeMap empty again, as at program start.
void reset_component_type_map_for_testing();

}  // namespace quon::redfish::testing
