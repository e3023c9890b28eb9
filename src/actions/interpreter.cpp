/*
 * Builds the version report for a package by matching the devices its package.xml supports against
 * the inventory document vx_inv.xml in a folder, and names the installer's result documents.
 * get_versions loads both documents, turns each supported device into a component ID and identity
 * keys, and lets get_installed_version collect the inventory devices matching either. When the
 * inventory is absent, or for some component types unreadable, it falls back to one package-only
 * entry per device. An inventory that matches nothing is reported as incompatible with code 5.
 */
#include <algorithm>
#include <cctype>

#include "actions/update_status.h"
#include "core/logger.h"
#include "core/utility.h"
#include "documents/package_descriptor.h"
#include "documents/pieconfig.h"

namespace quon {
namespace {

// Package and inventory keys line up only because every caller passes the identities in this same
// order: device, subdevice, vendor, subvendor.
std::string identity_key(const std::string& device, const std::string& subdevice,
                         const std::string& vendor, const std::string& subvendor) {
    return device + "_" + subdevice + "_" + vendor + "_" + subvendor;
}

// The key four empty identities produce.
constexpr const char* kEmptyKey = "___";

// The fourth field, which holds the installed device's version when an inventory matches, is
// "NotAvailable" here since no inventory says what is installed.
std::vector<InventoryStatusEntry> package_only_entries(const SoftwareComponent& package) {
    std::vector<InventoryStatusEntry> entries;
    for (const auto& device : package.supported_devices) {
        // A device without a display of its own goes by the package's name.
        const std::string name =
            device.displays.empty() ? package.name.text : device.displays.front().cdata;
        entries.push_back(
            InventoryStatusEntry{name, package.vendorVersion, name, "NotAvailable", {}});
    }
    return entries;
}

}  // namespace

std::string get_invxml_filename() {
    debug("get_invxml_filename() - Begin");
    debug("get_invxml_filename() - Inventory filename is: vx_inv.xml");
    debug("get_invxml_filename() - End");
    return "vx_inv.xml";
}

std::vector<InventoryDevice> get_installed_version(const std::vector<std::uint64_t>& component_ids,
                                                   const std::vector<std::string>& identity_keys,
                                                   const RXVInventory& inventory) {
    debug("get_installed_version() - Begin");
    std::vector<InventoryDevice> matches;
    // A device is appended once per matching ID and once per matching key, so one that matches by
    // both, or by a repeated ID, appears more than once; the order follows the inventory.
    for (const auto& device : inventory.devices) {
        for (const std::uint64_t id : component_ids) {
            // No component ID on either side is no evidence of the same device.
            if (id != 0 && id == device.component_id) {
                debug("get_installed_version() - matched the package.xml package id: " +
                      std::to_string(id) +
                      " with inv component id: " + std::to_string(device.component_id));
                matches.push_back(device);
            }
        }
        const std::string device_key = identity_key(device.device_id, device.subdevice_id,
                                                    device.vendor_id, device.subvendor_id);
        for (const auto& key : identity_keys) {
            if (key == kEmptyKey) continue;  // no identity at all matches nothing
            if (to_upper_ascii(key) == to_upper_ascii(device_key)) {
                debug("get_installed_version() - matched the package.xml package id: " + key +
                      " with inv component id: " + device_key);
                matches.push_back(device);
            }
        }
    }
    debug("get_installed_version() - End");
    return matches;
}

VersionsResult get_versions(const std::string& folder) {
    debug("get_versions() - Begin");
    VersionsResult result;
    const std::string inventory_path = join_path(folder, get_invxml_filename());
    const std::string package_path = join_path(folder, "package.xml");
    debug("get_versions() - Inv xml path is: " + inventory_path);
    debug("get_versions() - Package xml path is: " + package_path);

    // No package.xml gives an empty result; package.xml without vx_inv.xml gives package-only
    // entries; with both, matching runs.
    const bool no_package = path_does_not_exist(package_path);
    const bool no_inventory = path_does_not_exist(inventory_path);
    if (no_package) {
        debug("get_versions() - inv.xml or package.xml doesnt exits");
    } else if (no_inventory) {
        if (auto package = load_package_xml(package_path)) {
            debug("get_versions() - package.xml exits");
            result.entries = package_only_entries(*package);
        }
    } else {
        auto package = load_package_xml(package_path);
        auto inventory = parse_inventory_xml(inventory_path);
        if (!package) {
            debug("get_versions() - Failed to load inv.xml or package.xml");
        } else if (inventory) {
            debug("get_versions() - inv.xml and package.xml exits");
            std::vector<std::uint64_t> ids;
            std::vector<std::string> keys;
            // Devices without a component ID add 0 here, which get_installed_version ignores.
            for (const auto& device : package->supported_devices) ids.push_back(device.componentID);
            for (const auto& device : package->supported_devices) {
                for (const auto& pci : device.pci_infos)
                    keys.push_back(
                        identity_key(pci.deviceID, pci.subDeviceID, pci.vendorID, pci.subVendorID));
            }
            const std::vector<InventoryDevice> matched =
                get_installed_version(ids, keys, *inventory);
            // Matching nothing yields a single entry carrying only the inventory's status
            // messages, plus the incompatibility log line and code 5, also recorded through
            // log_update_result.
            if (matched.empty()) {
                debug("get_versions() - Unsupported QAF");
                InventoryStatusEntry entry;
                for (const auto& m : inventory->status.messages) entry.messages.push_back(m.text);
                result.entries.push_back(std::move(entry));
                log_message("This Update Package is not compatible with your system Configuration",
                            LogKind::PackageLog);
                log_update_result(5);
                result.code = 5;
            } else {
                debug("get_versions() - QAF is supported. installed_version vec size is : " +
                      std::to_string(matched.size()));
                for (const auto& d : matched) {
                    result.entries.push_back(InventoryStatusEntry{
                        d.display, package->vendorVersion, d.application_display, d.version, {}});
                }
                result.code = 0;
            }
        } else if (package->component_type.value == "APAC" ||
                   package->component_type.value == "DRVR") {
            debug("get_versions() - package.xml exits");
            result.entries = package_only_entries(*package);
        } else {
            debug("get_versions() - Failed to load inv.xml or package.xml");
        }
    }
    debug("get_versions() - End");
    return result;
}

std::string get_execxml_filename(const SelfExtractableController& controller, bool force) {
    debug("get_execxml_filename() - Begin");
    std::string name = "update.xml";
    // "update.xml" stands only when the installer configuration cannot be parsed; otherwise the
    // configured output name is used as it stands, the forced command's when `force` is set.
    if (auto config = parse_pieconfig_xml(controller.extraction_dir)) {
        name = force ? config->plugins.Execution.CliforceToFile.output
                     : config->plugins.Execution.CliToFile.output;
    }
    debug("get_execxml_filename() - Exec filename is: " + name);
    debug("get_execxml_filename() -End");
    return name;
}

}  // namespace quon
