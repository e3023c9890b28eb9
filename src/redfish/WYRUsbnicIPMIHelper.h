// The one component of the Redfish library that talks IPMI to the management
// controller: the OEM requests that switch the controller's USB network
// interface (USB-NIC) on and off and read its addresses and port, the controller
// kind and server generation, the lock-down state and the Redfish access token.
//
// One instance exists per process at a time. It is created on first use under
// its creation mutex and handed out as a shared pointer: Destroy (run by the
// library's Finalize at the end of every Redfish call) drops the process-wide
// reference, while USB-NIC and token objects that still hold the instance keep
// it, and its IPMI interface, alive until they are gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ZRMIPMIInterfaceImpl;

// The connected controller's kind.
enum BMCType : std::uint32_t {
    BMC_TYPE_OLVEX = 1,
    BMC_TYPE_OPENBMC = 2,
};

// The server generation read over IPMI: 0 before K12 up to 7 for K18.
using SystemGenerationCode = std::int32_t;
inline constexpr SystemGenerationCode SYSTEM_GENERATION_K16 = 5;
// "K17 or later" means a generation code above this one.
inline constexpr SystemGenerationCode SYSTEM_GENERATION_LAST_BEFORE_K17 = SYSTEM_GENERATION_K16;
inline constexpr SystemGenerationCode SYSTEM_GENERATION_K18 = 7;
// A generation code rather than one of the IPMI library's failure codes.
constexpr bool IsSystemGenerationCode(int code) {
    return code >= 0 && code <= SYSTEM_GENERATION_K18;
}

class WYRUsbnicIPMIHelper {
  public:
    // The process-wide instance, created (with a fresh IPMI interface whose
    // Initialize succeeded) when there is none; null when it cannot be created.
    static std::shared_ptr<WYRUsbnicIPMIHelper> Instance();
    // The process-wide instance or null; never creates one.
    static std::shared_ptr<WYRUsbnicIPMIHelper> Current();
    // Drops the process-wide instance; holders keep theirs until they let go.
    static void Destroy();

    ~WYRUsbnicIPMIHelper();
    WYRUsbnicIPMIHelper(const WYRUsbnicIPMIHelper&) = delete;
    WYRUsbnicIPMIHelper& operator=(const WYRUsbnicIPMIHelper&) = delete;

    // Requests. Unless said otherwise each returns 1 when the IPMI request
    // failed, else the completion code (0 = success).
    int GetNICStatus(std::uint8_t& enabled);
    int GetNICStatusK17(std::uint8_t& enabled);
    int GetNICPort(std::uint32_t& port);
    int GetNICIpAddrLength(std::uint32_t& length);
    int GetNICIpAddr(std::string& address);
    int SetIPandPTMode(bool on);
    int SetIPandPTModeK17(std::uint8_t mode);
    int SetOlvexIPAddr(const std::string& address);
    int SetHostIPAddr(const std::string& address);
    int SetIPSubnetAddr();
    int SetVLANId();
    int SetOlvexIPAddrK17(const std::string& address);
    int SetHostIPAddrK17(const std::string& address);
    int SetIPSubnetAddrK17();
    int GetOAuthTokenLength(std::uint16_t& length);
    int SetDataForOAuth();
    // The text of `count` token bytes at `offset`; empty on any failure.
    std::string GetOAuthTokenChunk(std::uint16_t offset, std::uint16_t count);
    int GetLockDownStatus(std::uint8_t& locked);
    // Caches and returns 0 for any answer; 1 (nothing cached) when the request failed.
    int GetConnectedBMC(std::uint32_t& type);
    // The generation code (cached), or the IPMI library's failure code (257, 320).
    SystemGenerationCode GetSystemGeneration();
    // False only when the controller refuses the USB-NIC status request with
    // completion code C0, CE, D5 or FF.
    bool IsIPMIResponsive();
    // The access token; empty on failure. Its bytes never reach the IPMI trace.
    std::string GetOAuthToken();
    // The cached controller IPv6 address as eight four-digit groups; returns 0.
    int GetNICIPv6Addr(std::string& address);
    // Fills the address cache from a fully written IPv6 text and clears the
    // subnet bytes; 0, or 1 when the text does not hold 32 hexadecimal digits.
    int SetNICIPv6Addr(const std::string& address);

    // Cached values.
    SystemGenerationCode GenerationCode() const { return m_generation; }
    std::uint32_t ConnectedBMCType() const { return m_bmcType; }
    // True when the last K17 status (or SetNICIPv6Addr) gave the cache a real
    // IPv6 address rather than the 169.254.1.1 stand-in bytes.
    bool HasNICIPv6Addr() const { return m_hasIPv6Address; }

  private:
    explicit WYRUsbnicIPMIHelper(std::unique_ptr<ZRMIPMIInterfaceImpl> ipmi);

    SystemGenerationCode m_generation = -1;
    std::uint8_t m_addressCache[16] = {};
    std::uint8_t m_subnetBytes[4] = {};
    std::uint32_t m_bmcType = BMC_TYPE_OPENBMC;
    bool m_hasIPv6Address = false;
    std::unique_ptr<ZRMIPMIInterfaceImpl> m_ipmi;
};

// The names the rest of the library knows the instance functions by.
// True when the instance exists afterwards.
bool CreateUsbnicIPMIHelper();
std::shared_ptr<WYRUsbnicIPMIHelper> GetUsbnicIPMIHelper();
void DestroyUsbnicIPMIHelper();
