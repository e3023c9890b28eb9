#include "redfish/WYRImplRedfishServiceInfo.h"

#include <exception>
#include <memory>
#include <new>

#include "platform/platform_hooks.h"
#include "redfish/WYRCurlCommon.h"
#include "redfish/WYRImplRedfishSystemInfo.h"
#include "redfish/WYRImplUsbnicInterface.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/redfish_log.h"
#include "redfish/update_parameters.h"
#include "redfish/wait_budget.h"

namespace {

constexpr int kQueryRetries = 10;
constexpr int kChannelRefreshes = 3;
constexpr int kBusyPauseSeconds = 10;
constexpr std::uint64_t kBusyPauseMs = 10'000;
// After the forced switch-off, before the switch-on.
constexpr std::uint64_t kRefreshPauseMs = 10'000;

bool UsesZULParse(std::uint32_t kind, int generation) {
    if (kind == BMC_TYPE_OPENBMC) return true;
    return generation > SYSTEM_GENERATION_LAST_BEFORE_K17;
}

// The process-wide IPMI helper; created when no caller has created it yet.
std::shared_ptr<WYRUsbnicIPMIHelper> Helper() {
    std::shared_ptr<WYRUsbnicIPMIHelper> helper = GetUsbnicIPMIHelper();
    return helper ? helper : WYRUsbnicIPMIHelper::Instance();
}

}  // namespace

WYRImplRedfishServiceInfo::WYRImplRedfishServiceInfo(const std::string& updateServiceUri,
                                                     const RedfishConnectionInfo& connection)
    : m_updateServiceUri(updateServiceUri), m_socket(connection.socket), m_auth(connection.auth) {
    if (m_auth.authType == kAuthTypeOAuth) {
        const std::shared_ptr<WYRUsbnicIPMIHelper> helper = Helper();
        if (!helper) {
            REDFISH_LOG("Failed to retrieve BMC connection type.");
            m_generation = -1;
            return;
        }
        std::uint32_t kind = m_bmcType;
        if (helper->GetConnectedBMC(kind) != 0) {
            REDFISH_LOG("Failed to retrieve BMC connection type.");
        } else {
            m_bmcType = kind;
        }
        const SystemGenerationCode generation = helper->GetSystemGeneration();
        if (!IsSystemGenerationCode(generation))
            REDFISH_LOG("Failed to retreive system generation type.");
        m_generation = helper->GenerationCode();
    } else if (m_auth.authType == kAuthTypeBasic) {
        WYRImplRedfishSystemInfo systemInfo(connection);
        m_generation = systemInfo.QuerytoRedfishServiceSystemGeneration();
        if (IsRemoteGenerationCode(m_generation))
            REDFISH_LOG(" RemoteSystemGeneration: %d ", m_generation);
        else
            REDFISH_LOG("Failed to retreive Remote system generation type.");
    }
}

bool WYRImplRedfishServiceInfo::IsServiceEnabled() {
    sendQuerytoRedfishService();
    return m_uris.serviceEnabled;
}

std::string WYRImplRedfishServiceInfo::UriAfterQuery(std::string UpdateServiceURIs::*member) {
    // A read that has given up would only give up again, each time after
    // its whole five minutes: the URI stays empty.
    if ((m_uris.*member).empty() && !m_readGaveUp) sendQuerytoRedfishService();
    return m_uris.*member;
}

std::string WYRImplRedfishServiceInfo::GetInventoryURI() {
    return UriAfterQuery(&UpdateServiceURIs::inventory);
}
std::string WYRImplRedfishServiceInfo::GetUploadURI() {
    return UriAfterQuery(&UpdateServiceURIs::upload);
}
std::string WYRImplRedfishServiceInfo::GetInstallURI() {
    return UriAfterQuery(&UpdateServiceURIs::install);
}
std::string WYRImplRedfishServiceInfo::GetRollbackURI() {
    return UriAfterQuery(&UpdateServiceURIs::rollback);
}

unsigned WYRImplRedfishServiceInfo::retryQuerytoRedfishService(int retryCount,
                                                               HTTPResponse& response) {
    int counter = retryCount;
    int refreshes = kChannelRefreshes;
    RedfishLibStatus ret = redfish_status::kGeneralFailure;
    // One read, whose bound the GETs of this loop share.
    const quon::redfish::ReadRetries read;
    for (;;) {
        ret = WYRCurlCommon::GetURL(m_socket, m_updateServiceUri, m_auth, &response, true);
        const std::int64_t status = response.status;
        if (redfish_status::IsBusyHttpStatus(status)) {
            REDFISH_LOG(
                " retryQuerytoRedfishService HTTP Status: %d, RetryCount = %d, sleepSec = %d, "
                "retCode=%d",
                static_cast<int>(status), counter, kBusyPauseSeconds, ret);
            REDFISH_LOG("Response : %s", RedactJsonSecrets(response.BodyText()).c_str());
        } else if (status == -1) {
            // A run that is stopping, or a read that has had its time, asks
            // nothing more and refreshes nothing for it.
            if (--counter < 0 || !read.MayRetry()) break;
            // This attempt got no answer (a failed transfer leaves no
            // status behind): the channel itself may be gone. Only the
            // in-band (OAuth) channel is ours to refresh: a Basic endpoint is
            // reached over the network, and the refresh would move it to
            // this host's USB-NIC link.
            if (refreshes > 0 && m_auth.authType == kAuthTypeOAuth) {
                std::uint64_t port = static_cast<std::uint64_t>(m_socket.port);
                RefreshUsbnicChannel(m_socket.host, port, m_socket.interfaceName);
                m_socket.port = static_cast<std::int64_t>(port);
                --refreshes;
            }
            // The GET takes no pause after its last transfer: the pause
            // before the next GET is taken here, where one follows.
            if (!read.PauseBeforeRetry(kBusyPauseMs)) break;
            continue;
        } else {
            REDFISH_LOG(" retryQuerytoRedfishService HTTP Status: %d, RetryCount=%d, retcode=%d",
                        static_cast<int>(status), counter, ret);
            break;
        }
        if (--counter < 0 || !read.PauseBeforeRetry(kBusyPauseMs)) break;
    }
    return static_cast<unsigned>(ret);
}

void WYRImplRedfishServiceInfo::sendQuerytoRedfishService() {
    if (m_socket.host.empty()) {
        REDFISH_LOG("IP Address Invalid");
        return;
    }
    HTTPResponse response;
    const unsigned ret = retryQuerytoRedfishService(kQueryRetries, response);
    m_readGaveUp = ret != 0;
    if (ret == 0) {
        const std::string body = response.BodyText();
        if (m_bmcType == BMC_TYPE_OLVEX && m_generation <= SYSTEM_GENERATION_LAST_BEFORE_K17) {
            ParseUpdateServiceResponse(body, m_uris);
        } else if (UsesZULParse(m_bmcType, m_generation)) {
            ParseUpdateServiceResponseZUL(body, m_bmcType, m_uris, MultipartPushUriAvailable);
        }
    }
    REDFISH_LOG("sendQuerytoRedfishService Ret code = %d", static_cast<int>(ret));
    response.Clear();
}

int WYRImplRedfishServiceInfo::RefreshUsbnicChannel(std::string& address, std::uint64_t& port,
                                                    std::string& interfaceName) {
    REDFISH_LOG("Refreshing the usbnic channel connection.");
    try {
        const std::shared_ptr<WYRUsbnicIPMIHelper> helper = Helper();
        if (!helper) return 0;
        std::unique_ptr<WYRImplUsbnicInterface> usbnic(new (std::nothrow)
                                                           WYRImplUsbnicInterface(helper));
        if (!usbnic) return 0;
        usbnic->ForceDisable();
        quon::platform::sleep_ms(kRefreshPauseMs);
        REDFISH_LOG("USBNIC Connection disabled");
        std::string newAddress;
        std::uint32_t newPort = 0;
        std::string newInterface;
        if (usbnic->ForceEnable(&newAddress, &newPort, &newInterface) == 0 && !newAddress.empty()) {
            REDFISH_LOG("USBNIC Connection enabled");
            address = newAddress;
            port = newPort;
        }
    } catch (const std::exception& e) {
        REDFISH_LOG("Refreshing the usbnic channel failed: %s", e.what());
    }
    return 0;
}
