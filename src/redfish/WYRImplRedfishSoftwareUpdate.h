// The firmware update client. One object per connection; the flows live in
// files of their own:
//   WYRImplRedfishSoftwareUpdate.cpp  kind and generation, waits, lock-down,
//                                     inventory GET, locations, USB-NIC re-enable
//   software_update_olvex.cpp         form upload and install (Olvex before K17)
//   software_update_push.cpp          multipart push (OpenBMC-based, Olvex K17+)
//   software_update_polling.cpp       job and task polling and their state tables
//   software_update_rollback.cpp      rollback
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "redfish/IWYRRedfishSoftwareUpdate.h"
#include "redfish/JobWaitStatusInfo.h"
#include "redfish/RedfishConnectionInfo.h"

class WYRRedfishUpdateJobMessage : public IWYRRedfishUpdateJobMessage {
  public:
    WYRRedfishUpdateJobMessage() = default;
    WYRRedfishUpdateJobMessage(std::string message, std::string messageId)
        : m_message(std::move(message)), m_messageId(std::move(messageId)) {}

    std::string GetMessage() override { return m_message; }
    std::string GetMessageId() override { return m_messageId; }

    void Set(std::string message, std::string messageId) {
        m_message = std::move(message);
        m_messageId = std::move(messageId);
    }
    void Clear() { Set({}, {}); }

  private:
    std::string m_message;
    std::string m_messageId;
};

// The outcome of the latest job, task or rollback poll of the process. Every
// update and rollback clears it first, so a caller never gets an earlier
// job's texts.
extern WYRRedfishUpdateJobMessage LastJobMessage;
// The push apply time, "OnReset"; nothing changes it.
extern const std::string ApplyTimeOption;
// Cycles, over the whole process, in which a "scheduled" job still counted as
// running (at most kScheduledJobGrace).
extern int ScheduledJobCount;
inline constexpr int kScheduledJobGrace = 3;
// The waits of a controller's reset, counted in pauses:
// WaitForControllerAvailable's probes, 20 s before each; the 40 s the
// controller is then given and the IPMI probes of the Olvex job poll.
inline constexpr int kAvailabilityProbes = 18;
inline constexpr std::uint64_t kAvailabilityPauseSeconds = 20;
inline constexpr std::uint64_t kResetSettleSeconds = 40;
inline constexpr int kIpmiProbes = 18;
inline constexpr std::uint64_t kIpmiProbePauseSeconds = 20;

class WYRImplRedfishSoftwareUpdate : public IWYRRedfishSoftwareUpdate {
  public:
    WYRImplRedfishSoftwareUpdate(const RedfishConnectionInfo& connection,
                                 const std::string& inventoryUri, const std::string& installUri,
                                 const std::string& uploadUri, const std::string& rollbackUri);
    ~WYRImplRedfishSoftwareUpdate() override = default;

    // The interface.
    RedfishLibStatus InstallPackage(const char* path) override;
    RedfishLibStatus UpdatePackage(const char* path,
                                   IWYRRedfishUpdateJobMessage** message) override;
    RedfishLibStatus WaitForControllerAvailable(bool useIpmi) override;
    RedfishLibStatus GetLockDownStatus(bool useIpmi, std::uint8_t* locked) override;
    RedfishLibStatus PopulateRollback(const char* path,
                                      IWYRRedfishUpdateJobMessage** message) override;
    int GetSystemGeneration(bool useIpmi) override;
    void PrintRollbackInfo() override;

    // Shared by the flows.
    // At most 11 GETs of the inventory URI (401 and 500-504 sleep 10 s and
    // try again); the last GET's code.
    RedfishLibStatus getInventory(HTTPResponse& response);
    // The headers of the inventory GET.
    RedfishLibStatus getInventoryHeader(std::map<std::string, std::string>& headers);
    // The "Location" header of an answer (name in any case); empty when absent.
    std::string GetLocationHeader(const HTTPResponse& response);
    // The answer's location as a path to request: nullopt when the location
    // is one the controller may not send us to (controller_paths.h), an
    // empty text when there is none.
    std::optional<std::string> GetLocationPath(const HTTPResponse& response);
    // Fills the controller kind and generation: over IPMI for OAuth, over
    // Redfish for Basic.
    RedfishLibStatus QueryControllerKindAndGeneration();
    RedfishLibStatus WaitForOlvexReadiness();
    RedfishLibStatus WaitForZULReadiness();
    RedfishLibStatus WaitForZMReadiness();
    // Switches the USB-NIC off and on after a controller reset and hands back
    // the new host address and interface name (the working port and address
    // family follow); 0, or 0xE00F when there is no IPMI helper.
    int EnableUsbNicReboot(std::string& host, std::string& interfaceName);
    // The path to send a request for one of the update service's targets
    // (`what` names it in the trace): nullopt when the target is not a path
    // of the controller's Redfish tree (controller_paths.h), and then nothing
    // may be sent for it (0xE006).
    std::optional<std::string> ServiceTarget(const std::string& uri, const char* what) const;
    // Switches the USB-NIC off and on through a temporary update-service
    // object on the initial settings, rewriting the working address and
    // port; 0, or 0xE004 when that object cannot be allocated.
    RedfishLibStatus RefreshUsbnicChannel();

    // Olvex before K17: form upload and install.
    RedfishLibStatus uploadFileToServer(const char* path, HTTPResponse* response);
    RedfishLibStatus installFirmware(const std::string& body, HTTPResponse* response);
    std::string BuildInstallBody(const std::string& uploadHeaderText);
    std::string GetETag(const std::map<std::string, std::string>& headers);

    // OpenBMC-based controller and Olvex K17 and later: multipart push.
    RedfishLibStatus InstallPackageZUL(const char* path);
    RedfishLibStatus SetHttpPushUriApplyTime(bool sendBody);
    std::string BuildApplyTimePatchBody();
    RedfishLibStatus uploadFileToServerZUL(const char* path, HTTPResponse* response);
    RedfishLibStatus getTaskMonitorStatusZUL(const std::string& taskUri);

    // Job and task polling.
    RedfishLibStatus getJobStatus(const std::string& location);
    static RedfishLibStatus parseJobStatus(const std::string& body, std::string& taskState,
                                           std::string& jobState, std::string& taskStatus,
                                           std::string& name, std::string& messageId);
    static RedfishLibStatus validatejobstatus(const std::string& taskState,
                                              const std::string& jobState,
                                              const std::string& taskStatus,
                                              const std::string& messageId);
    static RedfishLibStatus ParseJobURI(const std::string& body, std::string& jobState,
                                        std::string& jobStatus);
    static RedfishLibStatus validateJobURIStatus(const std::string& jobState,
                                                 const std::string& jobStatus);
    static RedfishLibStatus parseJobStatusZUL(const std::string& body, std::string& taskState,
                                              std::string& taskStatus);
    RedfishLibStatus validateTaskStatusZUL(const std::string& taskState,
                                           const std::string& taskStatus);
    RedfishLibStatus pollTaskStateZUL(const std::string& taskUri);

    // Rollback.
    RedfishLibStatus sendRollbackRequest(const char* path, HTTPResponse* response);
    std::string BuildRollbackUpdateParameters();
    RedfishLibStatus getRollbackTaskStatusK17(const std::string& taskUri);
    RedfishLibStatus getRollbackTaskStatusZUL(const std::string& taskUri);

    // For one poll: the working wait settings, or, while the object has
    // none, the polls' own record, attached until the scope ends.
    class ScopedPollSettings {
      public:
        explicit ScopedPollSettings(WYRImplRedfishSoftwareUpdate& update);
        ~ScopedPollSettings();
        ScopedPollSettings(const ScopedPollSettings&) = delete;
        ScopedPollSettings& operator=(const ScopedPollSettings&) = delete;

        const JobWaitStatusInfo& settings() const;
        // Seconds between polls: jobInterval, or the default when it is 0.
        std::uint32_t interval() const;
        // jobMaxWait / interval(): the poll's cycles, of which it runs at
        // least one.
        std::uint32_t cycleBudget() const;

      private:
        WYRImplRedfishSoftwareUpdate& m_update;
        JobWaitStatusInfo m_own;
        bool m_attached = false;
    };

    // What the tests look at.
    int ConnectedBMCType() const { return m_eConnectedBMCType; }
    int GenerationType() const { return m_genType; }
    const RedfishConnectionInfo& WorkingConnection() const { return m_connection; }
    void SetControllerForTesting(int bmcType, int genType) {
        m_eConnectedBMCType = bmcType;
        m_genType = genType;
    }

  private:
    std::string m_inventoryUri;
    std::string m_installUri;
    std::string m_uploadUri;
    std::string m_rollbackUri;
    // Every request goes out with these; a channel refresh and a USB-NIC
    // re-enable rewrite the address, port and interface name.
    RedfishConnectionInfo m_connection;
    int m_eConnectedBMCType = 1;
    // As constructed; never changed.
    RedfishConnectionInfo m_initialConnection;
    int m_genType = 0;
};
