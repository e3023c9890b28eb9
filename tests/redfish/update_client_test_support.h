// Set-up of the update client's tests: the simulated controller over IPMI
// (K17 Olvex unless a test changes it), redfish-sim on loopback as its
// Redfish service with the remote-services readiness answering "Ready", and
// an update client over redfish-sim's endpoint. Every pause is recorded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "callwrapper_test_support.h"
#include "redfish/WYRImplRedfishBasicAuthMethod.h"
#include "redfish/WYRImplRedfishSoftwareUpdate.h"

namespace quon::redfish_test {

inline constexpr char kInventoryUri[] = "/redfish/v1/UpdateService/FirmwareInventory";
inline constexpr char kInstallUri[] = "/redfish/v1/UpdateService/update-multipart";
inline constexpr char kRollbackUri[] = "/redfish/v1/UpdateService/update-multipart";
inline constexpr char kUpdateServiceUri[] = "/redfish/v1/UpdateService";
inline constexpr char kRemoteGenerationPath[] =
    "/redfish/v1/Systems/System.Embedded.1/Oem/Quon/QuonSystem/System.Embedded.1";

// One scripted answer: status, optional body (a JSON value or a quoted text)
// and headers given as a JSON object text.
inline std::string answer(int status, const std::string& body = "",
                          const std::string& headers = "") {
    std::string text = "{\"status\": " + std::to_string(status);
    if (!body.empty()) text += ", \"body\": " + body;
    if (!headers.empty()) text += ", \"headers\": " + headers;
    return text + "}";
}
inline std::string dropped() { return R"({"drop": true})"; }

// A script of answer sequences per "METHOD /path"; the readiness POST answers
// "Ready" unless the test gives it a sequence of its own.
inline std::string script(std::map<std::string, std::vector<std::string>> sequences) {
    const std::string readiness = std::string("POST ") + kZMServicePath;
    if (!sequences.count(readiness))
        sequences[readiness] = {answer(200, R"({"Status": "Ready", "ZMStatus": "Ready"})")};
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

class UpdateClientHost : public CallHost {
  protected:
    void SetUp() override {
        CallHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    }

    void TearDown() override {
        client.reset();
        CallHost::TearDown();
    }

    void set_generation(std::uint8_t generation) {
        auto state = sim.state();
        state.generation = generation;
        sim.set_state(state);
    }

    // redfish-sim on IPv4 loopback (the controller's USB-NIC pointing at
    // it), the inventory resource, and a client over its endpoint with OAuth
    // (no token object: redfish-sim asks for none).
    WYRImplRedfishSoftwareUpdate& serve(const std::string& scriptText,
                                        std::map<std::string, std::string> fixtures = {},
                                        JobWaitStatusInfo* waitSettings = nullptr) {
        fixtures.emplace(kInventoryUri, R"({"Members": []})");
        start_controller("127.0.0.1", std::move(fixtures), scriptText, false);
        return make_client(waitSettings);
    }

    // The same with Basic authentication, redfish-sim checking the user.
    WYRImplRedfishSoftwareUpdate& serve_basic(const std::string& scriptText,
                                              std::map<std::string, std::string> fixtures = {},
                                              JobWaitStatusInfo* waitSettings = nullptr) {
        fixtures.emplace(kInventoryUri, R"({"Members": []})");
        quon::testing::RedfishSimOptions options;
        options.fixtures = std::move(fixtures);
        options.script = scriptText;
        options.basic = std::make_pair(std::string("operator"), std::string("s3cret"));
        start_sim("127.0.0.1", options, false);
        basic = std::make_unique<WYRImplRedfishBasicAuthMethod>("operator", "s3cret");
        WYRImplRedfishSoftwareUpdate& update = make_client(waitSettings);
        RedfishConnectionInfo connection = update.WorkingConnection();
        connection.auth.authType = kAuthTypeBasic;
        connection.auth.authObject = basic.get();
        client = std::make_unique<WYRImplRedfishSoftwareUpdate>(
            connection, kInventoryUri, kInstallUri, kInventoryUri, kRollbackUri);
        return *client;
    }

    WYRImplRedfishSoftwareUpdate& make_client(JobWaitStatusInfo* waitSettings) {
        RedfishConnectionInfo connection;
        connection.socket = socket_info();
        connection.socket.family = AF_INET;
        connection.jobWaitStatus = waitSettings;
        client = std::make_unique<WYRImplRedfishSoftwareUpdate>(
            connection, kInventoryUri, kInstallUri, kInventoryUri, kRollbackUri);
        return *client;
    }

    // The process-wide IPMI helper over the simulated controller.
    std::shared_ptr<WYRUsbnicIPMIHelper> helper() { return WYRUsbnicIPMIHelper::Instance(); }

    std::vector<std::string> paths_requested() {
        std::vector<std::string> out;
        for (const auto& r : redfish_sim->requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

    // The wait settings of the library's call wrapper.
    JobWaitStatusInfo waits{1, 720, 30, 1800, 10, 1, 1};
    std::unique_ptr<WYRImplRedfishBasicAuthMethod> basic;
    std::unique_ptr<WYRImplRedfishSoftwareUpdate> client;
};

}  // namespace quon::redfish_test
