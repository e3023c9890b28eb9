// A configurable stand-in for the library side in unit tests: fixed answers,
// call counts, and an optional text rewrite for get_sebrand_details.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libside/library_side.h"

namespace quon::testing {

class FakeLibrarySide : public LibrarySide {
  public:
    // Answers.
    std::function<void(std::string&)> rewrite;  // applied by get_sebrand_details
    bool k17_or_higher = false;
    bool generation_not_known = false;  // the query refused with no earlier answer
    bool locked = false;
    SEBrandType brand = SEBrandType::SEBTDefault;
    std::int32_t rule_mask = 0;
    std::string rule_message;
    std::uint8_t ipmi_pm = 0x0F;
    std::int32_t redfish_pm = 0x0F;
    std::int32_t usbnic_status = 2;
    std::int32_t usbnic_enable_result = 0;
    std::int32_t usbnic_disable_result = 0;
    std::int32_t usbnic_take_over_result = 0;
    std::string usbnic_refusal;                    // handed out once by usbnic_switch_on_refusal
    std::function<std::uint32_t()> smbios_writer;  // default: returns 1, writes nothing
    std::string smbios_failure;                    // what the writer says went wrong

    // Every call, in order, by name (request_library_stop, made from a signal
    // handler, is only counted).
    std::vector<std::string> calls;
    std::atomic<int> stop_requests{0};

    void get_sebrand_details(std::string& text) override {
        calls.push_back("get_sebrand_details");
        if (rewrite) rewrite(text);
    }
    SmbiosInventoryResult generate_smbios_inventory() override {
        calls.push_back("generate_smbios_inventory");
        return {smbios_writer ? smbios_writer() : 1, smbios_failure};
    }
    ServerGeneration get_is_system_k17_or_higher() override {
        calls.push_back("get_is_system_k17_or_higher");
        if (generation_not_known) return ServerGeneration::NotKnown;
        return k17_or_higher ? ServerGeneration::K17OrLater : ServerGeneration::EarlierThanK17;
    }
    void send_bmc_reset_cmd() override { calls.push_back("send_bmc_reset_cmd"); }
    void get_activation_rule_msg(std::string& text) override {
        calls.push_back("get_activation_rule_msg");
        if (!rule_message.empty()) text = rule_message;
    }
    bool is_locked() override {
        calls.push_back("is_locked");
        return locked;
    }
    SEBrandType branding_type() override {
        calls.push_back("branding_type");
        return brand;
    }
    std::int32_t get_activation_rule_details() override {
        calls.push_back("get_activation_rule_details");
        return rule_mask;
    }
    std::uint8_t get_ipmi_pm_details() override {
        calls.push_back("GetIPMIPMDetails");
        return ipmi_pm;
    }
    std::int32_t get_redfish_pm_details() override {
        calls.push_back("GetRedfishPMDetails");
        return redfish_pm;
    }
    std::int32_t usbnic_get_status() override {
        calls.push_back("usbnic_get_status");
        return usbnic_status;
    }
    std::int32_t usbnic_enable() override {
        calls.push_back("usbnic_enable");
        return usbnic_enable_result;
    }
    std::int32_t usbnic_disable() override {
        calls.push_back("usbnic_disable");
        return usbnic_disable_result;
    }
    std::int32_t usbnic_take_over_abandoned() override {
        calls.push_back("usbnic_take_over_abandoned");
        return usbnic_take_over_result;
    }
    std::string usbnic_switch_on_refusal() override { return std::exchange(usbnic_refusal, {}); }
    void request_library_stop() override { stop_requests.fetch_add(1); }

    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += (c == name);
        return n;
    }
};

// Installs a fake for the lifetime of a scope.
class ScopedLibrarySide {
  public:
    explicit ScopedLibrarySide(LibrarySide& fake) { set_library_side(&fake); }
    ~ScopedLibrarySide() { set_library_side(nullptr); }
};

}  // namespace quon::testing
