#include "redfish/WYRUsbnicIPMIHelper.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/IPMICommandBuffer.h"
#include "platform/ZRMIPMIInterfaceImpl.h"
#include "platform/controller_answers.h"
#include "platform/ipmi_answer.h"
#include "redfish/controller_constants.h"
#include "redfish/redfish_log.h"
#include "redfish/secret_register.h"

namespace {

// Network functions and commands of the controller's OEM requests.
constexpr std::uint8_t kNetFnOem = 0x30;
constexpr std::uint8_t kNetFnOemGroup = 0x2E;
constexpr std::uint8_t kCmdUsbnic = 0xCF;        // state, mode, addresses
constexpr std::uint8_t kCmdUsbnicRecord = 0xD6;  // address text and access token
constexpr std::uint8_t kCmdLockDown = 0xD0;
constexpr std::uint8_t kCmdConnectedBMC = 0xA2;
constexpr std::uint8_t kCmdSystemGeneration = 0xBD;
constexpr std::uint8_t kCmdOemGroupGet = 0x02;

constexpr std::uint8_t kInvalidCommand = 0xC1;

using quon::ipmi::AnswerField;
using quon::ipmi::AnswerFields;
using quon::ipmi::AnswerLayout;
using quon::ipmi::DataField;

// The answers' layouts: the fields each one is read for, and the answer
// length each request expects. No layout asks for more than its request's
// expected answer: a controller that answers with just that many bytes
// answers in full.
namespace status {  // GetNICStatus
constexpr std::uint32_t kExpected = 12;
constexpr AnswerField kState = DataField(7);
constexpr AnswerLayout kLayout{kState};
static_assert(kLayout.FitsIn(kExpected));
}  // namespace status
namespace status_k17 {  // GetNICStatusK17
constexpr std::uint32_t kExpected = 38;
constexpr AnswerField kState = DataField(7);
constexpr AnswerField kAddress = DataField(9, 16);
constexpr AnswerField kSubnet = DataField(31, 4);
constexpr AnswerLayout kLayout{kState, kAddress, kSubnet};
static_assert(kLayout.FitsIn(kExpected));
}  // namespace status_k17
namespace port {  // GetNICPort
constexpr std::uint32_t kExpected = 32;
constexpr AnswerField kPort = DataField(20, 2);
constexpr AnswerLayout kLayout{kPort};
static_assert(kLayout.FitsIn(kExpected));
}  // namespace port
namespace address_length {  // GetNICIpAddrLength
constexpr std::uint32_t kExpected = 9;
constexpr AnswerField kLength = DataField(4, 2);
constexpr AnswerLayout kLayout{kLength};
static_assert(kLayout.FitsIn(kExpected));
}  // namespace address_length
namespace address {  // GetNICIpAddr
// The answer asked for: the announced length + 9 bytes. The text starts at
// d7 and is taken from what actually arrived: all the announced bytes (the
// text then ends at its first zero byte, or fills them), or fewer that a
// zero byte ends. A text that ends with the answer before either was cut.
constexpr std::uint32_t Expected(std::uint32_t length) { return length + 9; }
constexpr AnswerField kFirst = DataField(7);
// The completion code decides; the text is judged by what arrived.
constexpr AnswerLayout kLayout{};
}  // namespace address
namespace token_length {  // GetOAuthTokenLength
constexpr std::uint32_t kExpected = 10;
constexpr AnswerField kTotal = DataField(5, 2);
constexpr AnswerLayout kLayout{kTotal};
static_assert(kLayout.FitsIn(kExpected));
}  // namespace token_length
namespace token_chunk {  // GetOAuthTokenChunk: the count bytes asked for
constexpr std::uint32_t Expected(std::uint32_t count) { return count + 8; }
constexpr AnswerField Text(std::uint32_t count) { return DataField(5, count); }
constexpr AnswerLayout Layout(std::uint32_t count) { return AnswerLayout{Text(count)}; }
}  // namespace token_chunk
namespace lockdown = quon::ipmi::answers::lockdown;
namespace generation = quon::ipmi::answers::generation;
namespace lockdown_status {  // GetLockDownStatus
constexpr std::uint32_t kExpected = 32;
static_assert(lockdown::kLayout.FitsIn(kExpected));
}  // namespace lockdown_status
namespace system_generation {  // GetSystemGeneration
constexpr std::uint32_t kExpected = 32;
static_assert(generation::kLayout.FitsIn(kExpected));
}  // namespace system_generation
// GetConnectedBMC and the setters read their completion code alone.
constexpr std::uint32_t kConnectedBMCExpected = 32;
constexpr std::uint32_t kSetterExpected = 8;
static_assert(quon::ipmi::kCompletionCodeOnly.FitsIn(kSetterExpected));

// The layout that follows a count the request asked for fits every answer
// the request expects, whatever the count (it is 16 bits on the wire): it
// grows byte for byte with its expected answer, so checking the smallest
// counts and the largest covers every count, in few enough steps for any
// compiler.
template <class Layout, class Expected>
constexpr bool FitsAtLengths(Layout layout, Expected expected,
                             std::initializer_list<std::uint32_t> lengths) {
    for (std::uint32_t n : lengths) {
        if (!layout(n).FitsIn(expected(n))) return false;
    }
    return true;
}
static_assert(FitsAtLengths(token_chunk::Layout, token_chunk::Expected, {0, 1, 0xFFFF}));

// One request and its answer. A success answer is read only through the
// fields of its layout, once it was found to carry all of them.
class IpmiExchange {
  public:
    IpmiExchange(std::initializer_list<std::uint8_t> request, std::uint32_t responseLength) {
        Append(request);
        m_buffer.responseLength = responseLength;
    }
    // The fields read point into the buffer: never copied.
    IpmiExchange(const IpmiExchange&) = delete;
    IpmiExchange& operator=(const IpmiExchange&) = delete;

    void Append(std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) Append(b);
    }
    void Append(std::uint8_t byte) {
        if (m_buffer.requestLength < IPMI_MAX_BUFFER_LENGTH)
            m_buffer.request[m_buffer.requestLength++] = byte;
    }
    void AppendLe16(std::uint16_t value) {
        Append(static_cast<std::uint8_t>(value & 0xFF));
        Append(static_cast<std::uint8_t>(value >> 8));
    }
    // The first 16 bytes of the text, zero-padded.
    void AppendText16(const std::string& text) {
        for (std::size_t i = 0; i < 16; ++i)
            Append(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    }
    void Redact() { m_buffer.redactResponse = 1; }

    // The IPMI library's result: 0, 257 or 320.
    std::uint32_t Send(ZRMIPMIInterfaceImpl& ipmi) {
        m_result = ipmi.IPMIRequest(&m_buffer);
        return m_result;
    }
    bool Failed() const { return m_result != IPMI_SUCCESS; }
    // The completion code; none when the request failed or the answer ended first.
    std::optional<std::uint8_t> CompletionCode() const { return Answer().CompletionCode(); }
    // 1 for a failed request, or for a success answer too short for `layout`;
    // else the completion code. After 0 the answer's fields can be read.
    int Outcome(const AnswerLayout& layout) {
        m_unanswered = true;
        if (Failed()) return 1;
        const std::optional<std::uint8_t> code = CompletionCode();
        if (code && *code != 0) {
            m_unanswered = false;
            return *code;
        }
        m_fields = Answer().Fields(layout);
        if (m_fields) {
            m_unanswered = false;
            return 0;
        }
        REDFISH_LOG("IPMI answer too short for its fields: %u of %u bytes", Answer().Received(),
                    layout.needs());
        return 1;
    }
    // After Outcome: the request failed, or its success answer was too short.
    bool Unanswered() const { return m_unanswered; }
    const AnswerFields& Fields() const { return *m_fields; }

  private:
    quon::ipmi::Answer Answer() const { return quon::ipmi::Answer(m_buffer, m_result); }

    IPMICommandBuffer m_buffer{};
    std::uint32_t m_result = IPMI_DEVICE_FAILURE;
    std::optional<AnswerFields> m_fields;
    bool m_unanswered = true;
};

std::mutex g_instanceMutex;

// The process-wide reference. It is never destroyed with the other statics:
// an instance still alive at exit must not reach the IPMI library's own
// process-wide objects after they are gone.
std::shared_ptr<WYRUsbnicIPMIHelper>& InstanceSlot() {
    static auto* slot = new std::shared_ptr<WYRUsbnicIPMIHelper>();
    return *slot;
}

SystemGenerationCode MapGenerationByte(std::uint8_t value) {
    if (value <= 14) {
        REDFISH_LOG("It is a pre K12 system");
        return 0;
    }
    if (value >= 112 && value <= 114) {
        REDFISH_LOG("It is a K18 system");
        return 7;
    }
    if (value >= 96 && value <= 98) {
        REDFISH_LOG("It is a K17 system");
        return 6;
    }
    if (value >= 80 && value <= 82) {
        REDFISH_LOG("It is a K16 system");
        return 5;
    }
    if (value >= 64 && value <= 66) {
        REDFISH_LOG("It is a K15 system");
        return 4;
    }
    if (value >= 48 && value <= 50) {
        REDFISH_LOG("It is a K14 system");
        return 3;
    }
    if (value >= 15 && value <= 21) return 1;
    REDFISH_LOG("K13 or K13 Plus System");
    return 2;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::shared_ptr<WYRUsbnicIPMIHelper> WYRUsbnicIPMIHelper::Instance() {
    // Held for the whole creation, IPMI initialisation included.
    std::lock_guard lock(g_instanceMutex);
    std::shared_ptr<WYRUsbnicIPMIHelper>& instance = InstanceSlot();
    if (instance) return instance;
    std::unique_ptr<ZRMIPMIInterfaceImpl> ipmi(new (std::nothrow) ZRMIPMIInterfaceImpl());
    if (!ipmi) return nullptr;
    if (ipmi->Initialize(static_cast<IPMIRetryConfig*>(nullptr)) != 0) return nullptr;
    std::shared_ptr<WYRUsbnicIPMIHelper> helper(new (std::nothrow)
                                                    WYRUsbnicIPMIHelper(std::move(ipmi)));
    if (!helper) return nullptr;
    instance = helper;
    return helper;
}

std::shared_ptr<WYRUsbnicIPMIHelper> WYRUsbnicIPMIHelper::Current() {
    std::lock_guard lock(g_instanceMutex);
    return InstanceSlot();
}

void WYRUsbnicIPMIHelper::Destroy() {
    std::shared_ptr<WYRUsbnicIPMIHelper> dropped;
    {
        std::lock_guard lock(g_instanceMutex);
        dropped.swap(InstanceSlot());
    }
    // The last holder deletes the instance and its IPMI interface, outside the lock.
}

bool CreateUsbnicIPMIHelper() { return WYRUsbnicIPMIHelper::Instance() != nullptr; }
std::shared_ptr<WYRUsbnicIPMIHelper> GetUsbnicIPMIHelper() {
    return WYRUsbnicIPMIHelper::Current();
}
void DestroyUsbnicIPMIHelper() { WYRUsbnicIPMIHelper::Destroy(); }

WYRUsbnicIPMIHelper::WYRUsbnicIPMIHelper(std::unique_ptr<ZRMIPMIInterfaceImpl> ipmi)
    : m_ipmi(std::move(ipmi)) {}

WYRUsbnicIPMIHelper::~WYRUsbnicIPMIHelper() = default;

int WYRUsbnicIPMIHelper::GetNICStatus(std::uint8_t& enabled) {
    IpmiExchange x({kNetFnOem, kCmdUsbnic, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00},
                   status::kExpected);
    x.Send(*m_ipmi);
    const int ret = x.Outcome(status::kLayout);
    if (ret == 0) {
        const std::uint8_t state = x.Fields().Byte(status::kState);
        enabled = (state == 0x00 || state == 0xFF || state == 0x40) ? 0 : 1;
    }
    REDFISH_LOG("GetNICStatus Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::GetNICStatusK17(std::uint8_t& enabled) {
    IpmiExchange x({kNetFnOem, kCmdUsbnic, 0x01, 0x02, 0x1E, 0x00, 0x00, 0x00, 0x01},
                   status_k17::kExpected);
    x.Send(*m_ipmi);
    const int ret = x.Outcome(status_k17::kLayout);
    if (ret == 0) {
        const AnswerFields& fields = x.Fields();
        enabled = fields.Byte(status_k17::kState) == 1 ? 1 : 0;
        std::memset(m_addressCache, 0, sizeof m_addressCache);
        std::memset(m_subnetBytes, 0, sizeof m_subnetBytes);
        const auto address = fields.Bytes(status_k17::kAddress);
        if (address[0] != 0) {
            const auto subnet = fields.Bytes(status_k17::kSubnet);
            std::copy(address.begin(), address.end(), m_addressCache);
            std::copy(subnet.begin(), subnet.end(), m_subnetBytes);
            m_hasIPv6Address = true;
        } else {
            // No IPv6 address: the cache holds 169.254.1.1 in its first bytes.
            const std::uint8_t fallback[4] = {0xA9, 0xFE, 0x01, 0x01};
            std::memcpy(m_addressCache, fallback, sizeof fallback);
            m_hasIPv6Address = false;
        }
        const std::uint8_t* c = m_addressCache;
        REDFISH_LOG(
            "USB PT IP "
            "[%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x]",
            c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13],
            c[14], c[15]);
        REDFISH_LOG("USB PT subnet IP [%d.%d.%d.%d]", m_subnetBytes[0], m_subnetBytes[1],
                    m_subnetBytes[2], m_subnetBytes[3]);
    }
    REDFISH_LOG("GetNICStatusK17 Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::GetNICPort(std::uint32_t& port) {
    const std::uint32_t iana = quon::redfish::kMakerEnterpriseNumber;
    IpmiExchange x({kNetFnOemGroup, kCmdOemGroupGet}, port::kExpected);
    x.Append({static_cast<std::uint8_t>(iana & 0xFF), static_cast<std::uint8_t>((iana >> 8) & 0xFF),
              static_cast<std::uint8_t>((iana >> 16) & 0xFF)});
    x.Append({0x00, 0x0C, 0x00, 0x00, 0x00, 0xFF});
    x.Send(*m_ipmi);
    const int ret = x.Outcome(port::kLayout);
    port = ret == 0 ? x.Fields().Le16(port::kPort) : 0;
    REDFISH_LOG("GetNICPort Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::GetNICIpAddrLength(std::uint32_t& length) {
    IpmiExchange x({kNetFnOem, kCmdUsbnicRecord, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00},
                   address_length::kExpected);
    x.Send(*m_ipmi);
    const int ret = x.Outcome(address_length::kLayout);
    length = ret == 0 ? x.Fields().Be16(address_length::kLength) : 0;
    REDFISH_LOG("GetNICIpAddrLength u32DataLength = %d", static_cast<int>(length));
    REDFISH_LOG("GetNICIpAddrLength Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::GetNICIpAddr(std::string& address) {
    std::uint32_t length = 0;
    int ret = GetNICIpAddrLength(length);
    if (ret != 0) return ret;
    IpmiExchange x({kNetFnOem, kCmdUsbnicRecord, 0x01, 0x00}, address::Expected(length));
    x.AppendLe16(static_cast<std::uint16_t>(length));
    x.Append({0x00, 0x00});
    x.Send(*m_ipmi);
    ret = x.Outcome(address::kLayout);
    if (ret == 0) {
        const std::span<const std::uint8_t> text = x.Fields().ReceivedFrom(address::kFirst, length);
        const auto zero = std::find(text.begin(), text.end(), std::uint8_t{0});
        if (zero != text.end() || text.size() == length) {
            address.assign(text.begin(), zero);
        } else {
            // A cut address would send every request, token included, elsewhere.
            REDFISH_LOG("GetNICIpAddr answer cut short: %zu of %u bytes of text, no zero byte",
                        text.size(), static_cast<unsigned>(length));
            ret = 1;
        }
    }
    REDFISH_LOG("GetNICIpAddr Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::SetIPandPTMode(bool on) {
    IpmiExchange x({kNetFnOem, kCmdUsbnic, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00,
                    static_cast<std::uint8_t>(on ? 0x15 : 0x00)},
                   kSetterExpected);
    x.Send(*m_ipmi);
    const int ret = x.Outcome(quon::ipmi::kCompletionCodeOnly);
    REDFISH_LOG("SetIPandPTMode Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::SetIPandPTModeK17(std::uint8_t mode) {
    IpmiExchange x(
        {kNetFnOem, kCmdUsbnic, 0x00, 0x02, 0x18, 0x00, 0x00, 0x00, 0x18, 0x00, 0x01, mode},
        kSetterExpected);
    for (std::uint8_t b : m_addressCache) x.Append(b);
    for (std::uint8_t b : m_subnetBytes) x.Append(b);
    x.Send(*m_ipmi);
    const int ret = x.Outcome(quon::ipmi::kCompletionCodeOnly);
    REDFISH_LOG("SetIPandPTModeK17 Ret value = %d", ret);
    return ret;
}

namespace {

// The address setters share one layout: variant byte, selector and 16 text bytes.
int SendAddress(ZRMIPMIInterfaceImpl& ipmi, std::uint8_t variant, std::uint8_t selector,
                const std::string& text) {
    IpmiExchange x({kNetFnOem, kCmdUsbnic, 0x00, variant, 0x10, 0x00, selector, 0x00},
                   kSetterExpected);
    x.AppendText16(text);
    x.Send(ipmi);
    return x.Outcome(quon::ipmi::kCompletionCodeOnly);
}

int SendSetting(ZRMIPMIInterfaceImpl& ipmi, std::initializer_list<std::uint8_t> request) {
    IpmiExchange x(request, kSetterExpected);
    x.Send(ipmi);
    return x.Outcome(quon::ipmi::kCompletionCodeOnly);
}

}  // namespace

int WYRUsbnicIPMIHelper::SetOlvexIPAddr(const std::string& address) {
    const int ret = SendAddress(*m_ipmi, 0x00, address.empty() ? 0x10 : 0x04, address);
    REDFISH_LOG("SetOlvexIPAddr Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::SetHostIPAddr(const std::string& address) {
    const int ret = SendAddress(*m_ipmi, 0x00, 0x14, address);
    REDFISH_LOG("SetHostIPAddr Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::SetIPSubnetAddr() {
    const int ret = SendSetting(*m_ipmi, {kNetFnOem, kCmdUsbnic, 0x00, 0x00, 0x04, 0x00, 0x24, 0x00,
                                          0x00, 0x00, 0x00, 0x00});
    REDFISH_LOG("SetIPSubnetAddr Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::SetVLANId() {
    const int ret = SendSetting(
        *m_ipmi, {kNetFnOem, kCmdUsbnic, 0x00, 0x00, 0x02, 0x00, 0x28, 0x00, 0x00, 0x00});
    REDFISH_LOG("SetVLANId Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::SetOlvexIPAddrK17(const std::string& address) {
    const int ret = SendAddress(*m_ipmi, 0x02, address.empty() ? 0x10 : 0x04, address);
    REDFISH_LOG("SetOlvexIPAddrK17 Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::SetHostIPAddrK17(const std::string& address) {
    const int ret = SendAddress(*m_ipmi, 0x02, 0x14, address);
    REDFISH_LOG("SetHostIPAddrK17 Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::SetIPSubnetAddrK17() {
    const int ret = SendSetting(*m_ipmi, {kNetFnOem, kCmdUsbnic, 0x00, 0x02, 0x04, 0x00, 0x24, 0x00,
                                          0x00, 0x00, 0x00, 0x00});
    REDFISH_LOG("SetIPSubnetAddrK17 Ret value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::GetOAuthTokenLength(std::uint16_t& length) {
    IpmiExchange x({kNetFnOem, kCmdUsbnicRecord, 0x01, 0x06, 0x02, 0x00, 0x00, 0x00},
                   token_length::kExpected);
    x.Send(*m_ipmi);
    int ret = x.Outcome(token_length::kLayout);
    if (ret == 0) {
        const std::uint16_t total = x.Fields().Le16(token_length::kTotal);
        if (total > 2) {
            length = static_cast<std::uint16_t>(total - 2);
            REDFISH_LOG("Payload Len = %d", length);
        } else {
            length = 0;
            ret = 1;
            REDFISH_LOG("Payload Len = %d", total);
        }
    }
    REDFISH_LOG("GetOAuthTokenLength Ret Value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::SetDataForOAuth() {
    IpmiExchange x({kNetFnOem, kCmdUsbnicRecord, 0x00, 0x06, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00},
                   kSetterExpected);
    for (std::uint8_t b : quon::redfish::kOAuthRequesterId) x.Append(b);
    x.Send(*m_ipmi);
    const int ret = x.Outcome(quon::ipmi::kCompletionCodeOnly);
    REDFISH_LOG("SetDataForOAuth Ret Value = %d", ret);
    return ret;
}

std::string WYRUsbnicIPMIHelper::GetOAuthTokenChunk(std::uint16_t offset, std::uint16_t count) {
    IpmiExchange x({kNetFnOem, kCmdUsbnicRecord, 0x01, 0x06}, token_chunk::Expected(count));
    x.AppendLe16(count);
    x.AppendLe16(offset);
    // The answer is the secret itself: keep it out of the IPMI trace.
    x.Redact();
    x.Send(*m_ipmi);
    // A chunk cut short would shift the rest of the token: all of it or nothing.
    if (x.Outcome(token_chunk::Layout(count)) != 0) return {};
    return x.Fields().Text(token_chunk::Text(count));
}

int WYRUsbnicIPMIHelper::GetLockDownStatus(std::uint8_t& locked) {
    IpmiExchange x({kNetFnOem, kCmdLockDown, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00},
                   lockdown_status::kExpected);
    // A success answer too short to carry the flag fails as an unanswered request.
    x.Send(*m_ipmi);
    const int ret = x.Outcome(lockdown::kLayout);
    if (x.Unanswered()) return 1;
    if (ret != 0) {
        locked = 0;
    } else {
        locked = x.Fields().Byte(lockdown::kLocked) != 0 ? 1 : 0;
    }
    REDFISH_LOG("GetLockDownStatus Ret Value = %d", ret);
    return ret;
}

int WYRUsbnicIPMIHelper::GetConnectedBMC(std::uint32_t& type) {
    IpmiExchange x({kNetFnOem, kCmdConnectedBMC, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00},
                   kConnectedBMCExpected);
    x.Send(*m_ipmi);
    // Only the completion code is read.
    x.Outcome(quon::ipmi::kCompletionCodeOnly);
    if (x.Unanswered()) return 1;
    if (x.CompletionCode() == kInvalidCommand) {
        type = BMC_TYPE_OPENBMC;
        REDFISH_LOG("Connected to OpenBMC.");
    } else {
        type = BMC_TYPE_OLVEX;
        REDFISH_LOG("Connected to Olvex.");
    }
    m_bmcType = type;
    return 0;
}

SystemGenerationCode WYRUsbnicIPMIHelper::GetSystemGeneration() {
    REDFISH_LOG("Entering GetSystemGeneration");
    IpmiExchange x({kNetFnOem, kCmdSystemGeneration}, system_generation::kExpected);
    const std::uint32_t result = x.Send(*m_ipmi);
    if (result != IPMI_SUCCESS) return static_cast<SystemGenerationCode>(result);
    const int ret = x.Outcome(generation::kLayout);
    // An answer without its generation byte fails as an unanswered request.
    if (x.Unanswered()) return static_cast<SystemGenerationCode>(IPMI_DEVICE_FAILURE);
    REDFISH_LOG("IPMI sys gen response value = 0x%x", ret);
    SystemGenerationCode code = 0;
    if (ret != 0) {
        REDFISH_LOG("Get System Generation Failed");
    } else {
        code = MapGenerationByte(x.Fields().Byte(generation::kCode));
    }
    m_generation = code;
    return code;
}

bool WYRUsbnicIPMIHelper::IsIPMIResponsive() {
    const SystemGenerationCode generation = GetSystemGeneration();
    std::uint8_t enabled = 0;
    const int ret = (m_bmcType == BMC_TYPE_OLVEX && generation > SYSTEM_GENERATION_LAST_BEFORE_K17)
                        ? GetNICStatusK17(enabled)
                        : GetNICStatus(enabled);
    return !(ret == 0xC0 || ret == 0xCE || ret == 0xD5 || ret == 0xFF);
}

std::string WYRUsbnicIPMIHelper::GetOAuthToken() {
    constexpr int kRounds = 5;
    constexpr std::uint16_t kChunk = 64;
    int ret = 1;
    for (int round = 0; round < kRounds; ++round) {
        ret = SetDataForOAuth();
        if (ret != 0) continue;
        std::uint16_t length = 0;
        ret = GetOAuthTokenLength(length);
        if (ret != 0) continue;
        std::string token;
        std::uint16_t remaining = length;
        std::uint16_t offset = 2;
        while (remaining != 0) {
            const std::uint16_t count = std::min(kChunk, remaining);
            std::string chunk = GetOAuthTokenChunk(offset, count);
            if (chunk.empty()) {
                token.clear();
                ret = 1;
                break;
            }
            token += chunk;
            remaining = static_cast<std::uint16_t>(remaining - count);
            offset = static_cast<std::uint16_t>(offset + count);
        }
        if (remaining == 0) {
            // Whatever echoes it later, the trace never shows it.
            RegisterSecret(token);
            REDFISH_LOG("GetOAuthToken Ret Value = %d", 0);
            return token;
        }
    }
    REDFISH_LOG("GetOAuthToken Ret Value = %d", ret);
    return {};
}

int WYRUsbnicIPMIHelper::GetNICIPv6Addr(std::string& address) {
    char text[48];
    const std::uint8_t* c = m_addressCache;
    std::snprintf(text, sizeof text,
                  "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", c[0],
                  c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13],
                  c[14], c[15]);
    address = text;
    return 0;
}

int WYRUsbnicIPMIHelper::SetNICIPv6Addr(const std::string& address) {
    std::string digits;
    for (char c : address)
        if (c != ':') digits.push_back(c);
    // Only a fully written address is taken; anything else leaves the cache.
    if (digits.size() < 32) return 1;
    std::uint8_t bytes[16];
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = HexDigit(digits[2 * i]);
        const int low = HexDigit(digits[2 * i + 1]);
        if (high < 0 || low < 0) return 1;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    std::memcpy(m_addressCache, bytes, sizeof bytes);
    std::memset(m_subnetBytes, 0, sizeof m_subnetBytes);
    m_hasIPv6Address = true;
    return 0;
}
