/*
 * Checks the installed operating system, the first one the inventory lists, against each system
 * the package supports by architecture, vendor, version and service pack. It keeps the matching
 * entries in the validation data.
 */
#include "actions/validation.h"
#include "core/logger.h"

namespace quon {
namespace {

// Matches when both architectures are equal, when the installed one is "na", or when the entry is
// "na" and the system is x86.
bool architecture_matches(const OperatingSystem& entry, const OperatingSystem& installed) {
    return (entry.osArch == "na" && installed.osArch == "x86") || installed.osArch == "na" ||
           entry.osArch == installed.osArch;
}

bool version_matches(const OperatingSystem& entry, const OperatingSystem& installed) {
    const std::string installed_version = installed.majorVersion + "." + installed.minorVersion;
    const std::string entry_version = entry.majorVersion + "." + entry.minorVersion;
    const std::string installed_sp = installed.spMajorVersion + "." + installed.spMinorVersion;
    const std::string entry_sp = entry.spMajorVersion + "." + entry.spMinorVersion;
    // The version and build must be equal, and the installed service pack must not compare below
    // the entry's as a string. For example, an installed 2.0 against an entry of 1.0 passes.
    if (installed_version == entry_version && installed.buildNumber == entry.buildNumber &&
        !(installed_sp < entry_sp))
        return true;
    // An entry of version 0.0 and service pack 0.0 stands for every version.
    return entry_version == "0.0" && entry_sp == "0.0";
}

}  // namespace

bool get_valid_os(ValidationData& validation) {
    // A default-valued inventory or package fails the check, while a package that lists no
    // operating systems passes it.
    if (validation.inventory == RXVInventory{}) {
        debug("inventory info not available");
        return false;
    }
    if (validation.package == SoftwareComponent{}) {
        debug("Package.xml info not available");
        return false;
    }
    if (validation.package.supported_operating_systems.empty()) {
        debug("OS info not available in package xml");
        return true;
    }
    if (validation.inventory.operating_systems.empty()) {
        debug("OS info not available in inv xml");
        return false;
    }

    debug("get_valid_os() - begin");
    const OperatingSystem& installed = validation.inventory.operating_systems.front();
    std::vector<OperatingSystem> valid;
    bool architecture_passed = false;
    for (const auto& entry : validation.package.supported_operating_systems) {
        // Once any entry's architecture has matched, every later entry skips the architecture
        // check.
        if (!architecture_passed && !architecture_matches(entry, installed)) {
            debug("get_valid_os() - Os arch check failed");
            continue;
        }
        architecture_passed = true;
        if (entry.osVendor != installed.osVendor) {
            debug("get_valid_os() - Os vendor check failed");
            continue;
        }
        if (version_matches(entry, installed)) valid.push_back(entry);
    }
    debug("get_valid_os() - end");

    if (valid.empty()) {
        // os_valid is only set here, to false; a successful check leaves it as it was.
        validation.os_valid = false;
        return false;
    }
    debug("OS Validation Successfull");
    validation.valid_operating_systems = std::move(valid);
    return true;
}

}  // namespace quon
