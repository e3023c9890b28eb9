// The runner's USB-NIC entry points. They share one USB-NIC object, created on
// first use and kept until the process ends, and one entry mutex. The object
// holds the IPMI helper it was built with, so it stays usable after a Redfish
// call's Finalize dropped the process-wide helper in between.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/wait_clock.h"
#include "quon/library_side.h"
#include "redfish/WYRImplUsbnicInterface.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/redfish_log.h"
#include "redfish/testing_hooks.h"
#include "redfish/usbnic_linux_flow.h"
#include "redfish/usbnic_record.h"

namespace {

constexpr std::int32_t kStatusOff = 0;
constexpr std::int32_t kStatusOn = 1;
constexpr std::int32_t kStatusUnknown = 2;

std::mutex g_entryMutex;

// Created after the IPMI library's own process-wide objects, so that it is
// deleted before them when the process ends.
std::unique_ptr<WYRImplUsbnicInterface>& UsbnicObject(std::shared_ptr<WYRUsbnicIPMIHelper> helper) {
    static std::unique_ptr<WYRImplUsbnicInterface> object =
        std::make_unique<WYRImplUsbnicInterface>(std::move(helper));
    return object;
}

WYRImplUsbnicInterface* g_usbnic = nullptr;

// Never throws; false when no helper or no object can be had.
bool EnsureUsbnicInterface() {
    try {
        if (!CreateUsbnicIPMIHelper()) return false;
        std::shared_ptr<WYRUsbnicIPMIHelper> helper = GetUsbnicIPMIHelper();
        if (!helper) return false;
        if (g_usbnic != nullptr) return true;
        std::unique_ptr<WYRImplUsbnicInterface>& object = UsbnicObject(helper);
        if (!object) object = std::make_unique<WYRImplUsbnicInterface>(helper);
        g_usbnic = object.get();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

extern "C" int32_t usbnic_get_status(void) {
    std::lock_guard<std::mutex> lock(g_entryMutex);
    if (!EnsureUsbnicInterface()) return kStatusUnknown;
    try {
        std::uint8_t enabled = 0;
        if (g_usbnic->GetStatus(&enabled) != redfish_status::kSuccess) return kStatusUnknown;
        if (enabled == 0) quon::redfish::ForgetRecordOfEndedProcess();
        return enabled != 0 ? kStatusOn : kStatusOff;
    } catch (...) {
        return kStatusUnknown;
    }
}

extern "C" int32_t usbnic_enable(void) {
    std::lock_guard<std::mutex> lock(g_entryMutex);
    if (!EnsureUsbnicInterface()) return redfish_status::kGeneralFailure;
    try {
        const bool wasOnByUs = g_usbnic->EnabledByThisObject() != 0;
        std::uint8_t enabled = 0;
        const int result = quon::redfish::RunUsbnicLinuxFlow(*g_usbnic, enabled);
        if (result != 0 && !wasOnByUs && g_usbnic->EnabledByThisObject() != 0) {
            // The switch-on worked but the host side did not: leave the
            // controller as it was found.
            REDFISH_LOG(
                "usbnic_enable failed after the USB-NIC was switched on (%d): switching "
                "it off again",
                result);
            const quon::platform::UndoAfterStop undo;
            g_usbnic->Disable();
        }
        return result;
    } catch (...) {
        return redfish_status::kGeneralFailure;
    }
}

extern "C" int32_t usbnic_take_over_abandoned(void) {
    std::lock_guard<std::mutex> lock(g_entryMutex);
    if (!EnsureUsbnicInterface()) return 0;
    try {
        if (g_usbnic->EnabledByThisObject() != 0) return 0;  // already this run's
        std::uint8_t enabled = 0;
        if (g_usbnic->ReadUsbnicStatus(enabled) != 0) return 0;
        if (enabled == 0) {
            quon::redfish::ForgetRecordOfEndedProcess();
            return 0;
        }
        return g_usbnic->TakeOverAbandonedSwitchOn() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

extern "C" int32_t usbnic_disable(void) {
    std::lock_guard<std::mutex> lock(g_entryMutex);
    if (!EnsureUsbnicInterface()) return redfish_status::kGeneralFailure;
    try {
        // Undoes this process's own switch-on only (nothing is sent without
        // one), which a run that is told to stop still does.
        const quon::platform::UndoAfterStop undo;
        return g_usbnic->Disable();
    } catch (...) {
        return redfish_status::kGeneralFailure;
    }
}

extern "C" char* usbnic_switch_on_refusal(void) {
    try {
        const std::string text = quon::redfish::TakeSwitchOnRefusal();
        if (text.empty()) return nullptr;
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    } catch (...) {
        return nullptr;
    }
}

namespace quon::redfish::testing {

void reset_usbnic_entry_points_for_testing() {
    std::lock_guard<std::mutex> lock(g_entryMutex);
    if (g_usbnic == nullptr) return;
    UsbnicObject(nullptr).reset();
    g_usbnic = nullptr;
}

}  // namespace quon::redfish::testing
