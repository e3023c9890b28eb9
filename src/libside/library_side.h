// The runner's C++ interface to the library side and to the lockdown manager.
// Runner steps call library_side(); tests install a fake with set_library_side.
#pragma once

#include <cstdint>
#include <string>

#include "lockdown/lockdown_manager.h"

namespace quon {

class LibrarySide {
  public:
    virtual ~LibrarySide() = default;

    // Lockdown and branding manager.
    virtual void get_sebrand_details(std::string& text) = 0;
    virtual SmbiosInventoryResult generate_smbios_inventory() = 0;
    virtual ServerGeneration get_is_system_k17_or_higher() = 0;
    virtual void send_bmc_reset_cmd() = 0;
    virtual void get_activation_rule_msg(std::string& text) = 0;
    virtual bool is_locked() = 0;
    virtual SEBrandType branding_type() = 0;

    // Library-side entry points.
    virtual std::int32_t get_activation_rule_details() = 0;
    virtual std::uint8_t get_ipmi_pm_details() = 0;
    virtual std::int32_t get_redfish_pm_details() = 0;
    virtual std::int32_t usbnic_get_status() = 0;
    virtual std::int32_t usbnic_enable() = 0;
    virtual std::int32_t usbnic_disable() = 0;
    // 1 when the USB-NIC was left on by a run that has ended and now counts
    // as switched on by this run (usbnic_disable switches it off), else 0.
    virtual std::int32_t usbnic_take_over_abandoned() = 0;
    // Why a switch-on of the USB-NIC was not sent, once; empty for none.
    virtual std::string usbnic_switch_on_refusal() = 0;
    // Tells the library side to give up every wait; called from the
    // termination signal handler, so it must stay async-signal-safe.
    virtual void request_library_stop() = 0;
};

// The process's library side: the real one unless a test installed another.
// Safe in a signal handler: nothing is created or locked on the way.
LibrarySide& library_side();

// Installs a replacement (not owned); nullptr restores the real one.
void set_library_side(LibrarySide* replacement);

// From now on the library side's lines for the run (what it found standing
// where it reads or writes its own files in the extraction folder) go to
// the debug log.
void pass_library_notes_to_logs();

}  // namespace quon
