#include "runner/flows/usbnic_guard.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/logger.h"
#include "documents/text_files.h"
#include "libside/library_side.h"
#include "runner/flows/console_io.h"
#include "runner/flows/testing_hooks.h"

namespace quon {
namespace {

// USBNIC_GUARD: set up by the first session that found a Redfish module and
// never freed, so no restore runs during static destruction at exit.
struct UsbNicGuardSlot {
    std::mutex mutex;
    std::optional<UsbNicStateGuard> guard;
};

std::mutex g_slot_creation;
UsbNicGuardSlot* g_slot = nullptr;

UsbNicGuardSlot& usbnic_guard_slot() {
    std::lock_guard lock(g_slot_creation);
    if (g_slot == nullptr) g_slot = new UsbNicGuardSlot;
    return *g_slot;
}

UsbNicGuardSlot* existing_slot() {
    std::lock_guard lock(g_slot_creation);
    return g_slot;
}

}  // namespace

UsbNicStateGuard::UsbNicStateGuard(UsbNicStateGuard&& other) noexcept
    : initial_status_(other.initial_status_), changed_(other.changed_), owned_(other.owned_) {
    other.owned_ = false;
}

UsbNicStateGuard& UsbNicStateGuard::operator=(UsbNicStateGuard&& other) noexcept {
    if (this != &other) {
        if (owned_) restore();  // the guard being replaced is discarded
        initial_status_ = other.initial_status_;
        changed_ = other.changed_;
        owned_ = other.owned_;
        other.owned_ = false;
    }
    return *this;
}

UsbNicStateGuard::~UsbNicStateGuard() {
    if (owned_) restore();
}

void say_usbnic_switch_on_refusal() {
    const std::string why = library_side().usbnic_switch_on_refusal();
    if (why.empty()) return;
    const std::string text = "The USB-NIC was not switched on: " + why;
    log_message(text, LogKind::PackageAndSupportLog);
    print(text + "\n");
}

UsbNicStateGuard UsbNicStateGuard::capture_usbnic_status() {
    const std::int32_t status = library_side().usbnic_get_status();
    debug("UsbNicStateGuard::capture_usbnic_status initial usbnic status =" +
          std::to_string(status));
    UsbNicStateGuard guard(status, false);
    if (status == 0) {
        debug("USBNIC disabled; enabling...");
        const std::int32_t rc = library_side().usbnic_enable();
        // Whatever the enable answered, a switch-on it made is this run's to
        // undo: a failed one may have switched the interface on all the same.
        guard.changed_ = true;
        if (rc == 0) {
            debug("USBNIC enabled successfully; will restore to disabled after QAF.");
        } else {
            debug("USBNIC enable failed rc=" + std::to_string(rc));
            say_usbnic_switch_on_refusal();
        }
    } else if (status == 1) {
        if (library_side().usbnic_take_over_abandoned() == 1) {
            // Left on by a run that was killed before its end: undone by this
            // run as if it had found it off and switched it on itself.
            guard.initial_status_ = 0;
            guard.changed_ = true;
            debug("USBNIC left enabled by an ended run; will restore to disabled after QAF.");
        } else {
            debug("USBNIC already enabled; no action.");
        }
    } else {
        // Unknown: the enable itself finds the interface off or on. One it
        // finds on stays on; one it switches on is this run's own and is
        // switched off at the end, as usbnic_disable undoes only that.
        debug("USBNIC initial state unknown (raw=" + std::to_string(status) +
              "); attempting enable...");
        const std::int32_t rc = library_side().usbnic_enable();
        guard.changed_ = true;
        debug("USBNIC enable (unknown initial) rc=" + std::to_string(rc));
        if (rc != 0) say_usbnic_switch_on_refusal();
    }
    return guard;
}

void UsbNicStateGuard::restore() {
    debug("restore() initial_status" + std::to_string(initial_status_) +
          ", changed status =" + (changed_ ? "true" : "false"));
    if (!changed_) {
        debug("restore skipped (no state change to undo).");
        return;
    }
    debug("Restoring USBNIC back to disabled...");
    const std::int32_t rc = library_side().usbnic_disable();
    debug("restore: usbnic_disable() rc=" + std::to_string(rc));
    if (rc == 0) changed_ = false;
}

bool checkRedfishModuleExists() {
    // Bounded as every document the run reads: a larger file is refused
    // before it is read, and the interface stays as it is.
    std::error_code error;
    const std::optional<std::string> bytes = textfile::read_all("config.xml", error);
    if (!bytes && error == std::errc::no_such_file_or_directory) {
        debug("checkRedfishModuleExists(): config.xml file not found -> return false");
        return false;
    }
    if (!bytes) {
        const std::string cause = error == std::errc::file_too_large
                                      ? "it " + textfile::over_bound_text()
                                      : error.message();
        debug("checkRedfishModuleExists(): failed to read/parse config.xml: " + cause);
        // Whether the package needs the interface is not known: said, not guessed.
        const std::string text =
            "The channel configuration config.xml could not be read: " + cause +
            "; the USB-NIC was not switched on";
        log_message(text, LogKind::PackageAndSupportLog);
        print(text + "\n");
        return false;
    }
    std::string text = textfile::decode_by_byte_order_mark(*bytes);
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text.find("redfish") != std::string::npos;
}

void begin_usbnic_session() {
    debug("begin_usbnic_session() entry");
    if (!checkRedfishModuleExists()) return;
    UsbNicGuardSlot& slot = usbnic_guard_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.guard) return;  // the first session of the process decides
    slot.guard.emplace(UsbNicStateGuard::capture_usbnic_status());
    debug("begin_usbnic_session() exit");
}

void end_usbnic_session() {
    debug("end_usbnic_session() entry");
    UsbNicGuardSlot* slot = existing_slot();
    if (slot == nullptr) return;
    std::lock_guard lock(slot->mutex);
    std::optional<UsbNicStateGuard> taken = std::move(slot->guard);
    slot->guard.reset();
    if (taken) {
        taken->restore();
        taken.reset();  // discarding restores once more
    }
    debug("end_usbnic_session() exit");
}

namespace testing {

void reset_usbnic_guard_for_testing() {
    std::lock_guard lock(g_slot_creation);
    if (g_slot == nullptr) return;
    // A guard still held would restore through a library side that is gone:
    // its slot is left allocated and only forgotten.
    if (!g_slot->guard) delete g_slot;
    g_slot = nullptr;
}

}  // namespace testing
}  // namespace quon
