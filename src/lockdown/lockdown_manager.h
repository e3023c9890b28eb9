// The lockdown and branding manager: the runner side's window onto the
// management controller and the SMBIOS tables. It keeps PM_STATIC_STRUCT, the
// process-wide branding and lockdown record, and calls the library side only
// through the exported C functions.
#pragma once

#include <cstdint>
#include <string>

namespace quon {

enum class SEBrandType : std::uint8_t {
    SEBTDefault = 0,
    SEBTDebrand = 1,
    SEBTStringRebrand = 2,
    SEBTCompleteRebrand = 3,
    SEBTQuonbrand = 4,
    SEBTUnAvailable = 5,
};

void get_sebrand_details(std::string& text);
std::string get_default_product_name();
std::uint32_t generate_smbios_inventory();
bool get_is_system_k17_or_higher();
void send_bmc_reset_cmd();
void get_activation_rule_msg(std::string& text);

// Field reads of PM_STATIC_STRUCT, each under its mutex.
bool pm_is_locked();
SEBrandType pm_branding_type();

}  // namespace quon
