// The ESXi host side of the USB-NIC. A host daemon maps the host's address and
// configures the virtual switching: this program writes the daemon a request
// file and waits for its completion file. Besides that handshake the class can
// build the virtual switch itself with esxcli and esxcfg-vmknic.
#pragma once

#include <string>
#include <vector>

class WYRESXiVirtualSwitchManager {
  public:
    // How often, 5 s apart, the completion file is looked for before the
    // handshake counts as failed (2 minutes).
    static constexpr int kDaemonChecks = 24;
    static constexpr unsigned long kDaemonCheckIntervalMs = 5000;
    // lsusb rounds of WaitForUsbnicDevice, 2 s apart.
    static constexpr int kDeviceChecks = 6;

    // The controller's USB-NIC IPv4 address.
    explicit WYRESXiVirtualSwitchManager(std::string controllerAddress);

    // Asks the daemon to map the host address; true when it reports success.
    // False for an address the daemon cannot be asked about (not IPv4, or last
    // octet 255), an unwritable request file, no answer within the bound, or
    // an answer that is unreadable, empty or not 0.
    bool RequestHostMappedAddress();

    // Starts the program (argument vector, no shell), appends its output and
    // returns true when it exited with status 0.
    bool RunCommand(const std::vector<std::string>& argv, std::string& output);

    bool CreateUsbnicVSwitch();
    bool SetUsbnicVSwitchPolicies();
    bool AddUsbnicVmknic();
    // Always true: the removal steps' results do not matter.
    bool RemoveUsbnicVSwitch();
    // Checks the switch, its uplink and port group; rebuilds them once when
    // one is missing.
    bool ValidateUsbnicVSwitch();
    bool SetUpUsbnicEnvironment();
    bool WaitForUsbnicDevice();

  private:
    std::string m_controllerAddress;
};
