/*
 * Sets up and tears down one Redfish call against the management controller. The constructor
 * learns the controller kind over IPMI and fills the operation map keyed by operation number.
 * InitializeRedfishInterface then runs in order: start the library, create and enable the USB-NIC
 * object, create the token object, fill the connection with the USB-NIC's address, port and
 * interface name, and wait for the controller kind found at construction. FinalizeRedfishInterface
 * undoes this. It relies on m_initStatus and m_UsbnicEnableStatus to know which steps took place.
 */
#include "redfish/WYRRedfishCRUDOperation.h"

#include <arpa/inet.h>

#include <exception>
#include <new>

#include "redfish/JobWaitStatusInfo.h"
#include "redfish/WYRImplRedfishSystemInfo.h"
#include "redfish/WYRRedfishIFBuilder.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/redfish_log.h"

namespace {

// inet_pton gives 1 only for valid IPv6 text. IPv4 text or an empty string gives 0, so those are
// never bracketed.
bool IsIPv6Address(const std::string& address) {
    in6_addr parsed{};
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

WYRRedfishCRUDOperation::WYRRedfishCRUDOperation() {
    // m_BMCType is still 0 here. It keeps that value when the IPMI helper cannot be created or the
    // kind request fails, and then InitializeRedfishInterface waits for neither controller kind.
    SetBMCType(m_BMCType);
    m_operationMap.emplace(kRedfishOperationGet, std::make_unique<WYRRedfishGETURI>());
    m_operationMap.emplace(kRedfishOperationPost, std::make_unique<WYRRedfishPOSTURI>());
    m_operationMap.emplace(kRedfishOperationFileUpload, std::make_unique<WYRRedfishFileUpload>());
    m_operationMap.emplace(kRedfishOperationFileUploadWithPostData,
                           std::make_unique<WYRRedfishFileUploadForPostData>());
}

WYRRedfishCRUDOperation::~WYRRedfishCRUDOperation() { m_operationMap.clear(); }

void WYRRedfishCRUDOperation::SetBMCType(std::uint32_t& type) {
    if (!CreateUsbnicIPMIHelper()) return;
    const std::shared_ptr<WYRUsbnicIPMIHelper> helper = GetUsbnicIPMIHelper();
    // The request writes into a copy, so `type` changes only when the request returned 0.
    std::uint32_t connected = type;
    if (!helper || helper->GetConnectedBMC(connected) != 0) {
        REDFISH_LOG("SetBMCType::Failed to Get Connected BMC");
        return;
    }
    type = connected;
}

void WYRRedfishCRUDOperation::AddSocketInfo(SocketInfo& socket, const std::string& host, int port,
                                            const std::string& interfaceName) {
    REDFISH_LOG("WYRRedfishCRUDOperation::AddSocketInfo start");
    // The family stays as it is: an IPv6 host already comes in brackets.
    socket.host = host;
    socket.interfaceName = interfaceName;
    socket.port = port;
    REDFISH_LOG("WYRRedfishCRUDOperation::AddSocketInfo end");
}

void WYRRedfishCRUDOperation::AddAuthInfo(IWYRRedfishOAuthMethod* oauth,
                                          RedfishConnectionInfo& connection) {
    REDFISH_LOG("WYRRedfishCRUDOperation::AddAuthInfo start");
    connection.auth.authType = kAuthTypeOAuth;
    connection.auth.authObject = oauth;
    REDFISH_LOG("WYRRedfishCRUDOperation::AddAuthInfo End");
}

int WYRRedfishCRUDOperation::USBNicInterfaceEnable(IWYRUsbnicInterface* usbnic,
                                                   std::string& address, std::uint32_t& port,
                                                   std::string& interfaceName) {
    REDFISH_LOG("WYRRedfishCRUDOperation::USBNicInterfaceEnable start");
    // kRedfishNoObject (-4) is the result both for a null object and for an exception thrown by
    // Enable.
    int result = kRedfishNoObject;
    if (usbnic != nullptr) {
        try {
            result = usbnic->Enable(&address, &port, &interfaceName);
            // This runs whatever Enable returned. An empty or IPv4 address stays as it is. An IPv6
            // address becomes "[...]", the form AddSocketInfo later stores as the host.
            if (IsIPv6Address(address)) address = "[" + address + "]";
            REDFISH_LOG("WYRRedfishCRUDOperation::USBNicInterfaceEnable :: %s", address.c_str());
        } catch (...) {
            result = kRedfishNoObject;
            REDFISH_LOG(
                "WYRRedfishCRUDOperation::USBNicInterfaceEnable Unexpected Exception caught");
        }
        REDFISH_LOG("USB NIC enable:return:%d", result);
    }
    REDFISH_LOG("WYRRedfishCRUDOperation::USBNicInterfaceEnable  End");
    return result;
}

int WYRRedfishCRUDOperation::USBNicInterfaceDisable(IWYRUsbnicInterface* usbnic) {
    REDFISH_LOG("WYRRedfishCRUDOperation::USBNicInterfaceDisable start");
    int result = kRedfishNoObject;
    if (usbnic != nullptr) {
        try {
            result = usbnic->Disable();
        } catch (...) {
            result = kRedfishNoObject;
            REDFISH_LOG(
                "WYRRedfishCRUDOperation::USBNicInterfaceDisable Unexpected Exception caught");
        }
        REDFISH_LOG("USB NIC disable:return:%d", result);
    }
    REDFISH_LOG("WYRRedfishCRUDOperation::USBNicInterfaceDisable End");
    return result;
}

int WYRRedfishCRUDOperation::InitializeRedfishInterface() {
    // Cleared first so ControllerWasReady describes only this call, even when set-up stops early.
    m_controllerReady = false;
    m_debugLogName = "debug_status.log";
    try {
        // If Initialize throws, m_initStatus keeps its previous value. For a new object that is
        // -4, so the call ends below with -1.
        m_initStatus = API_WYR_REDFISH::Initialize(m_debugLogName);
        REDFISH_LOG("%s", std::string(91, '-').c_str());
        REDFISH_LOG("RedfishLib Initiaze  error code %d\n", m_initStatus);
    } catch (...) {
        REDFISH_LOG(
            "WYRRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught "
            "while calling API_WYR_REDFISH::Initialize");
    }
    if (m_initStatus != 0) return kRedfishSetupFailed;
    REDFISH_LOG("RedfishLib Intialize successful");

    try {
        IWYRUsbnicInterface* usbnic = nullptr;
        API_WYR_REDFISH::CreateUsbnicInterface(&usbnic);
        // When creation fails, `usbnic` stays null and the check below returns -1.
        m_UsbnicIF.reset(usbnic);
    } catch (...) {
        REDFISH_LOG(
            "WYRRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught "
            "while calling API_WYR_REDFISH::CreateUsbnicInterface");
    }
    if (!m_UsbnicIF) return kRedfishSetupFailed;

    std::string address;
    std::uint32_t port = 0;
    std::string interfaceName;
    // FinalizeRedfishInterface reads this result to decide whether Disable is called.
    m_UsbnicEnableStatus = USBNicInterfaceEnable(m_UsbnicIF.get(), address, port, interfaceName);
    REDFISH_LOG("Nic Address: %s", address.c_str());
    if (m_UsbnicEnableStatus != 0) return kRedfishSetupFailed;

    try {
        IWYRRedfishOAuthMethod* oauth = nullptr;
        m_OAuthStatus = API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&oauth);
        m_OAuthIF.reset(oauth);
    } catch (...) {
        REDFISH_LOG(
            "WYRRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught "
            "while calling API_WYR_REDFISH::CreateRedfishOAuthAuthIF");
    }
    // Without a token (not offered, or no IPMI helper) the request still goes
    // out, only without an "Authorization" header.
    if (m_OAuthStatus == redfish_status::kOutOfMemory) return kRedfishSetupFailed;
    // Any status other than out-of-memory carries on, including no-token and not-initialised.
    REDFISH_LOG("CreateRedfishOAuth succeeded");

    // Under nothrow, an allocation failure leaves m_waitSettings empty and the connection's
    // jobWaitStatus null.
    m_waitSettings.reset(new (std::nothrow) JobWaitStatusInfo(kCallWaitSettings));
    m_connectionInfo.jobWaitStatus = m_waitSettings.get();
    AddSocketInfo(m_connectionInfo.socket, address, static_cast<int>(port), interfaceName);
    AddAuthInfo(m_OAuthIF.get(), m_connectionInfo);

    WYRImplRedfishSystemInfo systemInfo(m_connectionInfo);
    RedfishLibStatus wait = redfish_status::kSuccess;
    // With kind 0 (unknown) neither wait runs, `wait` stays kSuccess, and the controller counts as
    // ready.
    if (m_BMCType == BMC_TYPE_OLVEX) {
        REDFISH_LOG("waitTillOlvexReadyToPerformJob");
        wait = systemInfo.waitTillOlvexReady();
    } else if (m_BMCType == BMC_TYPE_OPENBMC) {
        REDFISH_LOG("waitTillZULReadyToPerformJob");
        wait = systemInfo.waitTillZULReady();
    }
    // A wait that gave up, with whatever code, is no ready controller.
    m_controllerReady = wait == redfish_status::kSuccess;
    return m_controllerReady ? 0 : kRedfishNotReady;
}

void WYRRedfishCRUDOperation::FinalizeRedfishInterface() {
    REDFISH_LOG("WYRRedfishCRUDOperation::FinalizeRedfishInterface()");
    // When the library never started, nothing here was created, so even the library's Finalize is
    // skipped.
    if (m_initStatus != 0) return;
    REDFISH_LOG("WYRRedfishCRUDOperation::m_initStatus");
    if (m_UsbnicIF) {
        REDFISH_LOG("WYRRedfishCRUDOperation::m_UsbnicIF");
        if (m_UsbnicEnableStatus == 0) {
            // The token object is freed before the USB-NIC is switched off.
            m_OAuthIF.reset();
            REDFISH_LOG("WYRRedfishCRUDOperation::USBNicInterfaceDisable");
            // Disable is called only after an enable that returned 0. A failed enable leaves the
            // USB-NIC to the object's own handling.
            USBNicInterfaceDisable(m_UsbnicIF.get());
        }
        // Per the USB-NIC object's declaration, its destructor leaves the USB-NIC in whatever
        // state it is in.
        m_UsbnicIF.reset();
    }
    // Nothing of this call outlives it: the token object and the wait settings
    // go, and the connection no longer points at them.
    m_OAuthIF.reset();
    m_connectionInfo.auth.authObject = nullptr;
    m_connectionInfo.jobWaitStatus = nullptr;
    m_waitSettings.reset();
    try {
        // Called last, after the objects that use the process-wide IPMI helper are gone. The
        // helper is dropped here.
        API_WYR_REDFISH::Finalize();
    } catch (...) {
        REDFISH_LOG(
            "WYRRedfishCRUDOperation::FinalizeRedfishInterface() Unexpected Exception caught "
            "during API_WYR_REDFISH::Finalize");
    }
}
