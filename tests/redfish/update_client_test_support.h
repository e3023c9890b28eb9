// Set-up of the update client's tests: the simulated controller over IPMI,
// redfish-sim on loopback as its Redfish service (the controller's USB-NIC
// pointing at it), a firmware image in the test's folder and an update client
// over redfish-sim's endpoint. Every pause is recorded, none is slept.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "callwrapper_test_support.h"
#include "redfish/IWYRRedfishAuthMethod.h"
#include "redfish/WYRImplRedfishBasicAuthMethod.h"
#include "redfish/WYRImplRedfishSoftwareUpdate.h"
#include "redfish/json_document.h"

namespace quon::redfish_test {

inline constexpr char kUpdateServicePath[] = "/redfish/v1/UpdateService";
inline constexpr char kInventoryPath[] = "/redfish/v1/UpdateService/FirmwareInventory";
// The Olvex before K17 takes its uploads at the inventory collection and
// installs them with its own action.
inline constexpr char kUploadPath[] = "/redfish/v1/UpdateService/FirmwareInventory";
inline constexpr char kInstallPath[] =
    "/redfish/v1/UpdateService/Actions/Oem/QuonUpdateService.Install";
// The push target, also the rollback target of all but the K17 Olvex.
inline constexpr char kMultipartPath[] = "/redfish/v1/UpdateService/update-multipart";
inline constexpr char kRollbackPath[] = "/redfish/v1/UpdateService/rollback-multipart";
inline constexpr char kRemoteGenerationPath[] =
    "/redfish/v1/Systems/System.Embedded.1/Oem/Quon/QuonSystem/System.Embedded.1";
inline constexpr char kBmcPath[] = "/redfish/v1/Managers/bmc";
inline constexpr char kBmcReady[] = R"({"Oem": {"Quon": {"BMCReady": true}}})";

// The generation bytes the simulated controller answers.
inline constexpr std::uint8_t kK16 = 0x50;
inline constexpr std::uint8_t kK17 = 0x61;

// The image every test gets: 70000 bytes (i * 7) & 0xff and their SHA-256.
inline constexpr std::size_t kImageLength = 70000;
inline constexpr char kImageSha256[] =
    "fc7d2a9cfc3c3f5d57d9d57f61fad8eae6b2f5a50e316b577845cb9cb3354c0e";

// One scripted answer: status, optional body (a JSON value or a quoted text)
// and headers given as a JSON object text.
inline std::string answer(int status, const std::string& body = "",
                          const std::string& headers = "") {
    std::string text = "{\"status\": " + std::to_string(status);
    if (!body.empty()) text += ", \"body\": " + body;
    if (!headers.empty()) text += ", \"headers\": " + headers;
    return text + "}";
}

// An answer that hands back `location` under the header `header`; an empty
// location sends no header at all.
inline std::string located(int status, const std::string& location, const std::string& body = "",
                           const std::string& header = "Location") {
    return answer(status, body,
                  location.empty() ? "" : "{\"" + header + "\": \"" + location + "\"}");
}

inline std::string dropped() { return R"({"drop": true})"; }

// Answer sequences per "METHOD /path".
using Sequences = std::map<std::string, std::vector<std::string>>;

// A --script document of the sequences; the readiness POST answers "Ready"
// unless the test gives it a sequence of its own.
inline std::string script(Sequences sequences) {
    sequences.emplace(
        std::string("POST ") + kZMServicePath,
        std::vector<std::string>{answer(200, R"({"Status": "Ready", "ZMStatus": "Ready"})")});
    std::string text = "{";
    for (const auto& [key, answers] : sequences) {
        if (text.size() > 1) text += ", ";
        text += "\"" + key + "\": [";
        for (std::size_t i = 0; i < answers.size(); ++i) text += (i ? ", " : "") + answers[i];
        text += "]";
    }
    return text + "}";
}

// A task answer of the Olvex flows.
inline std::string task(const std::string& name, const std::string& taskState,
                        const std::string& taskStatus, const std::string& jobState,
                        const std::string& message = "", const std::string& messageId = "") {
    return R"({"Name": ")" + name + R"(", "TaskState": ")" + taskState + R"(", "TaskStatus": ")" +
           taskStatus + R"(", "Oem": {"Quon": {"JobState": ")" + jobState + R"(", "Message": ")" +
           message + R"(", "MessageId": ")" + messageId + R"("}}})";
}

// A job answer of the jobs collection.
inline std::string job(const std::string& jobState, const std::string& jobStatus,
                       const std::string& message = "", const std::string& messageId = "") {
    return R"({"JobState": ")" + jobState + R"(", "JobStatus": ")" + jobStatus +
           R"(", "Messages": [{"Message": ")" + message + R"(", "MessageId": ")" + messageId +
           R"("}]})";
}

// cJSON's formatted print of a JSON text: what the client sends for it.
inline std::string Formatted(const std::string& json) {
    const quon::redfish::JsonDocument document = quon::redfish::ParseJson(json);
    return quon::redfish::PrintJson(document.get());
}

// The URIs a client is built with.
struct ClientUris {
    std::string inventory = kInventoryPath;
    std::string install = kMultipartPath;
    std::string upload = kInventoryPath;
    std::string rollback = kMultipartPath;
};

// The URIs of the Olvex before K17: uploads at the inventory, its own
// install action.
inline ClientUris olvex_k16_uris(const std::string& rollback = kRollbackPath) {
    ClientUris uris;
    uris.install = kInstallPath;
    uris.upload = kUploadPath;
    uris.rollback = rollback;
    return uris;
}

inline std::unique_ptr<WYRImplRedfishSoftwareUpdate> update_client(
    const RedfishConnectionInfo& connection, const ClientUris& uris = {}) {
    return std::make_unique<WYRImplRedfishSoftwareUpdate>(connection, uris.inventory, uris.install,
                                                          uris.upload, uris.rollback);
}

class UpdateClientHost : public CallHost {
  protected:
    void SetUp() override {
        CallHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
        image_ = work_dir() / "firmware.bin";
        std::string bytes;
        for (std::size_t i = 0; i < kImageLength; ++i)
            bytes.push_back(static_cast<char>((i * 7) & 0xff));
        write_text(image_, bytes);
    }

    void TearDown() override {
        client.reset();
        oauth_.reset();
        basic.reset();
        CallHost::TearDown();
    }

    // A new client on redfish-sim's endpoint (IPv4 loopback), replacing the
    // test's client.
    WYRImplRedfishSoftwareUpdate& make_client(AuthInfo auth, JobWaitStatusInfo* waitSettings,
                                              const ClientUris& uris = {}) {
        RedfishConnectionInfo connection;
        connection.socket = socket_info();
        connection.socket.family = AF_INET;
        connection.auth = auth;
        connection.jobWaitStatus = waitSettings;
        client = update_client(connection, uris);
        return *client;
    }

    // The library's OAuth object, made at the first use.
    AuthInfo oauth() {
        if (!oauth_) {
            IWYRRedfishOAuthMethod* made = nullptr;
            EXPECT_EQ(API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&made), 0);
            oauth_.reset(made);
        }
        return AuthInfo{kAuthTypeOAuth, oauth_.get()};
    }

    // The library's Basic object with the test's operator credentials.
    AuthInfo basic_auth() {
        IWYRRedfishBasicAuthMethod* made = nullptr;
        EXPECT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF("operator", "s3cret", &made), 0);
        basic.reset(made);
        return AuthInfo{kAuthTypeBasic, made};
    }

    // redfish-sim without tokens, with the inventory resource, and a client
    // over its endpoint with OAuth but no token object (redfish-sim asks for
    // none).
    WYRImplRedfishSoftwareUpdate& serve(const std::string& scriptText,
                                        std::map<std::string, std::string> fixtures = {},
                                        JobWaitStatusInfo* waitSettings = nullptr) {
        fixtures.emplace(kInventoryPath, R"({"Members": []})");
        start_controller("127.0.0.1", std::move(fixtures), scriptText, false);
        return make_client({}, waitSettings);
    }

    // The same with Basic authentication, redfish-sim checking the user.
    WYRImplRedfishSoftwareUpdate& serve_basic(const std::string& scriptText,
                                              std::map<std::string, std::string> fixtures = {},
                                              JobWaitStatusInfo* waitSettings = nullptr,
                                              const ClientUris& uris = {}) {
        fixtures.emplace(kInventoryPath, R"({"Members": []})");
        quon::testing::RedfishSimOptions options;
        options.fixtures = std::move(fixtures);
        options.script = scriptText;
        options.basic = std::make_pair(std::string("operator"), std::string("s3cret"));
        start_sim("127.0.0.1", options, false);
        return make_client(basic_auth(), waitSettings, uris);
    }

    // redfish-sim demanding the controller's current token (on `port` when it
    // is not 0), and a client with the library's OAuth object and the test's
    // wait settings.
    WYRImplRedfishSoftwareUpdate& serve_oauth(const std::string& scriptText,
                                              const ClientUris& uris = {},
                                              std::map<std::string, std::string> fixtures = {},
                                              int port = 0) {
        start_controller("127.0.0.1", std::move(fixtures), scriptText, true, port);
        return make_client(oauth(), &waits, uris);
    }

    // The process-wide IPMI helper over the simulated controller.
    std::shared_ptr<WYRUsbnicIPMIHelper> helper() { return WYRUsbnicIPMIHelper::Instance(); }

    std::string image() const { return image_.string(); }

    // The requests with this method and path, in order.
    std::vector<quon::testing::RedfishSimRequest> sent(const std::string& method,
                                                       const std::string& path) {
        std::vector<quon::testing::RedfishSimRequest> out;
        for (auto& r : redfish_sim->requests())
            if (r.method == method && r.path == path) out.push_back(r);
        return out;
    }

    // How many pauses one channel refresh makes on its own (switching the
    // USB-NIC off and on); clears the recorded pauses.
    std::size_t refresh_pauses() {
        sleeps.clear();
        EXPECT_EQ(client->RefreshUsbnicChannel(), 0);
        const std::size_t pauses = recorded_sleeps().size();
        sleeps.clear();
        return pauses;
    }

    // The wait settings of the library's call wrapper.
    JobWaitStatusInfo waits{1, 720, 30, 1800, 10, 1, 1};
    // The authentication objects outlive the client that uses them.
    std::unique_ptr<IWYRRedfishOAuthMethod> oauth_;
    std::unique_ptr<IWYRRedfishBasicAuthMethod> basic;
    std::unique_ptr<WYRImplRedfishSoftwareUpdate> client;
    fs::path image_;
};

}  // namespace quon::redfish_test
