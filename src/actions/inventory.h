// The inventory step: runs the package's inventory installer, judges the
// outcome, reads the inventory document it wrote and completes it into
// vx_inv.xml for validation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "actions/os_identity.h"
#include "documents/inventory.h"
#include "documents/invoker_context.h"

namespace quon {

struct InventoryOutcome {
    std::string message;
    std::uint8_t failed = 1;  // 1 when the inventory is unusable, else 0
};

// The body of the "Inventory" action once lockdown and the permissions let it
// through. Leaves the run code and the TPM-measurement flag in `context`.
InventoryOutcome collect_inventory(InvokerContext& context, const std::string& extraction_dir);

// Writes extraction_dir/vx_inv.xml from the text of the installer's output
// document in hand: a System element (no devices), an OperatingSystem
// element (none listed) and a BIOS Device element (no BIOS device) added
// before every </RXVInventory>. Empty when vx_inv.xml was written; else what
// failed, with the file and the cause (smbios_inv.xml could not be written,
// or vx_inv.xml not written whole).
std::string complete_vx_inv_text(const RXVInventory& inventory, const std::string& extraction_dir,
                                 std::string text);

// The three fragments, their values escaped for an XML attribute.
std::string system_fragment(std::string_view system_id);
std::string operating_system_fragment(const OsIdentity& os);
std::string bios_device_fragment(std::string_view bios_version);

}  // namespace quon
