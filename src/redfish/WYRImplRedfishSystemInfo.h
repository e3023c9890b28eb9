// Waiting until the controller's Redfish service says it is ready, and a few
// facts about the controller and the server read over Redfish. Every request
// goes to the controller named by the object's endpoint with its
// authentication; every GET uses the transport's retries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "redfish/IWYRRedfishSystemInfo.h"
#include "redfish/JobWaitStatusInfo.h"
#include "redfish/RedfishConnectionInfo.h"
#include "redfish/WYRUsbnicIPMIHelper.h"

class WYRImplRedfishZMAttribute : public IWYRRedfishZMAttributeInfo {
  public:
    WYRImplRedfishZMAttribute(std::string systemId, std::string zmStatus, std::string status)
        : m_systemId(std::move(systemId)),
          m_zmStatus(std::move(zmStatus)),
          m_status(std::move(status)) {}
    std::string GetSystemID() override { return m_systemId; }
    std::string GetZMStatus() override { return m_zmStatus; }
    std::string GetStatus() override { return m_status; }

  private:
    std::string m_systemId;
    std::string m_zmStatus;
    std::string m_status;
};

class WYRImplRedfishOlvexInfo : public IWYRRedfishOlvexInfo {
  public:
    explicit WYRImplRedfishOlvexInfo(std::string firmwareVersion)
        : m_firmwareVersion(std::move(firmwareVersion)) {}
    std::string GetFirmwareVersion() override { return m_firmwareVersion; }

  private:
    std::string m_firmwareVersion;
};

// Generation codes of the remote generation query (the IPMI scale).
inline constexpr int kRemoteGenerationUnknown = 0;
// The remote query named a generation (K13 to K18).
constexpr bool IsRemoteGenerationCode(int code) {
    return code > kRemoteGenerationUnknown && IsSystemGenerationCode(code);
}

class WYRImplRedfishSystemInfo : public IWYRRedfishSystemInfo {
  public:
    // Copies the endpoint, the authentication and the wait settings pointer
    // (not owned, may be null).
    explicit WYRImplRedfishSystemInfo(const RedfishConnectionInfo& connection);
    ~WYRImplRedfishSystemInfo() override = default;

    RedfishLibStatus GetSystemID(IWYRRedfishZMAttributeInfo** info) override;
    RedfishLibStatus QueryZMStatus(IWYRRedfishZMAttributeInfo** info) override;
    RedfishLibStatus QueryRemoteServicesStatus(IWYRRedfishZMAttributeInfo** info) override;
    RedfishLibStatus GetOlvexFirmwareVersion(IWYRRedfishOlvexInfo** info) override;

    // POST to the ZM service's status action; hands out ZMStatus and Status.
    RedfishLibStatus sendQuerytoRedfishZMService(IWYRRedfishZMAttributeInfo** info);
    // The waits: 0 when ready (or the wait is switched off), else a failure
    // code. Every pause goes through the platform's sleeper.
    RedfishLibStatus waitTillOlvexReady();
    RedfishLibStatus waitTillZMReady();
    RedfishLibStatus waitTillZULReady();
    // 0 when the OpenBMC-based controller says it is ready.
    RedfishLibStatus QueryBMCReady();
    // The server generation read over Redfish (0 when not recognised), or
    // 0xE000 for an empty host.
    int QuerytoRedfishServiceSystemGeneration();
    // Sets the remote generation from an answer body and returns it.
    int parseServiceQueryResponseForRemoteSystemGeneration(const std::string* body);

    int RemoteGeneration() const { return m_remoteGeneration; }

  private:
    // The common steps of a GET query: 0 with the parsed body handed to
    // `read`, or the transport's, the status's or 0xE006's code.
    template <typename Read>
    RedfishLibStatus GetJson(const std::string& uri, Read&& read);
    // One readiness loop over a query that hands out a ZM answer.
    RedfishLibStatus WaitForZMAnswer(bool remoteServices);
    // The same, unless the wait settings are missing or switch the check off.
    RedfishLibStatus WaitForZMAnswerIfChecked(bool remoteServices);

    SocketInfo m_socket;
    AuthInfo m_auth;
    int m_remoteGeneration = kRemoteGenerationUnknown;
    JobWaitStatusInfo* m_waitInfo = nullptr;
};

// The answer parsers, for bodies the caller already holds: a new answer object
// (null when the body is not JSON), or a code.
IWYRRedfishZMAttributeInfo* ParseSystemIDResponse(const std::string& body);
IWYRRedfishZMAttributeInfo* ParseZMServiceResponse(const std::string& body);
IWYRRedfishOlvexInfo* ParseOlvexFirmwareVersionResponse(const std::string& body);
// 0 ready, 0xE000 not ready or no "Oem"/"Quon", 0xE006 not JSON.
RedfishLibStatus ParseBMCReadyResponse(const std::string& body);
// The generation code of a "SystemGeneration" text: the first of "K13" to
// "K18" it holds, in that order; 0 for none.
int GenerationFromText(const std::string& text);
// What an answer of the generation query says about the generation: nullopt
// when it says nothing (not JSON; "SystemGeneration" absent, null or an empty
// text), else GenerationFromText of a text of printable ASCII, and 0 for any
// other value (an object, a number, a text with a control character, or an
// answer that carries an encoded NUL, at which the parser cuts its texts).
std::optional<int> GenerationFromAnswer(const std::string& body);
// True when a string of the JSON text carries the escape "\u0000".
bool HoldsEncodedNul(std::string_view json);
