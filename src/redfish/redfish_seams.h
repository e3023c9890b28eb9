// The host places and probes the USB-NIC code reads, as the tests may have
// moved them (redfish/testing_hooks.h). The product always gets the fixed ones.
#pragma once

#include <optional>
#include <string>

namespace quon::redfish {

// "/scratch/opt/quon/quon_qaf/.USBNIC_EnableConfigFile.txt"
std::string esxi_request_file();
// "/scratch/opt/quon/quon_qaf/.USBNIC_EnableConfigFileCompleted.txt"
std::string esxi_completion_file();
// "/sys/module/usbnet"
std::string usbnet_sysfs_dir();
// "/var/log/quon/updatepackage/.usbnic": the record of a USB-NIC switched on
// by a run, beside the runner's other run records.
std::string usbnic_record_file();
// A fixed answer of the IPv6 loopback probe, when a test set one.
std::optional<bool> ipv6_loopback_override();

}  // namespace quon::redfish
