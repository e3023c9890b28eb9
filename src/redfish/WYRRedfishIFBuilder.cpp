#include "redfish/WYRRedfishIFBuilder.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>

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
#include "redfish/controller_paths.h"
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

// The first steps of every factory over a connection, on the factory's copy:
// 0, 0xE00A (not initialised) or 0xE00B (no out pointer, or the host or auth
// object does not validate). The caller holds the library mutex.
RedfishLibStatus CheckFactoryInput(bool outGiven, RedfishConnectionInfo& copy) {
    if (!g_initialized) return redfish_status::kNotInitialized;
    if (!outGiven || !ValidateHostAddress(copy)) return redfish_status::kInvalidArgument;
    return redfish_status::kSuccess;
}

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
    } else if (const char* reason = UnsendableCredentials(userName, password)) {
        // What went on the wire would be the text before the NUL byte, which
        // the trace's masking does not know, or a user name the service cuts
        // at its colon.
        REDFISH_LOG("CreateRedfishBasicAuthIF: the %s and cannot be sent as given", reason);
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
    RedfishConnectionInfo copy = connection;
    RedfishLibStatus code = CheckFactoryInput(systemInfo != nullptr, copy);
    if (code == redfish_status::kSuccess) {
        if (auto* created = new (std::nothrow) WYRImplRedfishSystemInfo(copy)) {
            *systemInfo = created;
        } else {
            *systemInfo = nullptr;
            code = redfish_status::kOutOfMemory;
        }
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
    std::string inventory;
    std::string install;
    std::string upload;
    std::string rollback;
};

// A URI the update service named, as the path of the controller's Redfish
// tree that requests for it go to; false (logged) when it is not one. An
// empty URI stays empty.
bool CheckServiceURI(std::string& uri, const SocketInfo& endpoint, const char* what) {
    if (uri.empty()) return true;
    const std::optional<std::string> path = ControllerPath(uri, endpoint);
    if (!path) {
        // The reference itself is not traced: it may hold anything.
        REDFISH_LOG("The update service's %s URI is refused: not the controller's path", what);
        return false;
    }
    uri = *path;
    return true;
}

// 0, 0xE004 when there is no service object, 0xE006 when a URI the service
// named is not a path of the controller's Redfish tree, or 0xE005 when the
// inventory URI (and with `forUpdate` the install or upload URI) is missing.
RedfishLibStatus ReadServiceURIs(const RedfishConnectionInfo& connection, bool forUpdate,
                                 ServiceURIs& uris) {
    std::unique_ptr<IWYRRedfishServiceInfo> info(createRedfishServiceInfoIF(connection));
    if (!info) return redfish_status::kOutOfMemory;
    uris.inventory = info->GetInventoryURI();
    if (forUpdate) {
        uris.install = info->GetInstallURI();
        uris.upload = info->GetUploadURI();
        uris.rollback = info->GetRollbackURI();
    }
    // No object is built on a target that could send a request, or its
    // credentials, anywhere but the controller's Redfish tree.
    const SocketInfo& endpoint = connection.socket;
    if (!CheckServiceURI(uris.inventory, endpoint, "inventory") ||
        !CheckServiceURI(uris.install, endpoint, "install") ||
        !CheckServiceURI(uris.upload, endpoint, "upload") ||
        !CheckServiceURI(uris.rollback, endpoint, "rollback"))
        return redfish_status::kBadJsonResponse;
    if (forUpdate && (uris.install.empty() || uris.upload.empty()))
        return redfish_status::kServiceUriMissing;
    return uris.inventory.empty() ? redfish_status::kServiceUriMissing : redfish_status::kSuccess;
}

}  // namespace

RedfishLibStatus CreateRedfishInventoryIF(const RedfishConnectionInfo& connection,
                                          IWYRRedfishSoftwareInventory** inventory) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    RedfishConnectionInfo copy = connection;
    ServiceURIs uris;
    RedfishLibStatus code = CheckFactoryInput(inventory != nullptr, copy);
    if (code == redfish_status::kSuccess) code = ReadServiceURIs(copy, false, uris);
    if (code == redfish_status::kSuccess) {
        if (auto* created =
                new (std::nothrow) WYRImplRedfishSoftwareInventory(copy, uris.inventory)) {
            *inventory = created;
        } else {
            code = redfish_status::kOutOfMemory;
        }
    }
    REDFISH_LOG("CreateRedfishInventoryIF Ret Code = %d", code);
    return code;
}

RedfishLibStatus localCreateRedfishUpdateIF(const RedfishConnectionInfo& connection,
                                            IWYRRedfishSoftwareUpdate** update) {
    REDFISH_LOG("localCreateRedfishUpdateIF start");
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    RedfishConnectionInfo copy = connection;
    ServiceURIs uris;
    RedfishLibStatus code = CheckFactoryInput(update != nullptr, copy);
    if (code == redfish_status::kSuccess) code = ReadServiceURIs(copy, true, uris);
    if (code == redfish_status::kSuccess) {
        if (auto* created = new (std::nothrow) WYRImplRedfishSoftwareUpdate(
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
    }
    REDFISH_LOG("CreateRedfishUpdateIF Ret Code = %d", code);
    return code;
}

RedfishLibStatus CreateRedfishSystemActionIF(const RedfishConnectionInfo& connection,
                                             IWYRRedfishSystemAction** action) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    RedfishConnectionInfo copy = connection;
    RedfishLibStatus code = CheckFactoryInput(action != nullptr, copy);
    if (code != redfish_status::kSuccess) return code;
    auto* created = new (std::nothrow) WYRImplRedfishSystemAction(copy);
    if (created == nullptr) return redfish_status::kOutOfMemory;
    *action = created;
    return redfish_status::kSuccess;
}

}  // namespace API_WYR_REDFISH
