// Where the controller's update service wants firmware inventory, upload,
// install and rollback requests, whether the service is enabled, and the way
// to re-establish the USB-NIC channel when the controller stops answering.
#pragma once

#include <cstdint>
#include <string>

class IWYRRedfishServiceInfo {
  public:
    virtual ~IWYRRedfishServiceInfo() = default;
    // Reads the update service again and answers its "ServiceEnabled".
    virtual bool IsServiceEnabled() = 0;
    // Each reads the update service when its URI is still empty; empty when
    // the service names none.
    virtual std::string GetInventoryURI() = 0;
    virtual std::string GetUploadURI() = 0;
    virtual std::string GetInstallURI() = 0;
    virtual std::string GetRollbackURI() = 0;
    // Switches the USB-NIC off and on again and hands back the controller's
    // new address and port (both unchanged when the switch-on failed); 0.
    virtual int RefreshUsbnicChannel(std::string& address, std::uint64_t& port,
                                     std::string& interfaceName) = 0;
};
