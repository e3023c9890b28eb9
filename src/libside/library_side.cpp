#include "libside/library_side.h"

#include "quon/library_side.h"

namespace quon {
namespace {

class RealLibrarySide final : public LibrarySide {
  public:
    void get_sebrand_details(std::string& text) override { quon::get_sebrand_details(text); }
    std::uint32_t generate_smbios_inventory() override { return quon::generate_smbios_inventory(); }
    bool get_is_system_k17_or_higher() override { return quon::get_is_system_k17_or_higher(); }
    void send_bmc_reset_cmd() override { quon::send_bmc_reset_cmd(); }
    void get_activation_rule_msg(std::string& text) override {
        quon::get_activation_rule_msg(text);
    }
    bool is_locked() override { return pm_is_locked(); }
    SEBrandType branding_type() override { return pm_branding_type(); }

    std::int32_t get_activation_rule_details() override { return ::get_activation_rule_details(); }
    std::uint8_t get_ipmi_pm_details() override { return ::GetIPMIPMDetails(); }
    std::int32_t get_redfish_pm_details() override { return ::GetRedfishPMDetails(); }
    std::int32_t usbnic_get_status() override { return ::usbnic_get_status(); }
    std::int32_t usbnic_enable() override { return ::usbnic_enable(); }
    std::int32_t usbnic_disable() override { return ::usbnic_disable(); }
};

RealLibrarySide& real() {
    static RealLibrarySide instance;
    return instance;
}

LibrarySide* current = nullptr;

}  // namespace

LibrarySide& library_side() { return current != nullptr ? *current : real(); }

void set_library_side(LibrarySide* replacement) { current = replacement; }

}  // namespace quon
