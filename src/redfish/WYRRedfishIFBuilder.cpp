#include "redfish/WYRRedfishIFBuilder.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <new>

#include "base/CDebugLogger.h"
#include "redfish/WYRCurlCommon.h"
#include "redfish/WYRImplRedfishBasicAuthMethod.h"
#include "redfish/WYRImplRedfishOAuthMethod.h"
#include "redfish/WYRImplRedfishServiceInfo.h"
#include "redfish/WYRImplRedfishSoftwareInventory.h"
#include "redfish/WYRImplRedfishSoftwareUpdate.h"
#include "redfish/WYRImplRedfishSystemAction.h"
#include "redfish/WYRImplRedfishSystemInfo.h"
#include "redfish/WYRImplUsbnicInterface.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/host_probes.h"
#include "redfish/redfish_log.h"

namespace API_WYR_REDFISH {
namespace {

// The library's only process-wide state. Taken before the IPMI helper's
// creation mutex and before the transfer mutex.
std::mutex g_libraryMutex;
bool g_initialized = false;

// The controller answers the token-length request with this completion code
// when it offers no token.
constexpr int kNoTokenCompletionCode = 0xC1;

}  // namespace

RedfishLibStatus Initialize(const std::string& debugLogFile) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    if (g_initialized) return redfish_status::kGeneralFailure;
    if (CDebugLogger* logger = CDebugLogger::GetInstance()) logger->Open(debugLogFile);
    const RedfishLibStatus result = WYRCurlCommon::LoadCurlLibrary();
    if (result == redfish_status::kSuccess) g_initialized = true;
    return result;
}

RedfishLibStatus Finalize() {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    DestroyUsbnicIPMIHelper();
    g_initialized = false;
    return redfish_status::kSuccess;
}

RedfishLibStatus CreateUsbnicInterface(IWYRUsbnicInterface** usbnic) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    RedfishLibStatus code = redfish_status::kSuccess;
    std::shared_ptr<WYRUsbnicIPMIHelper> helper;
    if (!g_initialized) {
        code = redfish_status::kNotInitialized;
    } else if (usbnic == nullptr) {
        code = redfish_status::kInvalidArgument;
    } else if (!(helper = WYRUsbnicIPMIHelper::Instance())) {
        code = redfish_status::kIpmiHelperFailed;
    } else if (auto* created = new (std::nothrow) WYRImplUsbnicInterface(helper)) {
        *usbnic = created;
    } else {
        code = redfish_status::kOutOfMemory;
    }
    REDFISH_LOG("CreateUsbnicInterface Ret Code = %d", code);
    return code;
}

RedfishLibStatus CreateRedfishOAuthAuthIF(IWYRRedfishOAuthMethod** oauth) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    RedfishLibStatus code = redfish_status::kSuccess;
    std::shared_ptr<WYRUsbnicIPMIHelper> helper;
    std::uint16_t tokenLength = 0;
    if (!g_initialized) {
        code = redfish_status::kNotInitialized;
    } else if (oauth == nullptr) {
        code = redfish_status::kInvalidArgument;
    } else if (!(helper = WYRUsbnicIPMIHelper::Instance())) {
        code = redfish_status::kIpmiHelperFailed;
    } else if (!IsESXiHost() &&
               helper->GetOAuthTokenLength(tokenLength) == kNoTokenCompletionCode) {
        code = redfish_status::kNoOAuthToken;
    } else if (auto* created = new (std::nothrow) WYRImplRedfishOAuthMethod(helper)) {
        *oauth = created;
    } else {
        code = redfish_status::kOutOfMemory;
    }
    REDFISH_LOG("CreateRedfishOAuthAuthIF Ret Code = %d", code);
    return code;
}

RedfishLibStatus CreateRedfishBasicAuthIF(const std::string& userName, const std::string& password,
                                          IWYRRedfishBasicAuthMethod** basic) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    RedfishLibStatus code = redfish_status::kSuccess;
    if (!g_initialized) {
        code = redfish_status::kNotInitialized;
    } else if (basic == nullptr) {
        code = redfish_status::kInvalidArgument;
    } else if (auto* created =
                   new (std::nothrow) WYRImplRedfishBasicAuthMethod(userName, password)) {
        *basic = created;
    } else {
        code = redfish_status::kOutOfMemory;
    }
    REDFISH_LOG("CreateRedfishBasicAuthIF Ret Code = %d", code);
    return code;
}

int GetHostSystemGeneration() {
    if (!CreateUsbnicIPMIHelper()) return redfish_status::kIpmiHelperFailed;
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    const std::shared_ptr<WYRUsbnicIPMIHelper> helper = WYRUsbnicIPMIHelper::Current();
    if (!helper) return -1;
    const int generation = helper->GetSystemGeneration();
    REDFISH_LOG("Get Host SystemGeneration Ret Code = %d", generation);
    return generation;
}

bool ValidateHostAddress(RedfishConnectionInfo& connection) {
    SocketInfo& socket = connection.socket;
    if (socket.host.empty()) return false;
    // The controller is reached by address only: no name is looked up.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* answers = nullptr;
    if (getaddrinfo(socket.host.c_str(), nullptr, &hints, &answers) != 0 || answers == nullptr)
        return false;
    const int family = answers->ai_family;
    freeaddrinfo(answers);
    if (family != AF_INET && family != AF_INET6) return false;
    socket.family = family;
    return connection.auth.authObject != nullptr;
}

}  // namespace API_WYR_REDFISH

namespace API_WYR_REDFISH {

RedfishLibStatus CreateRedfishSystemInfoIF(const RedfishConnectionInfo& connection,
                                           IWYRRedfishSystemInfo** systemInfo) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    RedfishLibStatus code = redfish_status::kSuccess;
    RedfishConnectionInfo copy = connection;
    if (!g_initialized) {
        code = redfish_status::kNotInitialized;
    } else if (systemInfo == nullptr || !ValidateHostAddress(copy)) {
        code = redfish_status::kInvalidArgument;
    } else if (auto* created = new (std::nothrow) WYRImplRedfishSystemInfo(copy)) {
        *systemInfo = created;
    } else {
        *systemInfo = nullptr;
        code = redfish_status::kOutOfMemory;
    }
    REDFISH_LOG("CreateRedfishSystemInfoIF Ret Code = %d", code);
    return code;
}

IWYRRedfishServiceInfo* createRedfishServiceInfoIF(const RedfishConnectionInfo& connection) {
    auto* created =
        new (std::nothrow) WYRImplRedfishServiceInfo("/redfish/v1/UpdateService", connection);
    if (created == nullptr) REDFISH_LOG("createRedfishServiceInfoIF Failed");
    return created;
}

namespace {

// The URIs an update-service object reports, read while the caller holds the
// library mutex; the object is gone before they are used.
struct ServiceURIs {
    bool allocated = false;
    std::string inventory;
    std::string install;
    std::string upload;
    std::string rollback;
};

ServiceURIs ReadServiceURIs(const RedfishConnectionInfo& connection, bool all) {
    ServiceURIs uris;
    std::unique_ptr<IWYRRedfishServiceInfo> info(createRedfishServiceInfoIF(connection));
    if (!info) return uris;
    uris.allocated = true;
    uris.inventory = info->GetInventoryURI();
    if (all) {
        uris.install = info->GetInstallURI();
        uris.upload = info->GetUploadURI();
        uris.rollback = info->GetRollbackURI();
    }
    return uris;
}

}  // namespace

RedfishLibStatus CreateRedfishInventoryIF(const RedfishConnectionInfo& connection,
                                          IWYRRedfishSoftwareInventory** inventory) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    RedfishLibStatus code = redfish_status::kSuccess;
    RedfishConnectionInfo copy = connection;
    ServiceURIs uris;
    if (!g_initialized) {
        code = redfish_status::kNotInitialized;
    } else if (inventory == nullptr || !ValidateHostAddress(copy)) {
        code = redfish_status::kInvalidArgument;
    } else if (!(uris = ReadServiceURIs(copy, false)).allocated) {
        code = redfish_status::kOutOfMemory;
    } else if (uris.inventory.empty()) {
        code = redfish_status::kServiceUriMissing;
    } else if (auto* created =
                   new (std::nothrow) WYRImplRedfishSoftwareInventory(copy, uris.inventory)) {
        *inventory = created;
    } else {
        code = redfish_status::kOutOfMemory;
    }
    REDFISH_LOG("CreateRedfishInventoryIF Ret Code = %d", code);
    return code;
}

RedfishLibStatus localCreateRedfishUpdateIF(const RedfishConnectionInfo& connection,
                                            IWYRRedfishSoftwareUpdate** update) {
    REDFISH_LOG("localCreateRedfishUpdateIF start");
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    RedfishLibStatus code = redfish_status::kSuccess;
    RedfishConnectionInfo copy = connection;
    ServiceURIs uris;
    if (!g_initialized) {
        code = redfish_status::kNotInitialized;
    } else if (update == nullptr || !ValidateHostAddress(copy)) {
        code = redfish_status::kInvalidArgument;
    } else if (!(uris = ReadServiceURIs(copy, true)).allocated) {
        code = redfish_status::kOutOfMemory;
    } else if (uris.inventory.empty() || uris.install.empty() || uris.upload.empty()) {
        code = redfish_status::kServiceUriMissing;
    } else if (auto* created = new (std::nothrow) WYRImplRedfishSoftwareUpdate(
                   copy, uris.inventory, uris.install, uris.upload, uris.rollback)) {
        created->PrintRollbackInfo();
        REDFISH_LOG(
            "localCreateRedfishUpdateIF  \n inventoryURL= %s \n installURL=%s \n uploadURL=%s",
            uris.inventory.c_str(), uris.install.c_str(), uris.upload.c_str());
        if (!uris.rollback.empty())
            REDFISH_LOG("localCreateRedfishUpdateIF  \n RollbackURL= %s \n ",
                        uris.rollback.c_str());
        *update = created;
    } else {
        code = redfish_status::kOutOfMemory;
    }
    REDFISH_LOG("CreateRedfishUpdateIF Ret Code = %d", code);
    return code;
}

RedfishLibStatus CreateRedfishSystemActionIF(const RedfishConnectionInfo& connection,
                                             IWYRRedfishSystemAction** action) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    RedfishConnectionInfo copy = connection;
    if (!g_initialized) return redfish_status::kNotInitialized;
    if (action == nullptr || !ValidateHostAddress(copy)) return redfish_status::kInvalidArgument;
    auto* created = new (std::nothrow) WYRImplRedfishSystemAction(copy);
    if (created == nullptr) return redfish_status::kOutOfMemory;
    *action = created;
    return redfish_status::kSuccess;
}

}  // namespace API_WYR_REDFISH
