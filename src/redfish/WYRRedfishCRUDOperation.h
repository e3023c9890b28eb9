// One Redfish request against the management controller from a cold start:
// start the library, switch the USB-NIC on, create the token object, wait
// until the controller's Redfish service is ready, run the request, then
// switch the USB-NIC off again (when this call switched it on) and stop the
// library. One object serves one caller on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "redfish/IWYRRedfishAuthMethod.h"
#include "redfish/IWYRUsbnicInterface.h"
#include "redfish/JobWaitStatusInfo.h"
#include "redfish/RedfishConnectionInfo.h"
#include "redfish/WYRImplRedfishCRUDInterface.h"

// Operation numbers of ExecuteRedfishCall.
inline constexpr int kRedfishOperationGet = 1;
inline constexpr int kRedfishOperationPost = 2;
inline constexpr int kRedfishOperationFileUpload = 3;
inline constexpr int kRedfishOperationFileUploadWithPostData = 4;

// Results of InitializeRedfishInterface and of the USB-NIC steps besides codes.
inline constexpr int kRedfishSetupFailed = -1;
inline constexpr int kRedfishNotReady = -2;
inline constexpr int kRedfishNoObject = -4;

class WYRRedfishCRUDOperation {
  public:
    // Asks the controller kind over IPMI and creates the four request objects.
    WYRRedfishCRUDOperation();
    ~WYRRedfishCRUDOperation();
    WYRRedfishCRUDOperation(const WYRRedfishCRUDOperation&) = delete;
    WYRRedfishCRUDOperation& operator=(const WYRRedfishCRUDOperation&) = delete;

    // The HTTP status of the answer (-1 when none arrived or the controller
    // was not ready), or the previous result (0 for a new object) when the
    // set-up failed or the operation number is unknown. The body of an answer
    // replaces `response`.
    int ExecuteRedfishCall(int operation, const std::string& uri, std::string& response,
                           const std::string& requestData, const std::string& filePath);

    // 0 ready, -1 set-up failed, -2 controller not ready.
    int InitializeRedfishInterface();
    void FinalizeRedfishInterface();

    void SetBMCType(std::uint32_t& type);
    std::uint32_t GetBMCType() const { return m_BMCType; }

    void AddSocketInfo(SocketInfo& socket, const std::string& host, int port,
                       const std::string& interfaceName);
    void AddAuthInfo(IWYRRedfishOAuthMethod* oauth, RedfishConnectionInfo& connection);

    int USBNicInterfaceEnable(IWYRUsbnicInterface* usbnic, std::string& address,
                              std::uint32_t& port, std::string& interfaceName);
    int USBNicInterfaceDisable(IWYRUsbnicInterface* usbnic);

    // Whether the last call's controller answered as ready: with a result of
    // -1 it tells a controller that never became ready from a request whose
    // transfer failed.
    bool ControllerWasReady() const { return m_controllerReady; }

    std::string GetResponse() const { return m_response; }
    std::string GetResponseHeader() const { return m_responseHeader; }
    int GetStatusCode() const { return m_statusCode; }

  private:
    std::map<int, std::unique_ptr<IWYRRedfishCRUDInterface>> m_operationMap;
    int m_UsbnicEnableStatus = kRedfishNoObject;
    int m_initStatus = kRedfishNoObject;
    int m_OAuthStatus = kRedfishNoObject;
    std::string m_debugLogName;
    std::unique_ptr<IWYRRedfishOAuthMethod> m_OAuthIF;
    std::unique_ptr<IWYRUsbnicInterface> m_UsbnicIF;
    RedfishConnectionInfo m_connectionInfo;
    // The wait settings of the current call; m_connectionInfo points at them.
    std::unique_ptr<JobWaitStatusInfo> m_waitSettings;
    std::uint32_t m_BMCType = 0;
    std::string m_response;
    std::string m_responseHeader;
    int m_statusCode = 0;
    bool m_controllerReady = false;
};
