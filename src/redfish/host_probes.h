// What the USB-NIC flows ask of the host: whether it runs VMware ESXi, the name
// of the host side of the USB-NIC, whether IPv6 works on the loopback, and
// whether the kernel has the usbnet driver.
#pragma once

#include <cstdint>
#include <string>

// The process-wide ESXi flag; each fetch is counted. Callers fetch it right
// before IsESXi, so the system name is read once per process.
std::uint8_t* GetESXiFlagInstance();
// On the first fetch reads the system name ("VMkernel", any letter case, is
// ESXi); afterwards answers from the flag.
bool IsESXi(std::uint8_t* flag);
// IsESXi over a freshly fetched flag.
bool IsESXiHost();

// "vmk1" on ESXi, else "olvex".
std::string GetUsbnicInterfaceName();

// True when an IPv6 stream socket binds to ::1.
bool IsLoopbackIPv6Available();

// True when lsmod (started by its absolute path) lists a line whose first word
// is "usbnet", or when the kernel has the driver built in (its /sys/module
// entry exists without a loaded module).
bool IsUsbnetModuleLoaded();
