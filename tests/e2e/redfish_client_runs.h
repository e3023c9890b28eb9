// Runs of tests/sim/redfish-client for end-to-end tests of the firmware client
// library: redfish-sim's script entries, what the client printed (every line
// JSON, the outcome last), and the set-up of a Basic-authenticated run over
// loopback against a redfish-sim that is a child of the test on 127.0.0.1.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "redfish_sim_process.h"

namespace quon::e2e {

inline const std::string kK17Inventory = "/redfish/v1/UpdateService/Oem/Quon/QuonSoftwareInventory";
inline const std::string kOlvexReadiness =
    "/redfish/v1/Managers/Olvex.Embedded.1/Oem/Quon/QuonZMService/Actions/"
    "QuonZMService.GetRemoteServicesAPIStatus";

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Scripts

// One "METHOD /path": [answers] entry of a redfish-sim script.
inline std::string entry(const std::string& method, const std::string& path,
                         const std::string& answers) {
    return "\"" + method + " " + path + "\": [" + answers + "]";
}

// A script of entries; the Olvex readiness query always answers "Ready".
inline std::string script(const std::vector<std::string>& entries) {
    std::string text(1, '{');
    text += entry("POST", kOlvexReadiness, R"({"body": {"Status": "Ready", "ZMStatus": "Ready"}})");
    for (const std::string& e : entries) text += ",\n" + e;
    return text + "}";
}

// ---------------------------------------------------------------------------
// What the client printed

struct Device {
    std::string name, elementName, version, componentId, componentType;
    int identityKind = 0;
    std::string deviceId, subDeviceId, vendorId, subVendorId;

    std::string summary() const {
        return name + "|" + elementName + "|" + version + "|" + componentId + "|" + componentType +
               "|" + std::to_string(identityKind) + "|" + deviceId + "|" + subDeviceId + "|" +
               vendorId + "|" + subVendorId;
    }
};

struct ClientRun {
    Result raw;
    std::chrono::milliseconds took{0};  // 0 when the run was not timed
    std::string operation;
    std::optional<int> code;  // from the last line
    std::string step;
    std::vector<std::string> lines;  // every line printed, in order
    std::vector<Device> devices;
    std::optional<std::pair<std::string, std::string>> message;
    std::optional<int> locked;
    std::vector<std::uint64_t> sleeps;
    std::vector<std::string> refused;  // the lines themselves
    int usbnic_on = 0;                 // {"usbnic":..} lines with code 0
    int usbnic_off = 0;
    std::vector<std::string> malformed;
    std::string last_line;

    int count_sleeps(std::uint64_t ms) const {
        return static_cast<int>(std::count(sleeps.begin(), sleeps.end(), ms));
    }
    std::string describe() const {
        return "exit " + std::to_string(raw.exit_code) +
               (took.count() > 0 ? " after " + std::to_string(took.count()) + " ms" : "") +
               "\n--- stdout\n" + raw.out + "--- stderr\n" + raw.err;
    }
};

inline std::string text_of(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

inline ClientRun parse_output(Result raw) {
    ClientRun run;
    run.raw = std::move(raw);
    std::size_t start = 0;
    const std::string& out = run.raw.out;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        run.lines.push_back(line);
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(line.c_str()),
                                                             cJSON_Delete);
        if (!cJSON_IsObject(json.get())) {
            run.malformed.push_back(line);
            continue;
        }
        run.last_line = line;
        const cJSON* root = json.get();
        if (const cJSON* d = cJSON_GetObjectItemCaseSensitive(root, "device")) {
            Device device{text_of(d, "name"), text_of(d, "elementName"), text_of(d, "version"),
                          text_of(d, "componentId"), text_of(d, "componentType")};
            const cJSON* kind = cJSON_GetObjectItemCaseSensitive(d, "identityKind");
            device.identityKind = cJSON_IsNumber(kind) ? kind->valueint : -1;
            const cJSON* pci = cJSON_GetObjectItemCaseSensitive(d, "pciIds");
            device.deviceId = text_of(pci, "DeviceID");
            device.subDeviceId = text_of(pci, "SubDeviceID");
            device.vendorId = text_of(pci, "VendorID");
            device.subVendorId = text_of(pci, "SubVendorID");
            run.devices.push_back(device);
        } else if (cJSON_GetObjectItemCaseSensitive(root, "messageId")) {
            run.message = {text_of(root, "message"), text_of(root, "messageId")};
        } else if (const cJSON* locked = cJSON_GetObjectItemCaseSensitive(root, "locked")) {
            run.locked = locked->valueint;
        } else if (const cJSON* sleep = cJSON_GetObjectItemCaseSensitive(root, "sleep_ms")) {
            run.sleeps.push_back(static_cast<std::uint64_t>(sleep->valuedouble));
        } else if (cJSON_GetObjectItemCaseSensitive(root, "refused")) {
            run.refused.push_back(line);
        } else if (const cJSON* usbnic = cJSON_GetObjectItemCaseSensitive(root, "usbnic")) {
            const cJSON* code = cJSON_GetObjectItemCaseSensitive(usbnic, "code");
            if (cJSON_IsNumber(code) && code->valueint == 0) ++run.usbnic_on;
        } else if (cJSON_GetObjectItemCaseSensitive(root, "usbnic_off")) {
            ++run.usbnic_off;
        } else if (const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "code")) {
            run.operation = text_of(root, "operation");
            run.code = code->valueint;
            run.step = text_of(root, "step");
        }
    }
    return run;
}

// Checks that hold for every run: whole JSON lines, the outcome last, and
// an exit status that follows the documented rule.
inline void expect_well_formed(const ClientRun& run) {
    EXPECT_FALSE(run.raw.timed_out) << run.describe();
    EXPECT_TRUE(run.malformed.empty()) << run.describe();
    ASSERT_TRUE(run.code.has_value()) << run.describe();
    EXPECT_NE(run.last_line.find("\"operation\""), std::string::npos) << run.describe();
    const int expected_exit = *run.code >= 0 && *run.code <= 124 ? *run.code : 1;
    EXPECT_EQ(run.raw.exit_code, expected_exit) << run.describe();
}

// ---------------------------------------------------------------------------
// The request record

inline std::string listing(const std::vector<quon::testing::RedfishSimRequest>& requests) {
    std::string text;
    for (const auto& r : requests) {
        text +=
            r.method + " " + r.path + " -> " + std::to_string(r.status) + " " + r.outcome + "\n";
    }
    return text;
}

// ---------------------------------------------------------------------------
// Basic authentication over loopback

// A working folder with the password file (mode 0600) and the trace of the
// client's runs; the host's logs and lock are checked untouched at the end.
class BasicClientRuns : public ::testing::Test {
  protected:
    BasicClientRuns(std::string user, std::string password)
        : user_(std::move(user)), password_(std::move(password)) {}

    void SetUp() override {
        host_before_ = host_state_snapshot();
        work_ = test_work_dir();
        password_file_ = work_ / "password";
        write_file(password_file_, password_ + "\n");
        std::filesystem::permissions(password_file_, std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
        trace_ = work_ / "trace.log";
    }

    void TearDown() override {
        sim_.reset();
        EXPECT_EQ(host_state_snapshot(), host_before_) << "a test touched the host's logs or lock";
        if (!HasFailure()) std::filesystem::remove_all(work_);
    }

    // A fresh redfish-sim on 127.0.0.1 with the fixtures of a controller shape
    // (a folder under tests/fixtures/redfish/client) and a script.
    void serve(const std::string& shape, const std::string& script_text) {
        sim_.reset();
        quon::testing::RedfishSimOptions options;
        options.script = script_text;
        options.basic = std::make_pair(user_, served_password_.value_or(password_));
        sim_ = std::make_unique<quon::testing::RedfishSimProcess>(options);
        if (!shape.empty()) {
            std::filesystem::copy(
                source_dir() / "tests" / "fixtures" / "redfish" / "client" / shape,
                sim_->fixtures_dir(),
                std::filesystem::copy_options::recursive |
                    std::filesystem::copy_options::overwrite_existing);
        }
    }

    // Runs the client (through `prefix`, e.g. a faketime environment) and
    // times it.
    ClientRun client(const std::vector<std::string>& operation,
                     const std::vector<std::string>& options = {},
                     const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        const std::vector<std::string> common = {
            QUON_REDFISH_CLIENT,          "--basic",       user_,       "--password-file",
            password_file_.string(),      "--host",        "127.0.0.1", "--port",
            std::to_string(sim_->port()), "--fast-sleeps", "--trace",   trace_.string()};
        argv.insert(argv.end(), common.begin(), common.end());
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), operation.begin(), operation.end());
        const auto start = std::chrono::steady_clock::now();
        Result raw = run_host(argv, {.timeout = client_timeout_});
        const auto took = std::chrono::steady_clock::now() - start;
        ClientRun run = parse_output(std::move(raw));
        run.took = std::chrono::duration_cast<std::chrono::milliseconds>(took);
        expect_well_formed(run);
        // A remote controller: never the host's IPMI device, never a host program.
        EXPECT_TRUE(run.refused.empty()) << run.describe();
        // The password travels only in the Authorization header. (One that is
        // a piece of the mask stands in every mask: its tests look themselves.)
        const std::string trace = read_file(trace_).value_or("");
        if (!has("<redacted>", password_)) {
            EXPECT_FALSE(has(run.raw.out + run.raw.err + trace, password_))
                << "the password leaked";
        }
        for (const auto& r : sim_->requests()) {
            EXPECT_NE(r.status, 401) << r.line;
            EXPECT_EQ(r.header("Authorization").rfind("Basic ", 0), 0u) << r.line;
        }
        return run;
    }

    std::vector<quon::testing::RedfishSimRequest> requests() const { return sim_->requests(); }

    const std::string user_, password_;
    // The service's own password, when it is not the one the client reads.
    std::optional<std::string> served_password_;
    // How long one client run may take before the harness ends it.
    std::chrono::seconds client_timeout_{120};
    std::string host_before_;
    std::filesystem::path work_, password_file_, trace_;
    std::unique_ptr<quon::testing::RedfishSimProcess> sim_;
};

}  // namespace quon::e2e
