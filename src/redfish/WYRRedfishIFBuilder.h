// The entry layer of the Redfish library: starting and stopping it, and the
// factories that hand out its objects. Factories allocate without throwing,
// report every outcome as a RedfishLibStatus and transfer ownership of the
// created object to the caller, who deletes it through its interface.
#pragma once

#include <string>

#include "redfish/IWYRRedfishAuthMethod.h"
#include "redfish/IWYRUsbnicInterface.h"
#include "redfish/RedfishConnectionInfo.h"
#include "redfish/redfish_status.h"

namespace API_WYR_REDFISH {

// Opens the debug log and loads libcurl: 0, 0xE000 (already initialised) or
// 0xE001 (libcurl missing or incomplete).
RedfishLibStatus Initialize(const std::string& debugLogFile);
// Drops the process-wide IPMI helper and clears the initialised flag; 0.
RedfishLibStatus Finalize();

RedfishLibStatus CreateUsbnicInterface(IWYRUsbnicInterface** usbnic);
// 0xE010 when the controller offers no token.
RedfishLibStatus CreateRedfishOAuthAuthIF(IWYRRedfishOAuthMethod** oauth);
RedfishLibStatus CreateRedfishBasicAuthIF(const std::string& userName, const std::string& password,
                                          IWYRRedfishBasicAuthMethod** basic);

// The server generation over IPMI, or a failure code (0xE00F, -1, 257, 320).
int GetHostSystemGeneration();

// True when the host is an IPv4 or IPv6 address literal (its family is then
// stored) and an auth-method object is given.
bool ValidateHostAddress(RedfishConnectionInfo& connection);

}  // namespace API_WYR_REDFISH

class IWYRRedfishSystemInfo;
class IWYRRedfishServiceInfo;
class IWYRRedfishSoftwareInventory;
class IWYRRedfishSoftwareUpdate;
class IWYRRedfishSystemAction;

namespace API_WYR_REDFISH {

// A system-information object over a copy of the connection: 0, 0xE00A,
// 0xE00B (null out pointer, or the host or auth object does not validate) or
// 0xE004 (the out pointer is then null).
RedfishLibStatus CreateRedfishSystemInfoIF(const RedfishConnectionInfo& connection,
                                           IWYRRedfishSystemInfo** systemInfo);
// The update-service information for "/redfish/v1/UpdateService" over the
// connection, or null when it cannot be allocated. Takes no lock: the
// factories that need it call it while they hold the library mutex.
IWYRRedfishServiceInfo* createRedfishServiceInfoIF(const RedfishConnectionInfo& connection);

// The firmware inventory over the update service's inventory URI: 0, 0xE00A,
// 0xE00B, 0xE004, 0xE005 when the service names no inventory URI, or 0xE006
// when it names one that is not a path of the controller's Redfish tree
// (controller_paths.h).
RedfishLibStatus CreateRedfishInventoryIF(const RedfishConnectionInfo& connection,
                                          IWYRRedfishSoftwareInventory** inventory);
// The update client over the service's inventory, install, upload and
// rollback URIs: as above, 0xE005 when one of the first three is missing (the
// rollback URI may be empty), 0xE006 when any of the four is refused. The
// client is handed the paths.
RedfishLibStatus localCreateRedfishUpdateIF(const RedfishConnectionInfo& connection,
                                            IWYRRedfishSoftwareUpdate** update);
// Host reset and job deletion: 0, 0xE00A, 0xE00B or 0xE004.
RedfishLibStatus CreateRedfishSystemActionIF(const RedfishConnectionInfo& connection,
                                             IWYRRedfishSystemAction** action);

}  // namespace API_WYR_REDFISH
