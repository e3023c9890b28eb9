// The USB-NIC session guard: packages whose installers talk Redfish need the
// controller's USB network interface on during the update. The first session
// of the process records the interface's state and switches it on when needed;
// the end of the session switches it off again only when this run switched it
// on, whatever state the first read gave (usbnic_disable undoes this
// process's own switch-on and sends nothing without one).
#pragma once

#include <cstdint>

namespace quon {

class UsbNicStateGuard {
  public:
    // Reads the interface's state and switches it on when it is off (or its
    // state unknown); an interface that a run killed before its end left on
    // is taken over as switched on by this run. Logs each step.
    static UsbNicStateGuard capture_usbnic_status();

    UsbNicStateGuard(std::int32_t initial_status, bool changed)
        : initial_status_(initial_status), changed_(changed) {}
    UsbNicStateGuard(UsbNicStateGuard&& other) noexcept;
    UsbNicStateGuard& operator=(UsbNicStateGuard&& other) noexcept;
    UsbNicStateGuard(const UsbNicStateGuard&) = delete;
    UsbNicStateGuard& operator=(const UsbNicStateGuard&) = delete;
    // Discarding a guard restores it once more: nothing is left to undo after
    // a successful restore, and a failed switch-off is tried again.
    ~UsbNicStateGuard();

    // Switches the interface off again when this run switched it on.
    void restore();

    std::int32_t initial_status() const { return initial_status_; }
    bool changed() const { return changed_; }

  private:
    std::int32_t initial_status_;  // 0 off, 1 on, anything else unknown
    bool changed_;                 // this run asked for a switch-on not yet undone
    bool owned_ = true;            // false once moved from
};

// True when "config.xml" of the working directory (the extraction folder)
// names a Redfish module: its UTF-16 text contains "redfish" in any case.
bool checkRedfishModuleExists();

// Before the inventory: the first session of the process that finds a Redfish
// module captures the interface's state into USBNIC_GUARD.
void begin_usbnic_session();

// A switch-on of the USB-NIC that was not sent because its record could not
// be written (by the session or the permission query): said on the console
// and in the package and support logs, once.
void say_usbnic_switch_on_refusal();

// After the flow: takes the guard out of USBNIC_GUARD and restores it.
void end_usbnic_session();

}  // namespace quon
