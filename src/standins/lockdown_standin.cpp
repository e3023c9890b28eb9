// STAND-IN until the lockdown and branding manager lands: the record keeps its
// initial values (no identity module, not locked) and the texts stay unchanged.
#include "lockdown/lockdown_manager.h"
#include "quon/library_side.h"
#include "runner/core/logger.h"

namespace quon {

void get_sebrand_details(std::string&) {
    QLOG(LogKind::DebugLog, "Unable to load the ZRMIPMI Library. Returning NULL");
    QLOG(LogKind::DebugLog,
         "Default PM or no Identity Module installed, no need to process anything.");
}
std::string get_default_product_name() { return {}; }
std::uint32_t generate_smbios_inventory() { return static_cast<std::uint32_t>(getsmbiosinventory()); }
bool get_is_system_k17_or_higher() {
    QLOG(LogKind::DebugLog, "Unable to load the ZRMIPMI Library. Returning NULL");
    return false;
}
void send_bmc_reset_cmd() {
    QLOG(LogKind::DebugLog, "send_bmc_reset_cmd : Begin");
    QLOG(LogKind::DebugLog, "Unable to load the ZRMIPMI Library. Returning NULL");
    QLOG(LogKind::DebugLog, "send_bmc_reset_cmd : End");
}
void get_activation_rule_msg(std::string&) {
    QLOG(LogKind::DebugLog, "get_activation_rule_msg : Begin");
    QLOG(LogKind::DebugLog, "get_activation_rule_message returned NULL");
    QLOG(LogKind::DebugLog, "get_activation_rule_msg : End");
}
bool pm_is_locked() { return false; }
SEBrandType pm_branding_type() { return SEBrandType::SEBTDefault; }

}  // namespace quon
