// The host-update permissions of K17 and later servers, read from the
// controller's identity-module attributes over Redfish. The six flag bytes
// live for the whole process and start set; a query only clears bytes 0 to 3
// and writes bytes 4 and 5.
#pragma once

#include <cstdint>
#include <string>

// Bits of RedfishPMFlags.
inline constexpr std::int32_t kPMHostUpdateAllowed = 1 << 0;
inline constexpr std::int32_t kPMBiosUpdateAllowed = 1 << 1;
inline constexpr std::int32_t kPMOlvexUpdateAllowed = 1 << 2;
inline constexpr std::int32_t kPMZMUpdateAllowed = 1 << 3;
inline constexpr std::int32_t kPMControllerIsOlvex = 1 << 4;
inline constexpr std::int32_t kPMControllerReady = 1 << 5;

// The attribute query, exactly as the controller expects it.
inline constexpr char kRedfishPMQueryUri[] =
    "/redfish/v1/Managers/Olvex.Embedded.1/Oem/Quon/QuonAttributes/"
    "Olvex.Embedded.1?$select=Attributes/IDModule.1.AllowUpdate,Attributes/"
    "IDModule.1.BrandStatus,Attributes/IDModule.1.AllowBIOSUpdate,Attributes/"
    "IDModule.1.AllowOLVEXUpdate";

// Clears the permission bytes that a branded identity module withholds in the
// answer; changes nothing for an answer that is not JSON, has no
// "Attributes", or whose brand status is not above 0.
void ParseRedfishPMAttributes(const std::string& body);

// The flag bytes as a mask, as they stand.
std::int32_t CurrentRedfishPMFlags();
