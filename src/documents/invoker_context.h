// The per-run state that the flows hand to the actions and to validation.
// A plain value: each action works on its own copy, taken when it starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "documents/inventory.h"
#include "documents/package_update_elements.h"
#include "documents/smbios_inventory.h"

namespace quon {

// A package device that matched an inventory device; both are full copies.
struct ValidDevice {
    SupportedDevice package_device;
    InventoryDevice inventory_device;
    bool operator==(const ValidDevice&) const = default;
};

// What package validation gathers; the validation document is written from it alone.
struct ValidationData {
    SoftwareComponent package;  // package.xml of the extraction folder
    RXVInventory inventory;     // vx_inv.xml of the extraction folder
    SMBIOSInventory smbios;     // smbios_inv.xml of the extraction folder
    std::vector<ValidDevice> valid_devices;
    std::vector<OperatingSystem> valid_operating_systems;
    std::vector<Display> supported_system_names;
    bool system_valid = true;
    bool os_valid = true;
    bool operator==(const ValidationData&) const = default;
};

struct InvokerContext {
    explicit InvokerContext(std::string language);

    std::string language;
    std::string inventory_passthrough;
    std::vector<std::string> inventory_redirect_tokens{">", ">>", "|"};
    std::uint64_t cli_inventory_timeout = 0;
    bool cli_inventory_timeout_set = false;
    std::uint32_t inventory_run_code = 0;
    bool tpm_measurement_flag = false;
    std::string execution_passthrough;
    std::string execution_extra_arguments;
    std::string install_path_command;
    std::vector<std::string> execution_redirect_tokens{">", ">>", "|"};
    std::uint64_t cli_update_timeout = 0;
    bool cli_update_timeout_set = false;
    std::uint32_t execution_run_code = 0;
    ValidationData validation;
    std::vector<std::string> selective_update_fqdds;
    std::string inventory_message;

    // The text replaces inventory_passthrough when check_mode is set, else
    // execution_passthrough.
    void set_passthrough_command(const std::string& text, bool check_mode);
    void set_install_path(const std::string& text);

    bool operator==(const InvokerContext&) const = default;
};

}  // namespace quon
