// The firmware client library end to end: tests/sim/redfish-client runs one
// operation against redfish-sim, and each test checks the exit status, the
// records the client printed and redfish-sim's record of the requests.
//
// Basic authentication runs over loopback: redfish-sim is a child of the test
// on 127.0.0.1 and demands the Basic credentials, and the client refuses (and
// prints) any attempt to reach the host's IPMI device or to start a host
// program, so such an attempt fails the test instead of touching the host.
// OAuth runs go through the sandbox: ipmi-sim plays the controller behind
// /dev/ipmi0 and makes the USB-NIC's link real, redfish-sim answers behind
// it and demands the token the controller handed out last. The client
// switches the USB-NIC on and off in every run, which starts redfish-sim
// afresh: the script and fixtures of the next run are read anew, and within
// one run the script's positions outlive a restart of the link
// (--script-state), as a controller's state outlives a USB-NIC refresh.
//
// Every pause of the library is printed by the client ({"sleep_ms":N}) and
// lasts a thousandth of that, so the tests see the waits without waiting.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "redfish_client_runs.h"
#include "redfish_sim_process.h"

namespace quon::e2e {
namespace {

using quon::testing::RedfishSimOptions;
using quon::testing::RedfishSimProcess;
using quon::testing::RedfishSimRequest;

// Library codes as the client prints them.
constexpr int kGeneralFailure = 0xE000;
constexpr int kServiceUriMissing = 0xE005;
constexpr int kBadJson = 0xE006;
constexpr int kJobStatusQueryFailed = 0xE007;
constexpr int kJobNotComplete = 0xE008;
constexpr int kJobFailed = 0xE009;
constexpr int kJobDeleteFailed = 0xE011;
constexpr int Http(int status) { return 0xE000 | status; }

const std::string kInventory = "/redfish/v1/UpdateService/FirmwareInventory";
const std::string kOlvexInstall = "/redfish/v1/UpdateService/Actions/Oem/QuonUpdateService.Install";
const std::string kK17Push = "/redfish/v1/UpdateService/MultipartUpload";
const std::string kOpenBmcPush = "/redfish/v1/UpdateService/update-multipart";
const std::string kFixedRollback = "/redfish/v1/UpdateService/update-multipart";
const std::string kJobs = "/redfish/v1/Managers/Olvex.Embedded.1/Jobs";
const std::string kReset = "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";

// ---------------------------------------------------------------------------
// Scripts

// A JSON text as a JSON string value, for texts that are not JSON themselves.
std::string quoted(const std::string& text) {
    cJSON* s = cJSON_CreateString(text.c_str());
    char* printed = cJSON_PrintUnformatted(s);
    std::string out = printed;
    cJSON_free(printed);
    cJSON_Delete(s);
    return out;
}

std::string located(int status, const std::string& location) {
    return R"({"status": )" + std::to_string(status) + R"(, "headers": {"Location": )" +
           quoted(location) + "}}";
}

// ---------------------------------------------------------------------------
// The request record

std::vector<RedfishSimRequest> with(const std::vector<RedfishSimRequest>& requests,
                                    const std::string& method, const std::string& path) {
    std::vector<RedfishSimRequest> out;
    for (const auto& r : requests) {
        if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
}

// "METHOD /path" of each request, in order.
std::vector<std::string> calls(const std::vector<RedfishSimRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.path);
    return out;
}

int index_of(const std::vector<std::string>& list, const std::string& item, int from = 0) {
    for (int i = from; i < static_cast<int>(list.size()); ++i) {
        if (list[i] == item) return i;
    }
    return -1;
}

// A JSON text printed compactly, so that formatted and compact texts compare.
std::string compact(const std::string& json) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> parsed(cJSON_Parse(json.c_str()), cJSON_Delete);
    if (!parsed) return "<not JSON: " + json + ">";
    char* printed = cJSON_PrintUnformatted(parsed.get());
    std::string out = printed;
    cJSON_free(printed);
    return out;
}

std::string sha256_hex(const fs::path& file) {
    Result r = run_host({"sha256sum", file.string()});
    return r.out.substr(0, 64);
}

std::string image_bytes() {
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    return bytes;
}

// ---------------------------------------------------------------------------
// Basic authentication over loopback

const std::string kUser = "fwadmin";
const std::string kPassword = "Quon-e2e-pass-7731";

class BasicClientE2E : public BasicClientRuns {
  protected:
    BasicClientE2E() : BasicClientRuns(kUser, kPassword) {}

    void SetUp() override {
        BasicClientRuns::SetUp();
        image_ = work_ / "firmware.bin";
        write_file(image_, image_bytes());
    }

    fs::path image_;
};

TEST_F(BasicClientE2E, InventoryOfEachOlvexShape) {
    const Device adapter{"Olvex Network Adapter",
                         "Olvex 25GbE Adapter",
                         "3.2.1",
                         "101",
                         "FRMW",
                         1,
                         "16D7",
                         "0412",
                         "FFFF",
                         "FFFF"};
    const Device bios{"BIOS", "System BIOS", "2.4.7", "159", "BIOS", 2, "", "", "", ""};
    const Device k17_adapter{"Olvex 25GbE Adapter",
                             "Olvex 25GbE Adapter",
                             "3.2.1",
                             "101",
                             "FRMW",
                             1,
                             "16D7",
                             "0412",
                             "FFFF",
                             "FFFF"};
    const Device k17_bios{"System BIOS", "System BIOS", "2.4.7", "159", "BIOS", 2, "", "", "", ""};
    struct Row {
        const char* name;
        std::string shape;
        std::string script;
        int code;
        std::vector<Device> devices;
        std::vector<std::string> fetched;      // GETs that must be in the record
        std::vector<std::string> not_fetched;  // GETs that must not
    };
    const Row rows[] = {
        {"before K17: installed members with the maker's block",
         "olvex_k16",
         script({}),
         0,
         {adapter, bios},
         {kInventory, kInventory + "/Installed-101-3.2.1", kInventory + "/Installed-159-2.4.7",
          kInventory + "/Installed-27-1.0.0"},
         {kInventory + "/Previous-101-3.1.0", kInventory + "/Available-159-2.5.0", kK17Inventory}},
        {"K17: the inline resource, installed components only",
         "olvex_k17",
         script({}),
         0,
         {k17_adapter, k17_bios},
         {kInventory, kK17Inventory},
         {kInventory + "/Ignored-1"}},
        {"the collection answers 404",
         "olvex_k16",
         script({entry("GET", kInventory, R"({"status": 404})")}),
         Http(404),
         {},
         {kInventory},
         {kInventory + "/Installed-101-3.2.1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve(row.shape, row.script);
        ClientRun run = client({"inventory"});
        EXPECT_EQ(run.code, row.code) << run.describe();
        std::vector<std::string> got, want;
        for (const Device& d : run.devices) got.push_back(d.summary());
        for (const Device& d : row.devices) want.push_back(d.summary());
        EXPECT_EQ(got, want) << run.describe();
        const auto record = requests();
        for (const auto& path : row.fetched)
            EXPECT_FALSE(with(record, "GET", path).empty()) << path << "\n" << listing(record);
        for (const auto& path : row.not_fetched)
            EXPECT_TRUE(with(record, "GET", path).empty()) << path << "\n" << listing(record);
    }
}

// The job queue of the controller as the delete-jobs rows see it: two
// firmware-update jobs, one of another type, one whose type differs in case.
std::vector<std::string> job_queue(const std::string& members_answer) {
    auto job = [](const std::string& id, const std::string& type) {
        return entry("GET", kJobs + "/" + id,
                     R"({"body": {"Id": ")" + id + R"(", "JobType": ")" + type + R"("}})");
    };
    return {entry("GET", kJobs, members_answer), job("JID_1", "FirmwareUpdate"),
            job("JID_2", "RAIDConfiguration"), job("JID_3", "firmwareupdate"),
            job("JID_4", "FirmwareUpdate")};
}

TEST_F(BasicClientE2E, DeleteJobsRemovesOnlyFirmwareUpdateJobs) {
    std::string members = R"({"body": {"Members": [)";
    for (const char* id : {"JID_1", "JID_2", "JID_3", "JID_4"})
        members += std::string(id == std::string("JID_1") ? "" : ",") + R"({"@odata.id": ")" +
                   kJobs + "/" + id + R"("})";
    members += "]}}";
    auto deletes = [](const std::string& first, const std::string& fourth) {
        return std::vector<std::string>{entry("DELETE", kJobs + "/JID_1", first),
                                        entry("DELETE", kJobs + "/JID_4", fourth)};
    };
    auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Row {
        const char* name;
        std::vector<std::string> entries;
        int code;
        std::vector<std::string> deleted;  // DELETE paths sent, in order
    };
    const std::string ok = R"({"status": 200})";
    const Row rows[] = {
        {"every firmware-update job goes",
         joined(job_queue(members), deletes(ok, ok)),
         0,
         {kJobs + "/JID_1", kJobs + "/JID_4"}},
        {"a refused DELETE fails the deletion and the walk goes on",
         joined(job_queue(members), deletes(R"({"status": 409})", ok)),
         kJobDeleteFailed,
         {kJobs + "/JID_1", kJobs + "/JID_4"}},
        {"a job that cannot be fetched fails the deletion",
         joined(joined(job_queue(members), deletes(ok, ok)),
                {entry("GET", kJobs + "/JID_4", R"({"status": 404})")}),
         kJobDeleteFailed,
         {kJobs + "/JID_1"}},
        {"a collection that is not JSON fails",
         {entry("GET", kJobs, R"({"body": "<html>maintenance</html>"})")},
         kBadJson,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Later entries of the same key replace earlier ones in the script.
        serve("", script(row.entries));
        ClientRun run = client({"delete-jobs"});
        EXPECT_EQ(run.code, row.code) << run.describe();
        std::vector<std::string> deleted;
        for (const auto& r : requests()) {
            if (r.method == "DELETE") deleted.push_back(r.path);
        }
        EXPECT_EQ(deleted, row.deleted) << listing(requests());
    }
}

TEST_F(BasicClientE2E, ResetSendsForceRestartAndReportsARefusal) {
    for (const auto& [status, code] :
         std::vector<std::pair<int, int>>{{204, 0}, {409, Http(409)}}) {
        SCOPED_TRACE(status);
        serve("", script({entry("POST", kReset, R"({"status": )" + std::to_string(status) + "}")}));
        ClientRun run = client({"reset"});
        EXPECT_EQ(run.code, code) << run.describe();
        const auto posts = with(requests(), "POST", kReset);
        ASSERT_EQ(posts.size(), 1u) << listing(requests());
        EXPECT_EQ(posts[0].body, "{\n\t\"ResetType\":\t\"ForceRestart\"\n}");
        EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    }
}

// The Olvex before K17: the inventory's ETag guards the form upload, the
// upload's Location goes into the install body, the install's task is
// followed to its end and the task's OEM message is handed out.
TEST_F(BasicClientE2E, OlvexBeforeK17UploadsInstallsAndFollowsTheTask) {
    const std::string available = kInventory + "/Available-101-3.3.0";
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_401";
    serve("olvex_k16",
          script({entry("GET", kInventory,
                        R"({"headers": {"ETag": "\"inv-etag-7\""}, "body": {"Members": []}})"),
                  entry("POST", kInventory, located(201, available)),
                  entry("POST", kOlvexInstall, located(202, task)),
                  entry("GET", task,
                        R"({"body": {"Name": "update:new", "TaskState": "New", "TaskStatus": "OK",
                                     "Oem": {"Quon": {"JobState": "New"}}}},
                           {"body": {"Name": "Firmware Update: Adapter", "TaskState": "Running",
                                     "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Running"}}}},
                           {"body": {"Name": "Firmware Update: Adapter", "TaskState": "Completed",
                                     "TaskStatus": "OK",
                                     "Oem": {"Quon": {"JobState": "Completed",
                                                      "Message": "Job completed successfully.",
                                                      "MessageId": "RED001"}}}})")}));
    ClientRun run = client({"update", image_.string()}, {"--job-interval", "5"});
    EXPECT_EQ(run.code, 0) << run.describe();
    ASSERT_TRUE(run.message.has_value()) << run.describe();
    EXPECT_EQ(run.message->first, "Job completed successfully.");
    EXPECT_EQ(run.message->second, "RED001");

    const auto record = requests();
    const auto order = calls(record);
    const int inventory = index_of(order, "GET " + kInventory);
    const int upload = index_of(order, "POST " + kInventory);
    const int install = index_of(order, "POST " + kOlvexInstall);
    const int first_poll = index_of(order, "GET " + task);
    ASSERT_TRUE(inventory >= 0 && upload > inventory && install > upload && first_poll > install)
        << listing(record);
    EXPECT_EQ(with(record, "POST", kInventory).size(), 1u) << listing(record);
    EXPECT_EQ(with(record, "GET", task).size(), 3u) << listing(record);

    const RedfishSimRequest& form = record[upload];
    EXPECT_EQ(form.header("If-Match"), "\"inv-etag-7\"");
    ASSERT_EQ(form.parts.size(), 3u) << form.line;
    EXPECT_EQ(form.parts[0].name, "sendfile");
    EXPECT_EQ(form.parts[0].length, image_bytes().size());
    EXPECT_EQ(form.parts[0].sha256, sha256_hex(image_));
    EXPECT_EQ(form.parts[1].name, "filename");
    EXPECT_EQ(form.parts[1].text, image_.string());
    EXPECT_EQ(form.parts[2].name, "submit");
    EXPECT_EQ(form.parts[2].text, "send");

    const RedfishSimRequest& body = record[install];
    EXPECT_EQ(body.header("Content-Type"), "application/json");
    EXPECT_EQ(compact(body.body.value_or("")),
              R"({"SoftwareIdentityURIs":[")" + available + R"("],"InstallUpon":"NextReboot"})");
    // One pause of the job interval before each task poll.
    EXPECT_EQ(run.count_sleeps(5000), 3) << run.describe();
}

TEST_F(BasicClientE2E, OlvexBeforeK17BusyUploadGivesTheStatusAfterThreeTries) {
    serve("olvex_k16", script({entry("POST", kInventory, R"({"status": 503})")}));
    ClientRun run = client({"update", image_.string()});
    EXPECT_EQ(run.code, Http(503)) << run.describe();
    const auto record = requests();
    EXPECT_EQ(with(record, "POST", kInventory).size(), 3u) << listing(record);
    EXPECT_TRUE(with(record, "POST", kOlvexInstall).empty()) << listing(record);
    // Each busy answer is followed by a pause of ten seconds.
    EXPECT_EQ(run.count_sleeps(10000), 3) << run.describe();
    // The job message of this flow is handed out even when it failed, and
    // it carries nothing of an earlier job.
    ASSERT_TRUE(run.message.has_value()) << run.describe();
    EXPECT_EQ(run.message->first, "");
    EXPECT_EQ(run.message->second, "");
}

// With Basic authentication there is no USB-NIC to refresh: a transport
// error is simply retried (the fixture fails the run on any IPMI attempt).
TEST_F(BasicClientE2E, OlvexBeforeK17TransportErrorIsRetriedWithoutIpmi) {
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_402";
    serve("olvex_k16",
          script({entry("POST", kInventory,
                        R"({"drop": true}, )" + located(201, kInventory + "/Available-1")),
                  entry("POST", kOlvexInstall, located(202, task)),
                  entry("GET", task,
                        R"({"body": {"Name": "Firmware Update", "TaskState": "Completed",
                                     "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Completed"}}}})")}));
    ClientRun run = client({"update", image_.string()});
    EXPECT_EQ(run.code, 0) << run.describe();
    const auto uploads = with(requests(), "POST", kInventory);
    ASSERT_EQ(uploads.size(), 2u) << listing(requests());
    EXPECT_EQ(uploads[0].outcome, "dropped");
    EXPECT_EQ(uploads[1].outcome, "answered");
}

// Olvex K17 and later: one multipart push without an apply-time PATCH; the
// task monitor the controller names is read as its task, then the job.
TEST_F(BasicClientE2E, OlvexK17PushesAndFollowsTheRewrittenTask) {
    const std::string monitor = "/redfish/v1/TaskService/TaskMonitors/JID_9";
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_9";
    serve("olvex_k17",
          script({entry("POST", kK17Push, located(202, monitor)),
                  entry("GET", task,
                        R"({"body": {"Name": "Firmware Update: BIOS", "TaskState": "Running",
                                     "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Running"}}}},
                           {"body": {"Name": "Firmware Update: BIOS", "TaskState": "Completed",
                                     "TaskStatus": "OK",
                                     "Oem": {"Quon": {"JobState": "Completed",
                                                      "Message": "Done", "MessageId": "RED001"}}}})")}));
    ClientRun run = client({"update", image_.string()});
    EXPECT_EQ(run.code, 0) << run.describe();
    // This flow hands out no job message.
    EXPECT_FALSE(run.message.has_value()) << run.describe();

    const auto record = requests();
    for (const auto& r : record) EXPECT_NE(r.method, "PATCH") << r.line;
    EXPECT_TRUE(with(record, "GET", monitor).empty()) << listing(record);
    EXPECT_EQ(with(record, "GET", task).size(), 2u) << listing(record);
    const auto pushes = with(record, "POST", kK17Push);
    ASSERT_EQ(pushes.size(), 1u) << listing(record);
    ASSERT_EQ(pushes[0].parts.size(), 2u) << pushes[0].line;
    EXPECT_EQ(pushes[0].parts[0].name, "UpdateParameters");
    EXPECT_EQ(pushes[0].parts[0].content_type, "application/json");
    EXPECT_EQ(compact(pushes[0].parts[0].text.value_or("")),
              R"({"Targets":[],"@Redfish.OperationApplyTime":"OnReset"})");
    EXPECT_EQ(pushes[0].parts[1].name, "UpdateFile");
    EXPECT_EQ(pushes[0].parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(pushes[0].parts[1].sha256, sha256_hex(image_));
}

// Header names are matched without regard to case, as HTTP defines them.
TEST_F(BasicClientE2E, HeaderNamesMatchInAnyCase) {
    const std::string available = kInventory + "/Available-101-3.3.0";
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_404";
    serve("olvex_k16",
          script({entry("GET", kInventory,
                        R"({"headers": {"etag": "\"inv-etag-8\""}, "body": {"Members": []}})"),
                  entry("POST", kInventory,
                        R"({"status": 201, "headers": {"LOCATION": ")" + available + R"("}})"),
                  entry("POST", kOlvexInstall,
                        R"({"status": 202, "headers": {"LoCaTiOn": ")" + task + R"("}})"),
                  entry("GET", task,
                        R"({"body": {"Name": "Firmware Update", "TaskState": "Completed",
                                     "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Completed"}}}})")}));
    ClientRun run = client({"update", image_.string()});
    EXPECT_EQ(run.code, 0) << run.describe();
    const auto record = requests();
    const auto uploads = with(record, "POST", kInventory);
    ASSERT_EQ(uploads.size(), 1u) << listing(record);
    EXPECT_EQ(uploads[0].header("If-Match"), "\"inv-etag-8\"");
    const auto installs = with(record, "POST", kOlvexInstall);
    ASSERT_EQ(installs.size(), 1u) << listing(record);
    EXPECT_EQ(compact(installs[0].body.value_or("")),
              R"({"SoftwareIdentityURIs":[")" + available + R"("],"InstallUpon":"NextReboot"})");
    EXPECT_EQ(with(record, "GET", task).size(), 1u) << listing(record);
}

// The client's own refusals: a password never comes from the command line
// or from a file that others may read, and an incomplete command line runs
// nothing. None of them prints a record or reaches the service.
TEST_F(BasicClientE2E, ClientRefusesUnsafeOrIncompleteCommandLines) {
    serve("olvex_k16", script({}));
    const fs::path open_file = work_ / "open-password";
    write_file(open_file, kPassword + "\n");
    fs::permissions(open_file, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
    const std::string port = std::to_string(sim_->port());
    const std::vector<std::vector<std::string>> refused = {
        {"--basic", kUser, "--password", kPassword, "--host", "127.0.0.1", "inventory"},
        {"--basic", kUser, "--password-file", open_file.string(), "--host", "127.0.0.1", "--port",
         port, "inventory"},
        {"--basic", kUser, "--password-file", password_file_.string(), "inventory"},
        {"--basic", kUser, "--password-file", password_file_.string(), "--oauth", "--host",
         "127.0.0.1", "inventory"},
        {"--basic", kUser, "--password-file", password_file_.string(), "--host", "127.0.0.1",
         "update"},
        {"--basic", kUser, "--password-file", password_file_.string(), "--host", "127.0.0.1",
         "flash", "x"},
        {"--oauth", "--zm-ready-check", "2", "inventory"},
    };
    for (const auto& args : refused) {
        std::vector<std::string> argv = {QUON_REDFISH_CLIENT};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run_host(argv);
        EXPECT_EQ(r.exit_code, 125) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has(r.err, "redfish-client: ")) << r.err;
        EXPECT_FALSE(has(r.err, kPassword)) << r.err;
    }
    EXPECT_TRUE(requests().empty()) << listing(requests());
}

// With Basic authentication the generation comes from the controller's
// Redfish service; when that query fails the update fails, instead of
// running the flow of some generation.
TEST_F(BasicClientE2E, UpdateWithoutAGenerationFails) {
    const std::string generation =
        "/redfish/v1/Systems/System.Embedded.1/Oem/Quon/QuonSystem/System.Embedded.1";
    serve("olvex_k16", script({entry("GET", generation, R"({"status": 404})")}));
    ClientRun run = client({"update", image_.string()});
    EXPECT_EQ(run.code, kGeneralFailure) << run.describe();
    EXPECT_EQ(run.step, "") << run.describe();
    EXPECT_FALSE(with(requests(), "GET", generation).empty()) << listing(requests());
    for (const auto& r : requests()) EXPECT_NE(r.method, "POST") << r.line;
}

// The controller's own firmware over Basic authentication: the controller
// is waited for over Redfish alone (its inventory answering again), with no
// IPMI and no USB-NIC (the fixture fails the run on any IPMI attempt), and
// the job is read.
TEST_F(BasicClientE2E, ControllerFirmwareResetIsWaitedForOverRedfish) {
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_778";
    const std::string job = "/redfish/v1/JobService/Jobs/JID_778";
    serve(
        "olvex_k16",
        script(
            {entry("POST", kInventory, located(201, kInventory + "/Available-25227-7.1.0")),
             entry("POST", kOlvexInstall, located(202, task)),
             entry("GET", task,
                   R"({"body": {"Name": "Firmware Update: Olvex", "TaskState": "Running",
                                     "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Running"}}}},
                           {"drop": true})"),
             entry("GET", job,
                   R"({"body": {"Id": "JID_778", "JobState": "Completed", "JobStatus": "OK"}})")}));
    ClientRun run = client({"update", image_.string()});
    EXPECT_EQ(run.code, 0) << run.describe();
    const auto order = calls(requests());
    const int dropped = index_of(order, "GET " + task, index_of(order, "GET " + task) + 1);
    ASSERT_GE(dropped, 0) << listing(requests());
    // The controller wait asks the inventory, then the job is read.
    const int probe = index_of(order, "GET " + kInventory, dropped);
    const int job_read = index_of(order, "GET " + job);
    EXPECT_TRUE(probe > dropped && job_read > probe) << listing(requests());
}

// No transport failure of a Basic run reaches for the USB-NIC: the update
// service read by the factory is simply asked again.
TEST_F(BasicClientE2E, TransportErrorsOfTheServiceQueryNeverReachForTheUsbnic) {
    serve("olvex_k16",
          script({entry("GET", "/redfish/v1/UpdateService", R"({"drop": true}, {"drop": true},
                        {"drop": true}, {"drop": true}, {"status": 200, "body": {
                          "FirmwareInventory": {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory"},
                          "Actions": {"Oem": {"#QuonUpdateService.Install": {
                            "target": "/redfish/v1/UpdateService/Actions/Oem/QuonUpdateService.Install"}}}}})")}));
    ClientRun run = client({"inventory"});
    EXPECT_EQ(run.code, 0) << run.describe();
    EXPECT_EQ(run.devices.size(), 2u) << run.describe();
}

// A job interval of 0 is taken as the default interval of ten seconds.
TEST_F(BasicClientE2E, ZeroJobIntervalPollsAtTheDefaultInterval) {
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_10";
    serve("olvex_k17", script({entry("POST", kK17Push, located(202, task)),
                               entry("GET", task,
                                     R"({"body": {"Name": "Firmware Update", "TaskState": "Running",
                                     "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Running"}}}},
                           {"body": {"Name": "Firmware Update", "TaskState": "Completed",
                                     "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Completed"}}}})")}));
    ClientRun run = client({"update", image_.string()}, {"--job-interval", "0"});
    EXPECT_EQ(run.code, 0) << run.describe();
    EXPECT_EQ(with(requests(), "GET", task).size(), 2u) << listing(requests());
    EXPECT_EQ(run.count_sleeps(10000), 2) << run.describe();
    EXPECT_EQ(run.count_sleeps(0), 0) << run.describe();
}

// A GET that got no answer leaves no status behind: after a 503 the next
// GET held to its limit, or dropped, is not retried as if it were another
// 503. The transport still tries a dropped GET three times; a held one once.
TEST_F(BasicClientE2E, AGetWithoutAnAnswerIsNotRetriedForAnEarlierStatus) {
    struct Row {
        const char* name;
        std::string answers;  // of the inventory collection
        std::size_t gets;
        int pauses;  // of 10 s: after the 503 and between the dropped transfers
    };
    const Row rows[] = {
        {"503, then silent", R"({"status": 503}, {"silent": true})", 2, 1},
        {"silent", R"({"silent": true})", 1, 0},
        {"503, then dropped", R"({"status": 503}, {"drop": true})", 4, 3},
        {"dropped", R"({"drop": true})", 3, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve("olvex_k16", script({entry("GET", kInventory, row.answers)}));
        ClientRun run = client({"inventory"}, {"--request-limit-ms", "2000"});
        EXPECT_NE(run.code, 0) << run.describe();
        EXPECT_EQ(with(requests(), "GET", kInventory).size(), row.gets) << listing(requests());
        EXPECT_EQ(run.count_sleeps(10000), row.pauses) << run.describe();
        EXPECT_EQ(run.sleeps.size(), static_cast<std::size_t>(row.pauses)) << run.describe();
    }
}

// The time a run's waits measure: the pauses (which the client shortens but
// the library counts whole) and the real time of everything else. Only its
// lower bounds are asserted: a loaded machine stretches the real time, and
// what a run did is told by its requests and its pauses.
std::chrono::milliseconds measured_time(const ClientRun& run) {
    std::uint64_t paused = 0;
    for (std::uint64_t ms : run.sleeps) paused += ms;
    return run.took + std::chrono::milliseconds(paused);
}

// The job poll counts its cycles, not the time the controller takes to answer:
// a task whose every answer comes 800 ms late and that completes at the tenth
// cycle of --job-max-wait 10 at --job-interval 1 is followed to its end (ten
// GETs, ten pauses of 1 s). A GET inside the poll keeps its own retries,
// however short the poll's budget: a task monitor that answers 503 for good
// ends the update after the GET's eleven attempts 10 s apart, whether
// --job-max-wait is 5 s or 25 s.
TEST_F(BasicClientE2E, TheJobPollCountsItsCyclesAndItsGetKeepsItsRetries) {
    const std::string monitor = "/redfish/v1/TaskService/TaskMonitors/JID_503";
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_503";
    const std::string running =
        R"({"delay_ms": 800, "body": {"Name": "Firmware Update", "TaskState": "Running",
            "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Running"}}}})";
    std::string slowTask;
    for (int i = 0; i < 9; ++i) slowTask += running + ", ";
    slowTask += R"({"delay_ms": 800, "body": {"Name": "Firmware Update", "TaskState": "Completed",
                    "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Completed"}}}})";
    struct Row {
        const char* name;
        std::string answers;  // of the task, the last for good
        const char* maxWait;
        int code;
        std::size_t gets;
        int pausesOf1s, pausesOf10s;
        std::chrono::seconds least;
    };
    const Row rows[] = {
        {"answers 800 ms late, completed at the tenth cycle", slowTask, "10", 0, 10, 10, 0,
         std::chrono::seconds(18)},
        {"503 for good, 5 s", R"({"status": 503})", "5", kJobStatusQueryFailed, 11, 1, 10,
         std::chrono::seconds(101)},
        {"503 for good, 25 s", R"({"status": 503})", "25", kJobStatusQueryFailed, 11, 1, 10,
         std::chrono::seconds(101)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve("olvex_k17", script({entry("POST", kK17Push, located(202, monitor)),
                                   entry("GET", task, row.answers)}));
        ClientRun run = client(
            {"update", image_.string()},
            {"--request-limit-ms", "2000", "--job-max-wait", row.maxWait, "--job-interval", "1"});
        EXPECT_EQ(run.code, row.code) << run.describe();
        EXPECT_EQ(with(requests(), "GET", task).size(), row.gets) << listing(requests());
        // The poll's pauses of 1 s, and the GET's of 10 s before each retry.
        EXPECT_EQ(run.count_sleeps(1000), row.pausesOf1s) << run.describe();
        EXPECT_EQ(run.count_sleeps(10000), row.pausesOf10s) << run.describe();
        // No pause but those.
        EXPECT_EQ(run.sleeps.size(), static_cast<std::size_t>(row.pausesOf1s + row.pausesOf10s))
            << run.describe();
        EXPECT_GE(measured_time(run), row.least) << run.describe();
    }
}

// A read of a resource that answers 503 for good, with every retry loop
// around the GET's own retries, begins no attempt five minutes after its
// start (on the client's clock: its whole pauses and the real time of the
// rest): about 31 GETs 10 s apart, and no pause after the last, where each
// round of the caller's loop used to have five minutes of its own.
TEST_F(BasicClientE2E, ABusyReadEndsFiveMinutesAfterItsStart) {
    const std::string generation =
        "/redfish/v1/Systems/System.Embedded.1/Oem/Quon/QuonSystem/System.Embedded.1";
    struct Row {
        const char* name;
        std::string path;  // busy for good
        std::vector<std::string> operation;
        std::string firstRound;  // traced once by the first round of each read
        std::size_t reads;
    };
    const Row rows[] = {
        {"inventory collection",
         kInventory,
         {"inventory"},
         "getDeviceInventoryURLList HTTP Status: 503, sleepSec = 10, retCount = 10",
         1},
        {"update service",
         "/redfish/v1/UpdateService",
         {"inventory"},
         "retryQuerytoRedfishService HTTP Status: 503, RetryCount = 10,",
         1},
        // Four addresses wanted, one read: a read that gave up is not begun
        // again for the next one.
        {"update service of an update",
         "/redfish/v1/UpdateService",
         {"update", image_.string()},
         "retryQuerytoRedfishService HTTP Status: 503, RetryCount = 10,",
         1},
        // The factory's read of the generation and the update's own.
        {"system generation",
         generation,
         {"update", image_.string()},
         "QuerytoRedfishServiceSystemGeneration HTTP Status: 503, RetryCount = 3,",
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve("olvex_k16", script({entry("GET", row.path, R"({"status": 503})")}));
        std::filesystem::remove(trace_);
        ClientRun run = client(row.operation);
        EXPECT_NE(run.code, 0) << run.describe();
        const std::string trace = read_file(trace_).value_or("");
        std::size_t reads = 0;
        for (auto at = trace.find(row.firstRound); at != std::string::npos;
             at = trace.find(row.firstRound, at + 1))
            ++reads;
        ASSERT_EQ(reads, row.reads) << trace;
        // Attempts at 0, 10, ..., 300 s of each read; the last may fall past
        // 300 s by the requests' real time.
        const std::size_t gets = with(requests(), "GET", row.path).size();
        EXPECT_GE(gets, 30 * reads) << listing(requests());
        EXPECT_LE(gets, 31 * reads) << listing(requests());
        EXPECT_EQ(run.count_sleeps(10000), static_cast<int>(gets - reads)) << run.describe();
        // No pause but the GETs' own.
        EXPECT_EQ(run.sleeps.size(), gets - reads) << run.describe();
    }
}

// The job and readiness waits of an update count their cycles or their
// pauses, whatever the controller's answers take. The controller's own
// firmware ("Olvex" in the task's name) is polled at half the interval for
// the budget's cycles: 120 s at 10 s are 12 polls in 65 s of pauses, not 23
// in 120 s; at an interval of 1 s still a second apart, not back to back. A
// budget of 0 still polls once. Readiness answered at once is asked once a
// second and once more, with no pause after the last. Answers that take just
// under a second cost no cycle and no query: a 10 s wait of 1 s steps then
// lasts its ten pauses and its answers' time, about 20 s. A wait with less
// than an interval left pauses for what is left and asks once more, so a
// controller that gets ready, or a task that completes, in the last interval
// is not given up; answers 3 s late do not cut that interval short.
TEST_F(BasicClientE2E, WaitsCountTheirCyclesHoweverLongTheAnswersTake) {
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_1001";
    const std::string running = R"("TaskState": "Running", "TaskStatus": "OK",
                                   "Oem": {"Quon": {"JobState": "Running"}}}})";
    const std::string notReady = R"("body": {"Status": "NotReady", "ZMStatus": "NotReady"}})";
    struct Row {
        const char* name;
        std::string script;
        std::vector<std::string> options;
        int code;
        std::string polled;  // "METHOD path" of the wait's queries
        int polls;           // -1: not counted
        int pauses;          // of pauseMs, when the polls are counted
        std::chrono::seconds least;
        std::uint64_t pauseMs = 1000;
    };
    const auto pushed = [&](const std::string& taskAnswer) {
        return script(
            {entry("POST", kK17Push, located(202, task)), entry("GET", task, taskAnswer)});
    };
    const auto readiness = [&](const std::string& answer) {
        return std::string("{").append(entry("POST", kOlvexReadiness, answer)).append("}");
    };
    const std::string completed = R"("TaskState": "Completed", "TaskStatus": "OK",
                                     "Oem": {"Quon": {"JobState": "Completed"}}}})";
    // Each answer 3 s late: four, or five, that do not end the wait, then
    // one that does.
    std::string lateRunning, lateNotReady;
    for (int i = 0; i < 4; ++i)
        lateRunning +=
            R"({"delay_ms": 3000, "body": {"Name": "Firmware Update", )" + running + ", ";
    for (int i = 0; i < 5; ++i) lateNotReady += R"({"delay_ms": 3000, )" + notReady + ", ";
    const std::string olvexRunning = R"({"body": {"Name": "Firmware Update: Olvex", )" + running;
    std::string olvexNineRunning;
    for (int i = 0; i < 9; ++i) olvexNineRunning += olvexRunning + ", ";
    const std::string olvexCompleted =
        R"({"body": {"Name": "Firmware Update: Olvex", )" + completed;
    const Row rows[] = {
        // Ten polls a second apart, the last one "Completed", inside 20 s.
        {"controller firmware at an interval of 1 s",
         pushed(olvexNineRunning + olvexCompleted),
         {"--job-max-wait", "20", "--job-interval", "1"},
         0,
         "GET " + task,
         10,
         10,
         std::chrono::seconds(10)},
        // 10 s, then 11 cycles of 5 s; the budget's 120 s are not waited out.
        {"controller firmware, 120 s at 10 s",
         pushed(olvexRunning),
         {"--job-max-wait", "120", "--job-interval", "10"},
         kJobNotComplete,
         "GET " + task,
         12,
         11,
         std::chrono::seconds(65),
         5000},
        {"a budget of 0, the task completed",
         pushed(olvexCompleted),
         {"--job-max-wait", "0", "--job-interval", "10"},
         0,
         "GET " + task,
         1,
         0,
         std::chrono::seconds(0),
         10000},
        {"a task answered after 990 ms",
         pushed(R"({"delay_ms": 990, "body": {"Name": "Firmware Update", )" + running),
         {"--job-max-wait", "10", "--job-interval", "1"},
         kJobNotComplete,
         "GET " + task,
         10,
         10,
         std::chrono::seconds(19)},
        {"readiness answered at once",
         readiness("{" + notReady),
         {"--ready-max-wait", "10", "--ready-interval", "1"},
         kGeneralFailure,
         "POST " + kOlvexReadiness,
         11,
         10,
         std::chrono::seconds(10)},
        {"readiness answered after 900 ms",
         readiness(R"({"delay_ms": 900, )" + notReady),
         {"--ready-max-wait", "10", "--ready-interval", "1"},
         kGeneralFailure,
         "POST " + kOlvexReadiness,
         11,
         10,
         std::chrono::seconds(19)},
        // Queries after 0, 10, 20, 30 and 40 s of pauses answer 3 s late;
        // the sixth, after 50 s, finds the controller ready: the update goes
        // on (the task poll's 10 s).
        {"readiness that comes in the last interval",
         "{" +
             entry("POST", kOlvexReadiness,
                   lateNotReady + R"({"body": {"Status": "Ready", "ZMStatus": "Ready"}})") +
             ",\n" + entry("POST", kK17Push, located(202, task)) + ",\n" +
             entry("GET", task, R"({"body": {"Name": "Firmware Update", )" + completed) + "}",
         {"--ready-max-wait", "60", "--ready-interval", "10"},
         0,
         "POST " + kOlvexReadiness,
         6,
         6,
         std::chrono::seconds(75),
         10000},
        // Four polls answer "Running" 3 s late; the fifth of the six cycles
        // finds the task done.
        {"a task that completes in the last interval",
         pushed(lateRunning + R"({"delay_ms": 3000, "body": {"Name": "Firmware Update", )" +
                completed),
         {"--job-max-wait", "60", "--job-interval", "10"},
         0,
         "GET " + task,
         5,
         5,
         std::chrono::seconds(65),
         10000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve("olvex_k17", row.script);
        ClientRun run = client({"update", image_.string()}, row.options);
        EXPECT_EQ(run.code, row.code) << run.describe();
        EXPECT_EQ(run.count_sleeps(0), 0) << run.describe();
        const std::vector<std::string> sent = calls(requests());
        const auto polled = std::count(sent.begin(), sent.end(), row.polled);
        if (row.polls >= 0) {
            EXPECT_EQ(polled, row.polls) << listing(requests());
            EXPECT_EQ(run.count_sleeps(row.pauseMs), row.pauses) << run.describe();
        } else {
            EXPECT_GE(polled, 3) << listing(requests());
        }
        EXPECT_GE(measured_time(run), row.least) << run.describe();
    }
}

// Answers that try to send the client elsewhere, or that carry nothing
// usable: each fails with its code, and no request ever reaches another host
// or another port.
TEST_F(BasicClientE2E, HostileAnswersFailAndNeverLeadElsewhere) {
    RedfishSimOptions elsewhere;
    elsewhere.listen = "127.0.0.2";
    RedfishSimProcess other_host(elsewhere);
    RedfishSimProcess other_port(RedfishSimOptions{});
    const std::string foreign_host = "https://127.0.0.2:" + std::to_string(other_host.port());
    const std::string foreign_port = "https://127.0.0.1:" + std::to_string(other_port.port());
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_9";
    const std::string huge(17u << 20, 'x');

    auto push = [&](const std::string& location) {
        return script({entry("POST", kK17Push, located(202, location))});
    };
    auto push_then_task = [&](const std::string& task_answer) {
        return script(
            {entry("POST", kK17Push, located(202, task)), entry("GET", task, task_answer)});
    };
    struct Row {
        const char* name;
        std::string shape;
        std::string script;
        std::vector<std::string> operation;
        int code;
        std::string last;  // the run's last request: nothing followed it
        // Refused at once: no pause, and its last request sent only once.
        bool at_once = false;
    };
    // An update service whose answer names the targets given (JSON members).
    const std::string service = "/redfish/v1/UpdateService";
    auto update_service = [&](const std::string& members) {
        return script({entry("GET", service, R"({"body": {)" + members + "}}")});
    };
    const std::string k17_inventory =
        R"("FirmwareInventory": {"@odata.id": ")" + kInventory + R"("})";
    // A refused target of the update service: the factory fails, nothing
    // follows the update service's answer.
    auto refused_target = [&](const char* name, const std::string& shape,
                              const std::string& members, const std::string& operation) {
        std::vector<std::string> argv = {operation};
        if (operation != "inventory") argv.push_back(image_.string());
        return Row{name, shape, update_service(members), argv, kBadJson, "GET " + service};
    };
    // A K17 push whose task location is refused: nothing follows the push.
    auto refused_location = [&](const char* name, const std::string& location) {
        return Row{name,
                   "olvex_k17",
                   push(location),
                   {"update", image_.string()},
                   kGeneralFailure,
                   "POST " + kK17Push};
    };
    const std::vector<Row> rows = {
        refused_location("a task on another host", foreign_host + task),
        refused_location("a task on another port", foreign_port + task),
        refused_location("a host given as user information",
                         "https://127.0.0.1@127.0.0.2:" + std::to_string(other_host.port()) + task),
        refused_location("a path with '@'", task + "@127.0.0.2"),
        refused_location("a scheme-relative location",
                         "//127.0.0.2:" + std::to_string(other_host.port()) + task),
        refused_location("a '..' segment", "/redfish/v1/../../etc/passwd"),
        refused_location("a backslash", "/redfish/v1\\..\\TaskService/Tasks/1"),
        refused_location("a path outside the service", "/TaskService/Tasks/1"),
        {"a task answer that is not JSON",
         "olvex_k17",
         push_then_task(R"({"body": "<html/>"})"),
         {"update", image_.string()},
         kGeneralFailure,
         "GET " + task},
        {"a task answer without its states",
         "olvex_k17",
         push_then_task(R"({"body": {"Name": "Firmware Update"}})"),
         {"update", image_.string()},
         kGeneralFailure,
         "GET " + task},
        {"a task answer larger than any answer may be",
         "olvex_k17",
         push_then_task(R"({"body": )" + quoted(huge) + "}"),
         {"update", image_.string()},
         kJobStatusQueryFailed,
         "GET " + task},
        {"an inventory member on another host",
         "olvex_k16",
         script({entry("GET", kInventory,
                       R"({"body": {"Members": [{"@odata.id": ")" + foreign_host + kInventory +
                           R"(/Installed-1"}]}})")}),
         {"inventory"},
         kBadJson,
         "GET " + kInventory},
        {"a job on another host",
         "",
         script({entry("GET", kJobs,
                       R"({"body": {"Members": [{"@odata.id": ")" + foreign_host + kJobs +
                           R"(/JID_1"}]}})")}),
         {"delete-jobs"},
         kBadJson,
         "GET " + kJobs},
        // Targets of the update service itself: never requested, no image and
        // no credential sent to them.
        refused_target(
            "a multipart push URI that climbs out of the tree", "olvex_k17",
            k17_inventory +
                R"(, "MultipartHttpPushUri": "/redfish/v1/../../private/steal-image?x=1")",
            "update"),
        refused_target(
            "a rollback URI that climbs out of the tree", "olvex_k17",
            k17_inventory +
                R"(, "MultipartHttpPushUri": "/redfish/v1/../../private/steal-image?x=1")",
            "rollback"),
        refused_target("a K16 install target with a query and a fragment", "olvex_k16",
                       k17_inventory + R"(, "Actions": {"Oem": {"#QuonUpdateService.Install":
                           {"target": "/redfish/v1/../../cgi-bin/steal?x=1#frag"}}})",
                       "update"),
        refused_target("a push URI on another host", "olvex_k17",
                       k17_inventory + R"(, "HttpPushUri": ")" + foreign_host +
                           "/redfish/v1/UpdateService/update\"",
                       "update"),
        refused_target("an inventory on another port", "olvex_k17",
                       R"("FirmwareInventory": {"@odata.id": ")" + foreign_port + kInventory +
                           R"("}, "MultipartHttpPushUri": ")" + kK17Push + "\"",
                       "inventory"),
        [&] {
            Row row = refused_target("a controller that hands back foreign targets", "olvex_k17",
                                     R"("FirmwareInventory": {"@odata.id": ")" + foreign_port +
                                         kInventory + R"("}, "HttpPushUri": ")" + foreign_host +
                                         kK17Push + R"(", "MultipartHttpPushUri": ")" +
                                         foreign_host + kK17Push + "\"",
                                     "update");
            row.at_once = true;
            return row;
        }(),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve(row.shape, row.script);
        ClientRun run = client(row.operation);
        EXPECT_EQ(run.code, row.code) << run.describe() << listing(requests());
        const auto order = calls(requests());
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.back(), row.last) << listing(requests());
        for (const auto& r : requests()) EXPECT_NE(r.method, "DELETE") << r.line;
        if (row.at_once) {
            // Nothing was waited for, nothing asked again.
            EXPECT_TRUE(run.sleeps.empty()) << run.describe();
            EXPECT_EQ(std::count(order.begin(), order.end(), row.last), 1) << listing(requests());
        }
    }
    EXPECT_TRUE(other_host.requests().empty()) << listing(other_host.requests());
    EXPECT_TRUE(other_port.requests().empty()) << listing(other_port.requests());
}

// ---------------------------------------------------------------------------
// OAuth through the sandbox's simulated controller

class OAuthClientE2E : public SandboxFixture<> {
  protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        fs::create_directories(io_);
        write_file(io_ / "firmware.bin", image_bytes());
    }

    // The controller (ipmi-sim options; its USB-NIC starts off) with the
    // Redfish fixtures of a shape under tests/fixtures/redfish/client.
    void start(const std::vector<std::string>& controller, const std::string& shape) {
        fixtures(shape);
        write_file(io_ / "script.json", "{}");
        box_ =
            std::make_unique<Sandbox>(io_, Sandbox::Options{.platform = Sandbox::Platform::Custom});
        std::vector<std::string> options = controller;
        options.insert(options.end(), {"--usbnic", "off"});
        Sandbox::RedfishLink link{.service_args = {"--fixtures", Sandbox::inside_io("fixtures"),
                                                   "--script", Sandbox::inside_io("script.json"),
                                                   "--script-state",
                                                   Sandbox::inside_io("script-state.json")}};
        Result r = box_->set_up_simulated_platform(options, "", true, link);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    void fixtures(const std::string& shape) {
        fs::remove_all(io_ / "fixtures");
        fs::copy(source_dir() / "tests" / "fixtures" / "redfish" / "client" / shape,
                 io_ / "fixtures", fs::copy_options::recursive);
    }

    // Replaces one served resource (read at the next request).
    void fixture(const std::string& path, const std::string& json) {
        const fs::path dir = io_ / "fixtures" / fs::path(path).relative_path();
        fs::create_directories(dir);
        write_file(dir / "index.json", json);
    }

    // One client run with a fresh script; the records of this run only. The
    // USB-NIC is switched on and off `switches` times (none when the client
    // could not switch over to the controller).
    ClientRun client(const std::string& script_text, const std::vector<std::string>& operation,
                     const std::vector<std::string>& options = {}, int switches = 1) {
        write_file(io_ / "script.json", script_text);
        fs::remove(io_ / "script-state.json");
        const std::size_t redfish_before = records("redfish").size();
        const std::size_t ipmi_before = records("ipmi").size();
        const std::string trace = "out/trace-" + std::to_string(++runs_) + ".log";
        std::vector<std::string> argv = {QUON_REDFISH_CLIENT, "--oauth", "--fast-sleeps", "--trace",
                                         Sandbox::inside_io(trace)};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), operation.begin(), operation.end());
        ClientRun run = parse_output(box_->run(argv, {.timeout = std::chrono::seconds(180)}));
        expect_well_formed(run);
        EXPECT_EQ(run.usbnic_on, switches) << run.describe();
        EXPECT_EQ(run.usbnic_off, switches) << run.describe();

        redfish_.clear();
        const auto lines = records("redfish");
        for (std::size_t i = redfish_before; i < lines.size(); ++i) {
            redfish_.push_back(quon::testing::redfish_sim_detail::parse_record_line(lines[i]));
        }
        const auto ipmi = records("ipmi");
        ipmi_.assign(ipmi.begin() + static_cast<long>(std::min(ipmi_before, ipmi.size())),
                     ipmi.end());
        // Every request carried the token the controller had just handed out.
        for (const auto& r : redfish_) EXPECT_NE(r.status, 401) << r.line;
        const std::string token = read_file(io_ / "record" / "token").value_or("");
        const std::string logged = read_file(io_ / trace).value_or("");
        if (switches > 0) {
            EXPECT_FALSE(token.empty());
        }
        if (!token.empty()) {
            EXPECT_FALSE(has(run.raw.out + run.raw.err + logged, token)) << "the token leaked";
        }
        return run;
    }

    std::vector<std::string> records(const std::string& name) const { return box_->recorded(name); }

    // This run's IPMI requests as bytes (network function, command, data).
    std::vector<std::vector<int>> ipmi_requests() const {
        std::vector<std::vector<int>> out;
        for (const auto& line : ipmi_) {
            std::vector<int> bytes;
            std::size_t at = 0;
            while (at < line.size()) {
                std::size_t used = 0;
                bytes.push_back(std::stoi(line.substr(at), &used, 16));
                at += used;
                while (at < line.size() && line[at] == ' ') ++at;
            }
            out.push_back(bytes);
        }
        return out;
    }
    // The USB-NIC's switch requests (30 CF, pass-through mode), in order.
    std::vector<std::string> usbnic_switches() const {
        std::vector<std::string> out;
        for (const auto& b : ipmi_requests()) {
            if (b.size() < 12 || b[0] != 0x30 || b[1] != 0xcf || b[2] != 0x00 || b[6] != 0x00)
                continue;
            const bool on = b[3] == 0x00 ? b[11] != 0x00 : b[11] == 0x01;
            out.push_back(on ? "on" : "off");
        }
        return out;
    }
    // USB-NIC status reads (the library's IPMI probe) after the client's
    // switch-on was finished (the port query ends it) and before the next
    // switch request.
    int probes_before_reenable() const {
        const auto requests = ipmi_requests();
        int switches = 0;
        bool set_up = false;
        int probes = 0;
        for (const auto& b : requests) {
            if (b.size() < 2) continue;
            const bool is_switch =
                b.size() >= 12 && b[0] == 0x30 && b[1] == 0xcf && b[2] == 0x00 && b[6] == 0x00;
            if (is_switch && ++switches == 2) break;
            if (switches == 1 && b[0] == 0x2e && b[1] == 0x02) set_up = true;
            if (set_up && b.size() >= 3 && b[0] == 0x30 && b[1] == 0xcf && b[2] == 0x01) ++probes;
        }
        return probes;
    }
    std::string ipmi_listing() const {
        std::string text;
        for (const auto& line : ipmi_) text += line + "\n";
        return text;
    }

    std::string image() const { return Sandbox::inside_io("firmware.bin"); }

    int runs_ = 0;
    std::vector<RedfishSimRequest> redfish_;  // of the last run
    std::vector<std::string> ipmi_;           // of the last run
};

TEST_F(OAuthClientE2E, OpenBmcInventoryKeepsInstalledComponents) {
    start({"--bmc-kind", "openbmc"}, "openbmc");
    ClientRun run = client(script({}), {"inventory"});
    EXPECT_EQ(run.code, 0) << run.describe();
    std::vector<std::string> got;
    for (const Device& d : run.devices) got.push_back(d.summary());
    EXPECT_EQ(got,
              (std::vector<std::string>{
                  Device{"BMC image", "BMC image", "2.14.0", "25227", "FRMW", 2}.summary(),
                  Device{"Host firmware", "Host firmware", "1.9.2", "159", "BIOS", 2}.summary(),
                  Device{"CPLD", "CPLD", "0.8", "7731", "FRMW", 2}.summary()}))
        << run.describe();
    // Every member is read; the collection first.
    const auto order = calls(redfish_);
    EXPECT_LT(index_of(order, "GET " + kInventory),
              index_of(order, "GET " + kInventory + "/bmc_active"));
    for (const char* member :
         {"bmc_active", "bios_active", "bios_staged", "cpld_active", "psu_unknown"})
        EXPECT_EQ(with(redfish_, "GET", kInventory + "/" + member).size(), 1u) << member;
}

TEST_F(OAuthClientE2E, OpenBmcUpdateSetsApplyTimePushesAndAcceptsAStartingTask) {
    start({"--bmc-kind", "openbmc"}, "openbmc");
    const std::string task = "/redfish/v1/TaskService/Tasks/5";
    const std::string push_and_task =
        script({entry("PATCH", "/redfish/v1/UpdateService", R"({"status": 204})"),
                entry("POST", kOpenBmcPush, located(202, task)),
                entry("GET", task, R"({"body": {"TaskState": "Starting", "TaskStatus": "OK"}})")});
    ClientRun run = client(push_and_task, {"update", image()}, {"--job-interval", "4"});
    EXPECT_EQ(run.code, 0) << run.describe();
    EXPECT_FALSE(run.message.has_value()) << run.describe();

    const auto order = calls(redfish_);
    const int ready = index_of(order, "GET /redfish/v1/Managers/bmc");
    const int patch = index_of(order, "PATCH /redfish/v1/UpdateService");
    const int push = index_of(order, "POST " + kOpenBmcPush);
    const int poll = index_of(order, "GET " + task);
    ASSERT_TRUE(ready >= 0 && patch > ready && push > patch && poll > push) << listing(redfish_);
    EXPECT_EQ(with(redfish_, "GET", task).size(), 1u);
    const RedfishSimRequest& patched = redfish_[patch];
    EXPECT_EQ(patched.header("Content-Type"), "application/json");
    EXPECT_EQ(compact(patched.body.value_or("")),
              R"({"HttpPushUriOptions":{"HttpPushUriApplyTime":{"ApplyTime":"OnReset"}}})");
    const RedfishSimRequest& pushed = redfish_[push];
    ASSERT_EQ(pushed.parts.size(), 2u) << pushed.line;
    EXPECT_EQ(pushed.parts[0].name, "UpdateParameters");
    EXPECT_EQ(pushed.parts[0].content_type, "application/json");
    EXPECT_EQ(
        compact(pushed.parts[0].text.value_or("")),
        R"({"Targets":["/redfish/v1/Managers/bmc"],"Oem":{"Quon":{"OperationType":"update"}},)"
        R"("@Redfish.OperationApplyTime":"OnReset"})");
    EXPECT_EQ(pushed.parts[1].name, "UpdateFile");
    EXPECT_EQ(pushed.parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(pushed.parts[1].sha256, sha256_hex(io_ / "firmware.bin"));
    EXPECT_EQ(run.count_sleeps(4000), 1) << run.describe();

    // Not accepted, a task still starting is a failed one.
    ClientRun strict = client(push_and_task, {"update", image()}, {"--accept-starting", "0"});
    EXPECT_EQ(strict.code, kJobFailed) << strict.describe();
}

// The controller drops the connection while its task runs: it is resetting
// to apply the image. The client waits for it over IPMI, switches the
// USB-NIC off and on, and the readiness wait that follows decides.
TEST_F(OAuthClientE2E, OpenBmcLostConnectionWaitsForTheControllerThenItsReadiness) {
    start({"--bmc-kind", "openbmc"}, "openbmc");
    const std::string task = "/redfish/v1/TaskService/Tasks/6";
    const std::string dropping = script(
        {entry("PATCH", "/redfish/v1/UpdateService", R"({"status": 204})"),
         entry("POST", kOpenBmcPush, located(202, task)),
         entry("GET", task,
               R"({"body": {"TaskState": "Running", "TaskStatus": "OK"}}, {"drop": true})")});

    ClientRun run = client(dropping, {"update", image()}, {"--job-interval", "4"});
    EXPECT_EQ(run.code, 0) << run.describe();
    const auto polls = with(redfish_, "GET", task);
    ASSERT_GE(polls.size(), 2u) << listing(redfish_);
    EXPECT_EQ(polls[1].outcome, "dropped");
    // After the drop: the controller wait over IPMI (a 20 s pause before each
    // probe), the USB-NIC switched off and on, then the readiness query.
    EXPECT_GE(run.count_sleeps(20000), 1) << run.describe();
    EXPECT_EQ(usbnic_switches(), (std::vector<std::string>{"on", "off", "on", "off"}))
        << ipmi_listing();
    EXPECT_GE(probes_before_reenable(), 1) << ipmi_listing();
    const auto order = calls(redfish_);
    const int drop = index_of(order, "GET " + task, index_of(order, "GET " + task) + 1);
    EXPECT_GE(index_of(order, "GET /redfish/v1/Managers/bmc", drop), 0) << listing(redfish_);

    // A controller that comes back but never reports ready again: the
    // readiness wait after the reset gives up, and that is the result.
    const std::string bmc = "/redfish/v1/Managers/bmc";
    const std::string never_ready =
        script({entry("PATCH", "/redfish/v1/UpdateService", R"({"status": 204})"),
                entry("POST", kOpenBmcPush, located(202, task)),
                entry("GET", task,
                      R"({"body": {"TaskState": "Running", "TaskStatus": "OK"}}, {"drop": true})"),
                entry("GET", bmc,
                      R"({"body": {"Oem": {"Quon": {"BMCReady": "Ready"}}}},
                         {"body": {"Oem": {"Quon": {"BMCReady": "NotReady"}}}})")});
    ClientRun never =
        client(never_ready, {"update", image()},
               {"--job-interval", "4", "--ready-max-wait", "60", "--ready-interval", "20"});
    EXPECT_EQ(never.code, kGeneralFailure) << never.describe();
    const auto after = calls(redfish_);
    const int lost = index_of(after, "GET " + task, index_of(after, "GET " + task) + 1);
    ASSERT_GE(lost, 0) << listing(redfish_);
    EXPECT_LT(index_of(after, "GET " + bmc), index_of(after, "PATCH /redfish/v1/UpdateService"));
    // 60 s in steps of 20 s: four refusals after the reset, then it gives up.
    int asked_after = 0;
    for (int i = lost; i < static_cast<int>(after.size()); ++i)
        asked_after += after[i] == "GET " + bmc;
    EXPECT_EQ(asked_after, 4) << listing(redfish_);
    EXPECT_EQ(usbnic_switches(), (std::vector<std::string>{"on", "off", "on", "off"}))
        << ipmi_listing();
}

// The Olvex before K17 over OAuth: a transport error of the upload switches
// the USB-NIC off and on (the channel refresh) before the next try.
TEST_F(OAuthClientE2E, OlvexBeforeK17TransportErrorRefreshesTheChannel) {
    start({}, "olvex_k16");
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_403";
    ClientRun run =
        client(script({entry("POST", kInventory,
                             R"({"drop": true}, )" + located(201, kInventory + "/Available-1")),
                       entry("POST", kOlvexInstall, located(202, task)),
                       entry("GET", task,
                             R"({"body": {"Name": "Firmware Update", "TaskState": "Completed",
                                   "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Completed",
                                   "Message": "Updated", "MessageId": "RED001"}}}})")}),
               {"update", image()});
    EXPECT_EQ(run.code, 0) << run.describe();
    const auto uploads = with(redfish_, "POST", kInventory);
    ASSERT_EQ(uploads.size(), 2u) << listing(redfish_);
    EXPECT_EQ(uploads[0].outcome, "dropped");
    EXPECT_EQ(uploads[1].outcome, "answered");
    // Switched on by the client, off and on by the refresh, off at the end.
    EXPECT_EQ(usbnic_switches(), (std::vector<std::string>{"on", "off", "on", "off"}))
        << ipmi_listing();
    EXPECT_GE(run.count_sleeps(10000), 2) << run.describe();
    ASSERT_TRUE(run.message.has_value());
    EXPECT_EQ(run.message->second, "RED001");
}

// A controller before K17 announces its address "169.254.0.17" as 13 bytes
// (the terminating zero byte counted) or 12: the address is read from an
// answer that holds every announced byte. An answer cut by one byte is a
// failed request: the client does not switch over to what it holds, and no
// Redfish request, with the token or without, goes anywhere.
TEST_F(OAuthClientE2E, OlvexBeforeK17AddressIsReadOnlyFromAWholeAnswer) {
    struct Row {
        const char* name;
        std::vector<std::string> controller;
        const char* request;  // the address request, with the announced length
        bool read;
    };
    const Row rows[] = {
        {"with the zero byte, whole",
         {"--usbnic-length-with-nul"},
         "30 d6 01 00 0d 00 00 00",
         true},
        {"with the zero byte, cut by one byte",
         {"--usbnic-length-with-nul", "--fault", "cut=20:30:d6:01000d00@-1"},
         "30 d6 01 00 0d 00 00 00",
         false},
        {"without it, whole", {}, "30 d6 01 00 0c 00 00 00", true},
        {"without it, cut by one byte",
         {"--fault", "cut=19:30:d6:01000c00@-1"},
         "30 d6 01 00 0c 00 00 00",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start(row.controller, "olvex_k16");
        ClientRun run = client(script({}), {"inventory"}, {}, row.read ? 1 : 0);
        EXPECT_TRUE(has(ipmi_listing(), row.request)) << ipmi_listing();
        if (row.read) {
            EXPECT_EQ(run.code, 0) << run.describe();
            EXPECT_TRUE(has(run.raw.out, R"("address":"169.254.0.17")")) << run.describe();
            EXPECT_FALSE(run.devices.empty()) << run.describe();
        } else {
            EXPECT_NE(run.code, 0) << run.describe();
            EXPECT_FALSE(has(run.raw.out, "169.254.0.1")) << run.describe();
            EXPECT_TRUE(redfish_.empty()) << listing(redfish_);
        }
    }
}

// The controller's own firmware: the task names the controller, the
// controller resets while it installs (the connection drops), the client
// waits for it over IPMI, re-enables the USB-NIC and reads the job.
TEST_F(OAuthClientE2E, ControllerFirmwareUpdateFollowsTheJobAcrossTheReset) {
    start({}, "olvex_k16");
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_777";
    const std::string job = "/redfish/v1/JobService/Jobs/JID_777";
    ClientRun run = client(
        script({entry("POST", kInventory, located(201, kInventory + "/Available-25227-7.1.0")),
                entry("POST", kOlvexInstall, located(202, task)),
                entry("GET", task,
                      R"({"body": {"Name": "Firmware Update: Olvex", "TaskState": "Running",
                                   "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Running"}}}},
                         {"drop": true})"),
                entry("GET", job,
                      R"({"body": {"Id": "JID_777", "JobState": "Running", "JobStatus": "OK",
                                   "Messages": []}},
                         {"body": {"Id": "JID_777", "JobState": "Completed", "JobStatus": "OK",
                                   "Messages": [{"Message": "Olvex firmware updated.",
                                                 "MessageId": "RED002"}]}})")}),
        {"update", image()}, {"--job-interval", "10"});
    EXPECT_EQ(run.code, 0) << run.describe();
    ASSERT_TRUE(run.message.has_value()) << run.describe();
    EXPECT_EQ(run.message->first, "Olvex firmware updated.");
    EXPECT_EQ(run.message->second, "RED002");

    // The task's first answer names the controller; then the connection
    // drops (the transport's own tries of that GET are dropped too), and the
    // job is read once the controller is ready again.
    const auto order = calls(redfish_);
    const int first_poll = index_of(order, "GET " + task);
    const int dropped = index_of(order, "GET " + task, first_poll + 1);
    ASSERT_GE(dropped, 0) << listing(redfish_);
    const int ready_again = index_of(order, "POST " + kOlvexReadiness, dropped);
    const int job_read = index_of(order, "GET " + job);
    EXPECT_TRUE(ready_again > dropped && job_read > ready_again) << listing(redfish_);
    for (int i = dropped; i < static_cast<int>(order.size()); ++i) {
        if (order[i] != "GET " + task) continue;
        EXPECT_EQ(redfish_[i].outcome, "dropped") << listing(redfish_);
        EXPECT_LT(i, ready_again) << listing(redfish_);
    }
    // Controller firmware is polled at half the interval; the reset handling
    // pauses 40 s, and 20 s before each IPMI probe.
    EXPECT_GE(run.count_sleeps(5000), 2) << run.describe();
    EXPECT_EQ(run.count_sleeps(40000), 1) << run.describe();
    EXPECT_GE(run.count_sleeps(20000), 2) << run.describe();
    // IPMI: the USB-NIC re-enabled (off, on) between the client's own
    // switch-on and switch-off, and before it the probes of the two waits
    // (the controller wait and the IPMI wait) after the client's set-up.
    EXPECT_EQ(usbnic_switches(), (std::vector<std::string>{"on", "off", "on", "off"}))
        << ipmi_listing();
    EXPECT_GE(probes_before_reenable(), 2) << ipmi_listing();
    // After the reset the job itself is polled until it ends, without a
    // second reset handling.
    EXPECT_EQ(with(redfish_, "GET", job).size(), 2u) << listing(redfish_);
}

TEST_F(OAuthClientE2E, LockdownAndControllerWaitAnswerOverIpmi) {
    start({"--locked", "1"}, "olvex_k16");
    ClientRun locked = client(script({}), {"lockdown"});
    EXPECT_EQ(locked.code, 0) << locked.describe();
    EXPECT_EQ(locked.locked, 1) << locked.describe();
    ClientRun wait = client(script({}), {"wait"});
    EXPECT_EQ(wait.code, 0) << wait.describe();
    EXPECT_EQ(wait.count_sleeps(20000), 1) << wait.describe();
}

// Rollback rows that share a controller: the request, then the answer's
// outcome. `task` rows poll the task the answer names.
struct RollbackRow {
    const char* name;
    std::string answers;       // of the rollback POST
    std::string task_answers;  // of the task GET; empty: none
    int code;
    std::optional<std::pair<std::string, std::string>> message;
    std::size_t posts = 1;
    // The USB-NIC's switch requests of the run: the client's own, and a
    // channel refresh's in between.
    std::vector<std::string> switches = {"on", "off"};
};

const std::string kRollbackTask = "/redfish/v1/TaskService/Tasks/JID_88";

class RollbackE2E : public OAuthClientE2E {
  protected:
    void check_rows(const std::string& target, const std::vector<RollbackRow>& rows) {
        for (const RollbackRow& row : rows) {
            SCOPED_TRACE(row.name);
            std::vector<std::string> entries = {entry("POST", target, row.answers)};
            if (!row.task_answers.empty())
                entries.push_back(entry("GET", kRollbackTask, row.task_answers));
            ClientRun run = client(script(entries), {"rollback", image()});
            EXPECT_EQ(run.code, row.code) << run.describe() << listing(redfish_);
            EXPECT_EQ(run.message, row.message) << run.describe();
            EXPECT_EQ(usbnic_switches(), row.switches) << ipmi_listing();
            const auto posts = with(redfish_, "POST", target);
            ASSERT_EQ(posts.size(), row.posts) << listing(redfish_);
            ASSERT_EQ(posts[0].parts.size(), 2u) << posts[0].line;
            EXPECT_EQ(posts[0].parts[0].name, "UpdateFile");
            EXPECT_EQ(posts[0].parts[0].sha256, sha256_hex(io_ / "firmware.bin"));
            EXPECT_EQ(posts[0].parts[1].name, "UpdateParameters");
            EXPECT_EQ(compact(posts[0].parts[1].text.value_or("")),
                      R"({"@Redfish.OperationApplyTime":"Immediate",)"
                      R"("Oem":{"Quon":{"OperationType":"Rollback"}}})");
        }
    }
};

TEST_F(RollbackE2E, OlvexBeforeK17RollbackOutcomes) {
    start({}, "olvex_k16");
    const std::string task_location = located(202, kRollbackTask);
    check_rows(
        kFixedRollback,
        {
            {"an immediate success", R"({"body": {"response": "Success"}})", "", 0,
             std::make_pair(std::string("Success"), std::string(""))},
            {"an immediate failure", R"({"body": {"response": "Failed"}})", "", kGeneralFailure,
             std::make_pair(std::string("Failed"), std::string(""))},
            {"an immediate answer that is not JSON", R"({"body": "Success"})", "", kBadJson,
             std::nullopt},
            {"a task without a location", R"({"status": 202})", "", kGeneralFailure, std::nullopt},
            {"another 2xx answer", R"({"status": 204})", "", kGeneralFailure, std::nullopt},
            {"a task that completes", task_location,
             R"({"body": {"TaskState": "Running", "TaskStatus": "OK"}},
                       {"body": {"TaskState": "Completed", "TaskStatus": "OK"}})",
             0,
             std::make_pair(std::string("completed"), std::string("Rollback Update successful"))},
            {"a task that completes critical", task_location,
             R"({"body": {"TaskState": "Completed", "TaskStatus": "Critical"}})", kJobFailed,
             std::make_pair(std::string("completed"), std::string("Rollback Update Failed"))},
            {"busy twice", R"({"status": 503})", "", Http(503), std::nullopt, 2},
            {"a transport failure, a channel refresh, then success",
             R"({"drop": true}, {"body": {"response": "Success"}})",
             "",
             0,
             std::make_pair(std::string("Success"), std::string("")),
             2,
             {"on", "off", "on", "off"}},
        });
}

// The OpenBMC-based controller's rollback task: completed is success,
// anything else after three polls a failure.
TEST_F(RollbackE2E, OpenBmcRollbackFollowsItsTask) {
    start({"--bmc-kind", "openbmc"}, "openbmc");
    const std::string task_location = located(202, kRollbackTask);
    check_rows(
        kFixedRollback,
        {
            {"a task that completes", task_location,
             R"({"body": {"TaskState": "Running"}}, {"body": {"TaskState": "Completed"}})", 0,
             std::make_pair(std::string("completed"), std::string("Rollback Update successful"))},
            {"a task that keeps running", task_location, R"({"body": {"TaskState": "Running"}})",
             kGeneralFailure,
             std::make_pair(std::string("running"), std::string("Rollback Update Failed"))},
        });
    EXPECT_EQ(with(redfish_, "GET", kRollbackTask).size(), 3u) << listing(redfish_);
}

TEST_F(RollbackE2E, OlvexK17RollbackGoesToTheServicesRollbackUri) {
    start({"--generation", "60"}, "olvex_k17");
    check_rows(
        kK17Push,
        {{"a task monitor read as its task",
          located(202, "/redfish/v1/TaskService/TaskMonitors/JID_88"),
          R"({"body": {"TaskState": "Completed", "TaskStatus": "OK"}})", 0,
          std::make_pair(std::string("completed"), std::string("Rollback Update successful"))}});
    EXPECT_TRUE(with(redfish_, "POST", kFixedRollback).empty()) << listing(redfish_);

    // An update service without a rollback URI: nothing is posted.
    fixture("/redfish/v1/UpdateService",
            R"({"FirmwareInventory": {"@odata.id": ")" + kInventory +
                R"("}, "HttpPushUri": "/redfish/v1/UpdateService/update"})");
    ClientRun run = client(script({}), {"rollback", image()});
    EXPECT_EQ(run.code, kServiceUriMissing) << run.describe();
    for (const auto& r : redfish_) EXPECT_NE(r.method, "POST") << r.line;
}

// The generation query fails over IPMI (every answer is longer than any
// answer may be): no generation is made up, and nothing is posted.
TEST_F(RollbackE2E, RollbackWithoutAGenerationFails) {
    start({"--fault", "overlong:30:bd@-1"}, "olvex_k16");
    ClientRun run = client(script({}), {"rollback", image()});
    EXPECT_EQ(run.code, kGeneralFailure) << run.describe();
    EXPECT_EQ(run.step, "") << run.describe();
    EXPECT_FALSE(with(redfish_, "GET", "/redfish/v1/UpdateService").empty()) << listing(redfish_);
    for (const auto& r : redfish_) EXPECT_NE(r.method, "POST") << r.line;
    const std::string trace = read_file(io_ / "out" / "trace-1.log").value_or("");
    EXPECT_TRUE(has(trace, "Ended PopulateRollback() with error code as 57344")) << trace;
}

}  // namespace
}  // namespace quon::e2e
