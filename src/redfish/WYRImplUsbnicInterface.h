// The USB-NIC interface over the process-wide IPMI helper: the controller side
// through WYRUsbnicIPMIHelper, the host side through the Linux or the ESXi flow.
// The object shares ownership of the helper it was built with, so it may be
// used (Disable at the end of a run included) after the library's Finalize has
// dropped the process-wide instance.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "redfish/IWYRUsbnicInterface.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/host_network.h"

class WYRImplUsbnicInterface : public IWYRUsbnicInterface {
  public:
    // Asks the controller for its kind (a failed request counts as the
    // OpenBMC-based kind) and has the helper cache the generation.
    explicit WYRImplUsbnicInterface(std::shared_ptr<WYRUsbnicIPMIHelper> ipmi);
    // Frees the object only: the USB-NIC stays as it is.
    ~WYRImplUsbnicInterface() override = default;

    RedfishLibStatus Enable(std::string* address, std::uint32_t* port,
                            std::string* interfaceName) override;
    RedfishLibStatus Disable() override;
    RedfishLibStatus GetStatus(std::uint8_t* enabled) override;
    RedfishLibStatus ForceEnable(std::string* address, std::uint32_t* port,
                                 std::string* interfaceName) override;
    RedfishLibStatus ForceDisable() override;

    // The status request fitting the controller: 0, a completion code or 1.
    int ReadUsbnicStatus(std::uint8_t& enabled);
    // Switches the USB-NIC over IPMI; sets or clears the enabled-by-this-object
    // flag as it goes. A switch-on is recorded (usbnic_record.h) before it is
    // sent, unless forced. A switch-on that fails after its mode request went
    // through sets the flag too: the USB-NIC may be on. So does a failed mode
    // request after which the USB-NIC reads on or cannot be read; one after
    // which it reads off, like a switch-on after which it reads off, did not
    // take, and its record goes. 0 or a nonzero IPMI result.
    int SetUsbnicState(bool on);
    // Reads the state and switches the USB-NIC on when it is off; `enabled`
    // gets the last state read. A USB-NIC already on is left untouched.
    int EnableWithRetryStatus(std::uint8_t& enabled);
    // The controller's USB-NIC address: 0, an IPMI result, or 0xE002 when the
    // controller's text is neither an IPv4 nor an IPv6 address.
    int GetUsbnicAddress(std::string& address);

    // The host flows. Both return 0 when the USB-NIC is on and the host side is
    // configured, else a nonzero code, and write the state read from the
    // controller to `enabled` on the paths their description names.
    int EnableUsbnicLinux(std::uint8_t& enabled);
    int EnableUsbnicESXi(std::uint8_t& enabled);
    int CheckEnabledUsbnicESXi();
    int SwitchOnUsbnicESXi(std::uint8_t& enabled);

    // Linux: the switch-on and the wait for the kernel's new link; 0, 0xE002
    // (the USB-NIC did not come on) or 0xE003 (netlink or wait), else the setup's.
    int WaitForUsbnicLink(std::uint8_t& enabled);
    // Reads one datagram of link notifications from `socket` and picks the
    // USB-NIC's link: a notified link whose name begins with "olvex" or that
    // is not in `before` (the interfaces listed before the switch-on); a later
    // one in the datagram wins. 0 with `index` set; 0xE003 otherwise, with
    // `onlyOthers` set when the datagram was read but named no such link.
    int FindUsbnicLinkIndex(quon::redfish::NetlinkSocket& socket,
                            const std::vector<quon::redfish::InterfaceEntry>& before,
                            std::uint32_t& index, bool& onlyOthers);
    // The link index of the object's interface name, and the name of its link
    // index: 0 or 0xE003.
    int FindInterfaceIndexByName();
    int FindInterfaceNameByIndex();
    // Linux host side of the link: up, conflict check with controller
    // fallback, host address. 0, 0xE002 (controller address unreadable or
    // unchangeable) or 0xE003 (socket, ioctl or netlink failure).
    int setupHostUsbnicInterface();
    int BringUsbnicInterfaceUp();
    // 1 when the interface is up, 0 when not, -1 when it cannot be asked.
    int is_interface_up(const std::string& name);
    // Sets IFF_UP through route netlink: 0, or -1 on a socket failure.
    int set_interface_up(const std::string& name);
    // IPv4 host address by interface ioctls; 0 or 0xE003.
    int SetUsbnicHostAddress(const std::string& name, const std::string& hostAddress);
    // IPv6 host address through route netlink; 0 or 0xE003.
    int setIPtoUsbnicK17(const std::string& name, const std::string& hostAddress);

    // For a USB-NIC that reads as on and that this object did not switch on:
    // when the record names a process that has ended (a run killed before its
    // end), this object takes the switch-on over: its flag is set, so Disable
    // switches the USB-NIC off, and the record names this process. True then;
    // of two processes only one (the record changes under its folder's lock).
    bool TakeOverAbandonedSwitchOn();

    // True for an Olvex (by this object's kind) whose cached generation is K17 or later.
    bool IsK17Olvex() const;

    std::uint8_t EnabledByThisObject() const { return m_enabledByThisObject; }
    void SetEnabledByThisObject(std::uint8_t flag) { m_enabledByThisObject = flag; }
    std::uint32_t GetBMCType() const { return m_bmcType; }
    void SetBMCType(std::uint32_t type) { m_bmcType = type; }
    std::uint32_t GetLinkIndex() const { return m_linkIndex; }
    void SetLinkIndex(std::uint32_t index) { m_linkIndex = index; }
    const std::string& GetInterfaceName() const { return m_interfaceName; }
    void SetInterfaceName(const std::string& name) { m_interfaceName = name; }
    WYRUsbnicIPMIHelper& Ipmi() const { return *m_ipmi; }

  private:
    // Enable and ForceEnable: the flow, the port and the name; `checkUsbnet`
    // is false for the forced form.
    RedfishLibStatus EnableCommon(std::string& address, std::uint32_t* port,
                                  std::string* interfaceName, bool checkUsbnet);
    // Switches the USB-NIC off again when this call switched it on and then failed.
    void UndoSwitchOn();
    // One pass of setupHostUsbnicInterface; `restart` asks for another after
    // the controller was moved to a fallback address (each used at most once,
    // recorded in `usedFallbacks`).
    int SetupHostUsbnicPass(std::set<std::string>& usedFallbacks, bool& restart);

    std::shared_ptr<WYRUsbnicIPMIHelper> m_ipmi;
    std::uint8_t m_enabledByThisObject = 0;
    std::uint32_t m_bmcType = BMC_TYPE_OPENBMC;
    std::uint32_t m_linkIndex = 0;
    std::string m_interfaceName;
    // Set when SetUsbnicState switched the USB-NIC on during the current enable.
    bool m_switchedOnInThisCall = false;
    // Set during ForceEnable and ForceDisable: they leave the flag as it was,
    // and so the record of who switched the USB-NIC on.
    bool m_forced = false;
};
