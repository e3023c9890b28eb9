// The library's firmware update client: installs an image on the connected
// controller and follows the job to its end, rolls a component back, and
// reports the controller's lock-down state and the server generation.
// Objects handed out belong to the caller, who deletes them through their
// interface.
#pragma once

#include <cstdint>
#include <string>

#include "redfish/redfish_status.h"

// The outcome texts of a firmware update or rollback.
class IWYRRedfishUpdateJobMessage {
  public:
    virtual ~IWYRRedfishUpdateJobMessage() = default;
    virtual std::string GetMessage() = 0;
    virtual std::string GetMessageId() = 0;
};

class IWYRRedfishSoftwareUpdate {
  public:
    virtual ~IWYRRedfishSoftwareUpdate() = default;
    // The Olvex before K17: upload, install at the next reboot, follow the job.
    virtual RedfishLibStatus InstallPackage(const char* path) = 0;
    // Installs the image with the flow of the controller's kind and
    // generation; some flows hand out a job message through `message`.
    virtual RedfishLibStatus UpdatePackage(const char* path,
                                           IWYRRedfishUpdateJobMessage** message) = 0;
    // Waits until the controller answers again, over IPMI or over Redfish.
    virtual RedfishLibStatus WaitForControllerAvailable(bool useIpmi) = 0;
    // The lock-down byte over IPMI (there is no Redfish path).
    virtual RedfishLibStatus GetLockDownStatus(bool useIpmi, std::uint8_t* locked) = 0;
    // Rolls the component of the file back to its previous image.
    virtual RedfishLibStatus PopulateRollback(const char* path,
                                              IWYRRedfishUpdateJobMessage** message) = 0;
    // The generation code over IPMI, or a failure code.
    virtual int GetSystemGeneration(bool useIpmi) = 0;
    virtual void PrintRollbackInfo() = 0;
};
