// Version ordering, and the evaluation of the soft and hard dependencies that
// the package declares for its devices.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "documents/inventory.h"
#include "documents/package_update_elements.h"
#include "documents/smbios_inventory.h"

namespace quon {

enum class VersionOrder { Less, Equal, Greater };

// How `new_version` compares with `current_version`: Greater when the new one
// is higher. Parts split at '.', '_' and '-'; numeric parts compare as numbers,
// others bytewise; texts that differ only in separators or trailing zero parts
// give Less, not Equal.
VersionOrder version_compare(std::string_view current_version, std::string_view new_version);

// Dependency results of device_check.
inline constexpr std::uint8_t kDependenciesMet = 0;
inline constexpr std::uint8_t kHardDependencyNotMet = 4;
inline constexpr std::uint8_t kSoftDependencyNotMet = 13;

// True for an empty list, or when a model's systemID equals the system ID
// without one leading "0x".
bool platform_check(const std::vector<Model>& models, std::string_view system_id);

// True when an entry equals the installed system in every version field,
// vendor and architecture.
bool os_check(const std::vector<OperatingSystem>& entries, const OperatingSystem& installed);

// True when an entry's four PCI identities equal the device's, letter case aside.
bool dep_pciinfo_check(const std::vector<PCIInfo>& entries, const InventoryDevice& device);

// 4 when any hard dependency of any supported device is not met, else 13 when
// any soft dependency is not met, else 0.
std::uint8_t device_check(const SoftwareComponent& package, const RXVInventory& inventory,
                          const SMBIOSInventory& smbios);

}  // namespace quon
