/*
 * Decides whether the dependencies a package declares for its devices hold on the installed
 * system, and orders version strings. device_check walks the package's supported devices, finds
 * each among the inventory devices and runs every soft and hard dependency through dependency_met,
 * which chains platform_check, os_check and a per-device identity and version test built on
 * version_compare. version_compare splits both strings into parts, pads the shorter list with "0"
 * and compares part by part, numerically when both parts are digits. The per-dependency results
 * fold into one sticky code in which a hard miss outranks a soft one.
 */
#include "actions/dependency_check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "core/logger.h"
#include "core/utility.h"

namespace quon {
namespace {

// Every separator ends a part, so empty parts are kept: "1..2" gives "1", "", "2", a trailing
// separator gives a final empty part, and an empty text gives one empty part.
std::vector<std::string_view> split_version(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.' || text[i] == '_' || text[i] == '-') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// "Numeric" in the Unicode sense: ASCII digits, and any character outside
// ASCII, which counts as numeric only if it is a digit; parts holding
// non-ASCII digits do not read as a number and then count as 0.
bool is_numeric_char(std::string_view part, std::size_t& i) {
    // On success `i` is advanced past the whole character (one byte for an ASCII digit, two or
    // three for a multibyte one) so is_numeric can step by characters; on failure `i` is left
    // unchanged.
    const auto c = static_cast<unsigned char>(part[i]);
    if (c >= '0' && c <= '9') {
        ++i;
        return true;
    }
    // Decimal digits of other scripts in the Basic Multilingual Plane that
    // installers might print: Arabic-Indic (U+0660-0669), extended
    // Arabic-Indic (U+06F0-06F9), Devanagari (U+0966-096F), full-width
    // (U+FF10-FF19).
    auto cp_at = [&](std::size_t len, unsigned long& cp) {
        if (i + len > part.size()) return false;
        // The lead byte keeps five payload bits for a two-byte sequence and four for a three-byte
        // one; each following byte must have the form 10xxxxxx and adds six bits, and a sequence
        // cut off by the part's end fails.
        cp = c & (len == 2 ? 0x1F : 0x0F);
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(part[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        return true;
    };
    unsigned long cp = 0;
    // Four-byte leads, stray continuation bytes and any ASCII byte other than a digit get length 0
    // and are not numeric.
    std::size_t len = (c >= 0xC0 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : 0;
    if (len == 0 || !cp_at(len, cp)) return false;
    const bool digit = (cp >= 0x0660 && cp <= 0x0669) || (cp >= 0x06F0 && cp <= 0x06F9) ||
                       (cp >= 0x0966 && cp <= 0x096F) || (cp >= 0xFF10 && cp <= 0xFF19);
    if (digit) i += len;
    return digit;
}

// An empty part passes because the loop never runs, and numeric_value then reads it as 0, so "1."
// ties with "1.0" part by part.
bool is_numeric(std::string_view part) {
    for (std::size_t i = 0; i < part.size();) {
        if (!is_numeric_char(part, i)) return false;
    }
    return true;
}

// A signed 64-bit decimal value; 0 when the part does not read as one (too
// large, empty, or digits of another script).
std::int64_t numeric_value(std::string_view part) {
    std::int64_t value = 0;
    // Parts never hold '-' because split_version cuts there; a value beyond the int64 range, or
    // trailing non-ASCII digit bytes, make from_chars fail or stop early, which gives 0.
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || ptr != part.data() + part.size()) return 0;
    return value;
}

bool pci_equal_exact(const PCIInfo& info, const InventoryDevice& device) {
    // Unlike dep_pciinfo_check this comparison is case-sensitive.
    return info.deviceID == device.device_id && info.vendorID == device.vendor_id &&
           info.subDeviceID == device.subdevice_id && info.subVendorID == device.subvendor_id;
}

// The installed device of a package device: the first inventory device with
// its component ID (when the package device has no PCI identities and the
// inventory device has an ID), else with exactly its PCI identities.
const InventoryDevice* find_installed_device(const SupportedDevice& device,
                                             const RXVInventory& inventory) {
    for (const auto& inv : inventory.devices) {
        // The component ID decides only when the inventory device has one and the package device
        // lists no PCI identities; in every other case the exact PCI identities decide.
        if (inv.component_id != 0 && !device.has_pci_info) {
            if (inv.component_id == device.componentID) return &inv;
        } else {
            for (const auto& info : device.pci_infos) {
                if (pci_equal_exact(info, inv)) return &inv;
            }
        }
    }
    return nullptr;
}

// Evaluates one dependency; true when met.
bool dependency_met(const Dependency& dep, bool soft, const RXVInventory& inventory,
                    const SMBIOSInventory& smbios) {
    // `soft` changes only the log texts: soft and hard dependencies are tested the same way.
    debug(soft ? "Soft dependency check" : "Hard dependency check");
    if (!platform_check(dep.dep_brand.models, smbios.system_id)) {
        debug("Platform check failed");
        return false;
    }
    if (dep.operating_systems.empty() && dep.dep_operating_systems.empty()) {
        debug(
            "No OS node present under Dependency, hence considering this dependency on the current "
            "OS");
    } else {
        // Without an installed operating system there is nothing to prove the
        // dependency's operating system against.
        const bool os_ok =
            !inventory.operating_systems.empty() &&
            (os_check(dep.operating_systems, inventory.operating_systems.front()) ||
             os_check(dep.dep_operating_systems, inventory.operating_systems.front()));
        // Only the first installed operating system is compared, and a match in either of the
        // dependency's two lists is enough.
        if (!os_ok) {
            debug("Os check failed");
            return false;
        }
    }
    for (const auto& inv : inventory.devices) {
        bool candidate = false;
        // The component ID decides when the inventory device has one or the dependency lists no
        // PCI identities; otherwise both of the dependency's PCI lists are tried, letter case
        // aside.
        if (inv.component_id != 0 || !dep.has_pci_info) {
            if (inv.component_id == dep.componentID) {
                debug(" Dependent device check successfull");
                candidate = true;
            } else if (!soft) {
                debug(" Dependent device check unsuccessfull");
            }
        } else if (dep_pciinfo_check(dep.pci_infos, inv) ||
                   dep_pciinfo_check(dep.dep_pci_infos, inv)) {
            debug(soft ? "Dependent PCIInfo check successfull "
                       : "Dependent PCIInfo device check successfull ");
            candidate = true;
        }
        if (!candidate) continue;
        // Met by the first candidate whose installed version is not below the required one:
        // installed "2.1", required "2.0" gives Less and passes; required "2.2" gives Greater and
        // the next candidate is tried. No passing candidate leaves it unmet.
        const VersionOrder order = version_compare(inv.version, dep.version);
        if (order != VersionOrder::Greater) {
            debug(soft ? "vesrion compare is successfull" : "  Version compare is successfull");
            return true;
        }
        debug(soft ? "vesrion compare is unsuccessfull" : " Version compare is unsuccessfull");
    }
    return false;
}

}  // namespace

VersionOrder version_compare(std::string_view current_version, std::string_view new_version) {
    if (current_version == new_version) {
        debug("version_compare() - Same Version. currrent version:" + std::string(current_version) +
              ", new version:" + std::string(new_version));
        debug("version_compare() - End");
        return VersionOrder::Equal;
    }
    std::vector<std::string_view> current = split_version(current_version);
    std::vector<std::string_view> next = split_version(new_version);
    while (current.size() < next.size()) current.push_back("0");
    while (next.size() < current.size()) next.push_back("0");
    // Each position compares numerically only when both parts are numeric, else bytewise with the
    // new part first, so a positive result means Greater.
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (is_numeric(current[i]) && is_numeric(next[i])) {
            const std::int64_t a = numeric_value(current[i]);
            const std::int64_t b = numeric_value(next[i]);
            if (a == b) continue;
            // For current "1.9" and new "1.10" the parts 9 and 10 give Greater, where a bytewise
            // comparison would have said Less.
            return b > a ? VersionOrder::Greater : VersionOrder::Less;
        }
        const int cmp = next[i].compare(current[i]);
        if (cmp == 0) continue;
        return cmp > 0 ? VersionOrder::Greater : VersionOrder::Less;
    }
    // Equal part by part but not byte for byte (separators, trailing zeros).
    return VersionOrder::Less;
}

bool platform_check(const std::vector<Model>& models, std::string_view system_id) {
    if (models.empty()) return true;
    // Only a lowercase "0x" is stripped, once; the match is exact, so letter case and leading
    // zeros must agree.
    if (system_id.substr(0, 2) == "0x") system_id.remove_prefix(2);
    return std::any_of(models.begin(), models.end(),
                       [&](const Model& m) { return m.systemID == system_id; });
}

// An empty list gives false, which is why dependency_met tries both of its lists.
bool os_check(const std::vector<OperatingSystem>& entries, const OperatingSystem& installed) {
    debug("OS check started: ");
    return std::any_of(entries.begin(), entries.end(), [&](const OperatingSystem& e) {
        return e.majorVersion == installed.majorVersion &&
               e.minorVersion == installed.minorVersion &&
               e.spMajorVersion == installed.spMajorVersion &&
               e.spMinorVersion == installed.spMinorVersion && e.osVendor == installed.osVendor &&
               e.osArch == installed.osArch && e.buildNumber == installed.buildNumber;
    });
}

bool dep_pciinfo_check(const std::vector<PCIInfo>& entries, const InventoryDevice& device) {
    debug("dep_pciinfo_check");
    return std::any_of(entries.begin(), entries.end(), [&](const PCIInfo& e) {
        return to_upper_ascii(device.device_id) == to_upper_ascii(e.deviceID) &&
               to_upper_ascii(device.vendor_id) == to_upper_ascii(e.vendorID) &&
               to_upper_ascii(device.subdevice_id) == to_upper_ascii(e.subDeviceID) &&
               to_upper_ascii(device.subvendor_id) == to_upper_ascii(e.subVendorID);
    });
}

std::uint8_t device_check(const SoftwareComponent& package, const RXVInventory& inventory,
                          const SMBIOSInventory& smbios) {
    // Sticky results: one unmet dependency is enough, whatever is checked after it.
    std::uint8_t soft_result = 0;
    std::uint8_t hard_result = 0;
    int missing_device = 0;
    bool any_met = false;

    // A package with no supported devices, or only devices without dependencies, yields
    // kDependenciesMet.
    for (const auto& device : package.supported_devices) {
        if (device.dependencies.empty() && device.soft_dependencies.empty()) {
            debug("No Dependency available ");
            continue;
        }
        debug("device_check started ");
        // A supported device absent from the inventory has its dependencies skipped;
        // missing_device and any_met reach only the log, never the returned code.
        if (find_installed_device(device, inventory) == nullptr) {
            debug("Device check Failed");
            missing_device = 1;
            continue;
        }
        for (const auto& dep : device.soft_dependencies) {
            if (dependency_met(dep, true, inventory, smbios)) {
                debug("soft Device dependency check successfull");
                any_met = true;
            } else {
                debug("soft Device dependency check Error");
                soft_result = kSoftDependencyNotMet;
            }
        }
        for (const auto& dep : device.dependencies) {
            if (dependency_met(dep, false, inventory, smbios)) {
                debug("hard Device dependency check successfull");
                any_met = true;
            } else {
                debug("Hard Device dependency check Error");
                hard_result = kHardDependencyNotMet;
            }
        }
    }

    debug("final ret_val " + std::to_string(missing_device) + ", hard_dep_result " +
          std::to_string(hard_result) + ", soft_dependeny_result " + std::to_string(soft_result));
    // With both kinds unmet the result is 4, not 13.
    const std::uint8_t code = hard_result == kHardDependencyNotMet   ? kHardDependencyNotMet
                              : soft_result == kSoftDependencyNotMet ? kSoftDependencyNotMet
                                                                     : kDependenciesMet;
    debug("final ret_val " + std::to_string(code));
    if (any_met) debug("dependency check done");
    return code;
}

}  // namespace quon
