// The reader of smbios_inv.xml, which the host-platform side writes into the
// extraction folder (generate_smbios_inventory).
#pragma once

#include <string>
#include <string_view>

#include "documents/load_result.h"

namespace quon {

struct SMBIOSInventory {
    std::string bios_version;  // BiosVersion
    std::string system_id;     // SystemId, as the writer formats it
    std::string service_tag;   // ServiceTag
    std::string product_name;  // ProductName
    std::string vendor_name;   // VendorName
    std::string oem_name;      // OEMName
    bool operator==(const SMBIOSInventory&) const = default;
};

// Reads `path` (callers pass "smbios_inv.xml", in the current directory).
// Fails only when the file cannot be opened; nothing is logged then.
LoadResult<SMBIOSInventory> parse_smbios_inventory(const std::string& path);

// The same for the file's bytes already in hand.
SMBIOSInventory parse_smbios_inventory_bytes(std::string_view bytes);

}  // namespace quon
