// Set-up of the firmware update client's flow tests: the simulated controller
// over IPMI, redfish-sim on loopback demanding the controller's current
// token, an OAuth update client built on both, and a firmware image in the
// test's folder. Every pause is recorded, none is slept.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "callwrapper_test_support.h"
#include "redfish/IWYRRedfishAuthMethod.h"
#include "redfish/WYRImplRedfishSoftwareUpdate.h"
#include "redfish/json_document.h"

namespace quon::redfish_test {

inline constexpr char kInventoryPath[] = "/redfish/v1/UpdateService/FirmwareInventory";
// The Olvex before K17 takes its uploads at the inventory collection.
inline constexpr char kUploadPath[] = "/redfish/v1/UpdateService/FirmwareInventory";
inline constexpr char kInstallPath[] =
    "/redfish/v1/UpdateService/Actions/Oem/QuonUpdateService.Install";
inline constexpr char kRollbackPath[] = "/redfish/v1/UpdateService/rollback-multipart";
inline constexpr char kMultipartPath[] = "/redfish/v1/UpdateService/update-multipart";

// The generation bytes the simulated controller answers.
inline constexpr std::uint8_t kK16 = 0x50;
inline constexpr std::uint8_t kK17 = 0x61;

// 70000 bytes (i * 7) & 0xff and their SHA-256.
inline constexpr std::size_t kImageLength = 70000;
inline constexpr char kImageSha256[] =
    "fc7d2a9cfc3c3f5d57d9d57f61fad8eae6b2f5a50e316b577845cb9cb3354c0e";

// A --script document from "METHOD /path" keys and their JSON answer arrays.
inline std::string ScriptOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string script = "{";
    for (const auto& [key, answers] : entries) {
        if (script.size() > 1) script += ",";
        script += "\"" + key + "\": " + answers;
    }
    return script + "}";
}

// cJSON's formatted print of a JSON text: what the client sends for it.
inline std::string Formatted(const std::string& json) {
    const quon::redfish::JsonDocument document = quon::redfish::ParseJson(json);
    return quon::redfish::PrintJson(document.get());
}

class UpdateFlowHost : public CallHost {
  protected:
    void SetUp() override {
        CallHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
        set_generation(kK16);
        ASSERT_EQ(API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&oauth_), 0);
        image_ = work_dir() / "firmware.bin";
        std::string bytes;
        for (std::size_t i = 0; i < kImageLength; ++i)
            bytes.push_back(static_cast<char>((i * 7) & 0xff));
        write_text(image_, bytes);
    }

    void TearDown() override {
        client_.reset();
        delete oauth_;
        oauth_ = nullptr;
        CallHost::TearDown();
    }

    void set_generation(std::uint8_t generation) {
        auto state = sim.state();
        state.generation = generation;
        sim.set_state(state);
    }

    // redfish-sim with the script (and the controller pointing at it), and a
    // new OAuth client on its endpoint.
    WYRImplRedfishSoftwareUpdate& serve(const std::string& script,
                                        const std::string& rollbackUri = kRollbackPath) {
        start_controller("127.0.0.1", {}, script);
        RedfishConnectionInfo connection;
        connection.socket = socket_info();
        connection.auth = AuthInfo{kAuthTypeOAuth, oauth_};
        connection.jobWaitStatus = &waits;
        client_ = std::make_unique<WYRImplRedfishSoftwareUpdate>(
            connection, kInventoryPath, kInstallPath, kUploadPath, rollbackUri);
        return *client_;
    }

    std::string image() const { return image_.string(); }

    // The requests with this method and path, in order.
    std::vector<quon::testing::RedfishSimRequest> sent(const std::string& method,
                                                       const std::string& path) {
        std::vector<quon::testing::RedfishSimRequest> out;
        for (auto& r : redfish_sim->requests())
            if (r.method == method && r.path == path) out.push_back(r);
        return out;
    }

    // "METHOD /path" of every request, in order.
    std::vector<std::string> request_lines() {
        std::vector<std::string> lines;
        for (const auto& r : redfish_sim->requests()) lines.push_back(r.method + " " + r.path);
        return lines;
    }

    // The library's record: no readiness waits, 10 s between job polls.
    JobWaitStatusInfo waits{0, 720, 30, 1800, 10, 1, 1};
    IWYRRedfishOAuthMethod* oauth_ = nullptr;
    std::unique_ptr<WYRImplRedfishSoftwareUpdate> client_;
    fs::path image_;
};

}  // namespace quon::redfish_test
