#include "redfish/WYRImplUsbnicInterface.h"

#include <stdexcept>

#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/host_probes.h"
#include "redfish/redfish_log.h"
#include "redfish/usbnic_address.h"
#include "redfish/usbnic_linux_flow.h"
#include "redfish/usbnic_record.h"

namespace {

// The controller needs this long after a switch-off before it is asked again.
constexpr std::uint64_t kSwitchOffSettleMs = 10000;
constexpr std::uint32_t kDefaultHttpsPort = 443;

// Marks a forced switch for as long as it runs, exceptions included.
class ForcedSwitch {
  public:
    explicit ForcedSwitch(bool& forced) : m_forced(forced) { m_forced = true; }
    ~ForcedSwitch() { m_forced = false; }
    ForcedSwitch(const ForcedSwitch&) = delete;
    ForcedSwitch& operator=(const ForcedSwitch&) = delete;

  private:
    bool& m_forced;
};

}  // namespace

WYRImplUsbnicInterface::WYRImplUsbnicInterface(std::shared_ptr<WYRUsbnicIPMIHelper> ipmi)
    : m_ipmi(std::move(ipmi)) {
    if (!m_ipmi) throw std::invalid_argument("USB-NIC interface without an IPMI helper");
    std::uint32_t type = BMC_TYPE_OPENBMC;
    m_bmcType = m_ipmi->GetConnectedBMC(type) == 0 ? type : BMC_TYPE_OPENBMC;
    // Only to have the helper cache the generation.
    m_ipmi->GetSystemGeneration();
}

bool WYRImplUsbnicInterface::IsK17Olvex() const {
    return m_bmcType == BMC_TYPE_OLVEX &&
           m_ipmi->GenerationCode() > SYSTEM_GENERATION_LAST_BEFORE_K17;
}

RedfishLibStatus WYRImplUsbnicInterface::Enable(std::string* address, std::uint32_t* port,
                                                std::string* interfaceName) {
    if (address == nullptr) {
        REDFISH_LOG("NULL ! Invalid Input");
        return redfish_status::kGeneralFailure;
    }
    return EnableCommon(*address, port, interfaceName, true);
}

RedfishLibStatus WYRImplUsbnicInterface::ForceEnable(std::string* address, std::uint32_t* port,
                                                     std::string* interfaceName) {
    if (address == nullptr || interfaceName == nullptr) {
        REDFISH_LOG("NULL ! Invalid Input");
        return redfish_status::kGeneralFailure;
    }
    const std::uint8_t saved = m_enabledByThisObject;
    RedfishLibStatus ret;
    {
        const ForcedSwitch forced(m_forced);
        ret = EnableCommon(*address, port, nullptr, false);
    }
    m_enabledByThisObject = saved;
    REDFISH_LOG("Force Enabled USBNIC");
    *interfaceName = m_interfaceName;
    REDFISH_LOG("Interface name = %s", m_interfaceName.c_str());
    return ret;
}

RedfishLibStatus WYRImplUsbnicInterface::EnableCommon(std::string& address, std::uint32_t* port,
                                                      std::string* interfaceName,
                                                      bool checkUsbnet) {
    m_switchedOnInThisCall = false;
    std::uint8_t state = 0;
    int ret;
    if (IsESXiHost()) {
        REDFISH_LOG("Found ESXi Kernel");
        ret = EnableUsbnicESXi(state);
    } else {
        ret = quon::redfish::RunUsbnicLinuxFlow(*this, state);
    }

    if (checkUsbnet && !IsUsbnetModuleLoaded()) {
        REDFISH_LOG("USBNet is not enabled. Please enable USBNet");
        // The IPMI library's failure codes (257, 320) count as K17 or later.
        const SystemGenerationCode generation = m_ipmi->GetSystemGeneration();
        UndoSwitchOn();
        return generation <= SYSTEM_GENERATION_LAST_BEFORE_K17
                   ? redfish_status::kUsbnetNotLoaded
                   : redfish_status::kUsbnetNotLoadedK17;
    }
    if (ret != 0) {
        REDFISH_LOG("Error encountered while enabling interface!! Error Code = 0x%02x", ret);
        UndoSwitchOn();
        return ret;
    }
    if (!m_forced && m_enabledByThisObject == 0 && TakeOverAbandonedSwitchOn()) {
        // Undone on a later failure as a switch-on of this call would be.
        m_switchedOnInThisCall = true;
    }
    REDFISH_LOG("Interface Enabled successfully!!");
    ret = GetUsbnicAddress(address);
    if (ret != 0) {
        UndoSwitchOn();
        return ret;
    }

    std::uint32_t nicPort = 0;
    if (m_ipmi->GetNICPort(nicPort) != 0) {
        REDFISH_LOG("NIC Port num = %d", static_cast<int>(nicPort));
        REDFISH_LOG("Error encountered while getPort Num, switching to default HTTPS Port: 443");
        nicPort = kDefaultHttpsPort;
    } else {
        REDFISH_LOG("NIC Port num = %d", static_cast<int>(nicPort));
    }
    if (nicPort == 0) nicPort = kDefaultHttpsPort;
    if (port != nullptr) *port = nicPort;

    if (interfaceName != nullptr && !m_interfaceName.empty()) {
        *interfaceName = m_interfaceName;
        REDFISH_LOG("Interface name = %s", m_interfaceName.c_str());
    }
    return redfish_status::kSuccess;
}

void WYRImplUsbnicInterface::UndoSwitchOn() {
    // A failed enable never leaves behind a USB-NIC that it switched on itself.
    if (!m_switchedOnInThisCall || m_enabledByThisObject == 0) return;
    m_switchedOnInThisCall = false;
    REDFISH_LOG("Enable failed after the USB-NIC was switched on: switching it off again");
    const quon::platform::UndoAfterStop undo;  // also when a stop ended the enable
    Disable();
}

RedfishLibStatus WYRImplUsbnicInterface::Disable() {
    if (m_enabledByThisObject == 0) return redfish_status::kSuccess;
    if (SetUsbnicState(false) != 0) return redfish_status::kUsbnicStateFailed;
    quon::platform::sleep_ms(kSwitchOffSettleMs);
    return redfish_status::kSuccess;
}

bool WYRImplUsbnicInterface::TakeOverAbandonedSwitchOn() {
    if (!quon::redfish::TakeOverRecordOfEndedProcess()) return false;
    REDFISH_LOG(
        "USB-NIC left on by a run that has ended: this one switches it off again at its end");
    m_enabledByThisObject = 1;
    return true;
}

RedfishLibStatus WYRImplUsbnicInterface::ForceDisable() {
    const std::uint8_t saved = m_enabledByThisObject;
    int ret;
    {
        const ForcedSwitch forced(m_forced);
        ret = SetUsbnicState(false);
    }
    REDFISH_LOG("Force Disabled USBNIC");
    m_enabledByThisObject = saved;
    if (ret != 0) return redfish_status::kUsbnicStateFailed;
    quon::platform::sleep_ms(kSwitchOffSettleMs);
    return redfish_status::kSuccess;
}

RedfishLibStatus WYRImplUsbnicInterface::GetStatus(std::uint8_t* enabled) {
    if (enabled == nullptr) return redfish_status::kInvalidArgument;
    return ReadUsbnicStatus(*enabled) != 0 ? redfish_status::kUsbnicStateFailed
                                           : redfish_status::kSuccess;
}

int WYRImplUsbnicInterface::ReadUsbnicStatus(std::uint8_t& enabled) {
    return IsK17Olvex() ? m_ipmi->GetNICStatusK17(enabled) : m_ipmi->GetNICStatus(enabled);
}

int WYRImplUsbnicInterface::SetUsbnicState(bool on) {
    // The record goes before the switch-on: a run killed at any moment after
    // the controller took it leaves the record for the next run. A switch-on
    // whose record cannot be written is not sent (the run goes on as without
    // the controller's Redfish), and why is kept for the console. Where the
    // record's folder does not exist at all there is nothing to keep it in.
    auto noteSwitchOn = [this] {
        if (m_forced) return true;
        std::string why;
        if (quon::redfish::NoteUsbnicSwitchOn(&why) || why.empty()) return true;
        REDFISH_LOG("USB-NIC switch-on not sent: %s", why.c_str());
        quon::redfish::NoteSwitchOnRefused(why);
        return false;
    };
    auto holdOn = [this] {
        m_enabledByThisObject = 1;
        m_switchedOnInThisCall = true;
    };
    auto markOn = [&holdOn] {
        REDFISH_LOG("Enabled USBNIC successfully");
        holdOn();
    };
    // A step after the mode change failed: the USB-NIC may be on, so it is
    // this object's to switch off (and recorded until it is), as a switch-on.
    auto mayBeOn = [&holdOn](int ret) {
        REDFISH_LOG("USB-NIC set-up failed after its mode change (%d): it may be on", ret);
        holdOn();
        return ret;
    };
    // The switch-on did not take: its record goes, unless the USB-NIC is this
    // object's from an earlier switch-on.
    auto notOn = [this] {
        REDFISH_LOG("USB-NIC reads off after its switch-on: the switch-on did not take");
        if (!m_forced && m_enabledByThisObject == 0) quon::redfish::ClearUsbnicRecord();
    };
    // The mode request failed, and a controller may have acted on a request
    // whose answer was lost: the USB-NIC's state decides. Off, the switch-on
    // did not take; on or unreadable, it may have, and it is this object's to
    // switch off, its record kept until it is (or for the next run).
    auto modeRequestFailed = [&](int ret) {
        std::uint8_t state = 0;
        if (ReadUsbnicStatus(state) == 0 && state == 0) {
            notOn();
            return ret;
        }
        REDFISH_LOG("USB-NIC switch-on request failed: the USB-NIC may be on all the same");
        holdOn();
        return ret;
    };
    auto markOff = [this] {
        REDFISH_LOG("Disbled USBNIC successfully");
        m_enabledByThisObject = 0;
        if (!m_forced) quon::redfish::ClearUsbnicRecord();
    };
    // After a switch-on: is the USB-NIC on and does it have an address? The
    // first failing step's result, else 0.
    auto check = [this](bool& usable) {
        std::uint8_t state = 0;
        std::string address;
        std::uint32_t port = 0;
        usable = false;
        int ret = ReadUsbnicStatus(state);
        if (ret == 0) ret = GetUsbnicAddress(address);
        if (ret == 0) {
            ret = m_ipmi->GetNICPort(port);
            REDFISH_LOG("NIC Port num = %d", static_cast<int>(port));
        }
        usable = ret == 0 && state != 0 && !address.empty();
        return ret;
    };

    if (IsK17Olvex()) {
        if (on && !noteSwitchOn()) return 1;
        if (m_ipmi->SetIPandPTModeK17(on ? 1 : 0) != 0) return on ? modeRequestFailed(1) : 1;
        if (!on) {
            markOff();
            return 0;
        }
        bool usable = false;
        const int ret = check(usable);
        // A failing check comes after the mode change: the USB-NIC may be on.
        if (ret != 0 || usable)
            markOn();
        else
            notOn();
        return ret;
    }

    if (on) {
        if (!noteSwitchOn()) return 1;
        if (m_ipmi->SetIPandPTMode(true) != 0) return modeRequestFailed(1);
        if (m_ipmi->SetOlvexIPAddr("") != 0 || m_ipmi->SetHostIPAddr("") != 0 ||
            m_ipmi->SetIPSubnetAddr() != 0)
            return mayBeOn(1);
        if (m_ipmi->SetVLANId() == 0) {
            markOn();
            return 0;
        }
        bool usable = false;
        const int ret = check(usable);
        if (ret != 0) return mayBeOn(ret);
        if (usable)
            markOn();
        else
            notOn();
        return ret;
    }
    if (m_ipmi->SetIPandPTMode(false) != 0 || m_ipmi->SetOlvexIPAddr("") != 0 ||
        m_ipmi->SetHostIPAddr("") != 0 || m_ipmi->SetIPSubnetAddr() != 0 ||
        m_ipmi->SetVLANId() != 0)
        return 1;
    markOff();
    return 0;
}

int WYRImplUsbnicInterface::EnableWithRetryStatus(std::uint8_t& enabled) {
    std::uint8_t state = 0;
    int ret = ReadUsbnicStatus(state);
    if (ret == 0 && state == 0) {
        ret = SetUsbnicState(true);
        if (ret == 0) ret = ReadUsbnicStatus(state);
    }
    enabled = state;
    REDFISH_LOG("USBNIC Enable status = %d, ret = %d", state, ret);
    return ret;
}

int WYRImplUsbnicInterface::GetUsbnicAddress(std::string& address) {
    std::string text;
    int ret = 0;
    if (IsK17Olvex() && IsLoopbackIPv6Available()) {
        if (m_ipmi->HasNICIPv6Addr()) {
            ret = m_ipmi->GetNICIPv6Addr(text);
        } else {
            // The controller reported no IPv6 address: its IPv4 link address.
            text = "169.254.1.1";
        }
    } else {
        ret = m_ipmi->GetNICIpAddr(text);
    }
    if (ret != 0) return ret;
    const std::size_t hash = text.find('#');
    if (hash != std::string::npos) text.resize(hash);
    if (!IsAddressText(text)) {
        REDFISH_LOG("USB-NIC IP Addr is not an IPv4 or IPv6 address");
        return redfish_status::kUsbnicStateFailed;
    }
    address = text;
    REDFISH_LOG("USB-NIC IP Addr = %s", address.c_str());
    return 0;
}
