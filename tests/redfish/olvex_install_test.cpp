// The Olvex before K17: the form upload guarded by the inventory's ETag, the
// install at the next reboot and the job that follows, with the upload's
// retries and USB-NIC channel refreshes and the checks on the locations the
// controller hands back; real libcurl against redfish-sim on loopback and the
// simulated controller over IPMI.
#include <optional>

#include "update_client_test_support.h"

namespace quon::redfish_test {
namespace {

// The location the upload answer points at; the install body must name exactly this path.
constexpr char kStagedImage[] = "/redfish/v1/UpdateService/FirmwareInventory/Available-BIOS-2.10.1";
constexpr char kTaskPath[] = "/redfish/v1/TaskService/Tasks/JID_482";

// Three inventory answers, each with its own ETag.
const std::vector<std::string> kInventoryAnswers = {
    answer(200, R"({"Members": []})", R"({"ETag": "\"W1\""})"),
    answer(200, R"({"Members": []})", R"({"ETag": "\"W2\""})"),
    answer(200, R"({"Members": []})", R"({"ETag": "\"W3\""})")};

// Builds a 200 task answer named "Task:BIOS" with status "OK"; only the states and the message
// pair vary.
std::string Task(const std::string& state, const std::string& jobState,
                 const std::string& message = "", const std::string& messageId = "") {
    return answer(200, task("Task:BIOS", state, "OK", jobState, message, messageId));
}

// Inventory, one upload answer sequence, an install that starts the task,
// and a task that completes at its second poll.
std::string FlowScript(const std::vector<std::string>& uploads) {
    // Each key is a method and a path; each answer sequence is served in order, so the task reads
    // "Running" at the first poll and "Completed" at the second.
    return script({{std::string("GET ") + kInventoryPath, kInventoryAnswers},
                   {std::string("POST ") + kUploadPath, uploads},
                   {std::string("POST ") + kInstallPath, {located(202, kTaskPath)}},
                   {std::string("GET ") + kTaskPath,
                    {Task("Running", "Running", "Job in progress.", "QU029"),
                     Task("Completed", "Completed", "Job completed successfully.", "QU036")}}});
}

// The Olvex before K17 with its own upload and install URIs, no readiness
// waits unless a test turns them on.
class OlvexInstallTest : public UpdateClientHost {
  protected:
    // The generation is set to kK16 and the readiness check is switched off, so no ZMService
    // request appears unless a test turns it back on.
    void SetUp() override {
        UpdateClientHost::SetUp();
        set_generation(kK16);
        waits.zmReadyCheck = 0;
    }

    // All tests here authenticate with OAuth and use the K16 upload and install URIs.
    WYRImplRedfishSoftwareUpdate& serve(const std::string& scriptText) {
        return serve_oauth(scriptText, olvex_k16_uris());
    }
};

TEST_F(OlvexInstallTest, AK16ImageIsUploadedWithTheETagAndInstalledAtTheNextReboot) {
    serve(FlowScript({located(202, kStagedImage)}));
    IWYRRedfishUpdateJobMessage* message = nullptr;
    EXPECT_EQ(client->UpdatePackage(image().c_str(), &message), 0);

    // The exact order: one inventory read, one upload, one install and two task polls, with no
    // extra requests in between.
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{
                  std::string("GET ") + kInventoryPath, std::string("POST ") + kUploadPath,
                  std::string("POST ") + kInstallPath, std::string("GET ") + kTaskPath,
                  std::string("GET ") + kTaskPath}));
    const auto upload = sent("POST", kUploadPath).at(0);
    // The first inventory answer's ETag, quotes included, goes out unchanged as the If-Match
    // value.
    EXPECT_EQ(upload.header("If-Match"), "\"W1\"");
    // The multipart form has three parts in this order: the image file, its path as text and a
    // fixed submit field.
    ASSERT_EQ(upload.parts.size(), 3u);
    EXPECT_EQ(upload.parts[0].name, "sendfile");
    EXPECT_EQ(upload.parts[0].filename, "firmware.bin");
    EXPECT_EQ(upload.parts[0].length, kImageLength);
    EXPECT_EQ(upload.parts[0].sha256, kImageSha256);
    EXPECT_EQ(upload.parts[1].name, "filename");
    // The filename part carries the full path passed to UpdatePackage, not just the file's base
    // name.
    EXPECT_EQ(upload.parts[1].text.value_or(""), image());
    EXPECT_EQ(upload.parts[2].name, "submit");
    EXPECT_EQ(upload.parts[2].text.value_or(""), "send");

    const auto install = sent("POST", kInstallPath).at(0);
    EXPECT_EQ(install.header("Content-Type"), "application/json");
    // The install asks for the staged image at the next reboot; both sides go through Formatted,
    // so only the JSON content is compared.
    EXPECT_EQ(install.body.value_or(""),
              Formatted(std::string(R"({"SoftwareIdentityURIs": [")") + kStagedImage +
                        R"("], "InstallUpon": "NextReboot"})"));

    // Two job polls, jobInterval apart; nothing else waited.
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{10'000, 10'000}));
    // The message object handed back carries the message and ID of the final task answer; the
    // caller must delete it.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetMessage(), "Job completed successfully.");
    EXPECT_EQ(message->GetMessageId(), "QU036");
    delete message;
}

TEST_F(OlvexInstallTest, ABusyControllerGetsThreeUploadsEachAfterAReadinessCheckAndAFreshETag) {
    // 503 and 401 are each retried three times, and the result is 0xE000 OR the status, e.g.
    // 0xE000 | 503 = 57847.
    for (const int status : {503, 401}) {
        SCOPED_TRACE(status);
        // With the readiness check on, every upload attempt is preceded by its own ZMService POST,
        // three in all.
        waits.zmReadyCheck = 1;
        sim.clear_requests();
        serve(script({{std::string("GET ") + kInventoryPath, kInventoryAnswers},
                      {std::string("POST ") + kUploadPath, {answer(status)}}}));
        sleeps.clear();
        // A seeded pair shows that a failed install clears the last job message instead of leaving
        // the earlier job's.
        LastJobMessage.Set("an earlier job", "QU001");
        TraceMark mark;
        EXPECT_EQ(client->InstallPackage(image().c_str()), 0xE000 | status);

        const auto uploads = sent("POST", kUploadPath);
        ASSERT_EQ(uploads.size(), 3u);
        // Every retry reads the inventory again, so each attempt carries the next answer's ETag:
        // W1, then W2, then W3.
        EXPECT_EQ(uploads[0].header("If-Match"), "\"W1\"");
        EXPECT_EQ(uploads[1].header("If-Match"), "\"W2\"");
        EXPECT_EQ(uploads[2].header("If-Match"), "\"W3\"");
        EXPECT_EQ(sent("POST", kZMServicePath).size(), 3u);
        EXPECT_TRUE(sent("POST", kInstallPath).empty());
        // One pause per failed attempt, three in all, each of 10'000.
        EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(3, 10'000));
        EXPECT_EQ(occurrences(mark.text(), "http Error: " + std::to_string(0xE000 | status)), 3u);
        // flow_runs counts channel refreshes; error answers trigger none, only lost connections
        // do.
        EXPECT_EQ(flow_runs, 0);
        EXPECT_EQ(LastJobMessage.GetMessage(), "");
        EXPECT_EQ(LastJobMessage.GetMessageId(), "");
    }
}

TEST_F(OlvexInstallTest, ALostConnectionRefreshesTheChannelBeforeTheNextUpload) {
    // The first upload loses its connection, the second gets 500, the third succeeds.
    serve(FlowScript({dropped(), answer(500), located(202, kStagedImage)}));
    TraceMark mark;
    EXPECT_EQ(client->InstallPackage(image().c_str()), 0);

    EXPECT_EQ(sent("POST", kUploadPath).size(), 3u);
    EXPECT_EQ(sent("POST", kInstallPath).size(), 1u);
    EXPECT_EQ(flow_runs, 1);
    const std::string trace = mark.text();
    const auto lost = trace.find("Curl Error: (0xC000|error) : ");
    const auto refreshed = trace.find("Refreshing the usbnic channel connection.");
    // 57844 is 0xE000 | 500, the second attempt's error; the refresh must fall between the lost
    // connection and this error.
    const auto busy = trace.find("http Error: 57844");
    ASSERT_NE(lost, std::string::npos);
    ASSERT_NE(refreshed, std::string::npos);
    ASSERT_NE(busy, std::string::npos);
    EXPECT_LT(lost, refreshed);
    EXPECT_LT(refreshed, busy);
    EXPECT_EQ(occurrences(trace, "Refreshing the usbnic channel connection."), 1u);
    // After the refresh the working connection still points at the simulator's port.
    EXPECT_EQ(client->WorkingConnection().socket.port, redfish_sim->port());
    EXPECT_EQ(LastJobMessage.GetMessageId(), "QU036");
    // The pause after the lost connection, the one after the 500 and the two
    // job polls, besides the refresh's own pauses.
    const auto flowSleeps = recorded_sleeps();
    // refresh_pauses gives the refresh's own pause count, so the total is that plus the four flow
    // pauses.
    EXPECT_EQ(flowSleeps.size(), 4 + refresh_pauses());
    EXPECT_EQ(flowSleeps, std::vector<std::uint64_t>(flowSleeps.size(), 10'000));
}

TEST_F(OlvexInstallTest, ATimeoutAfterTheLastRetryIsReturnedAtOnce) {
    serve(FlowScript({dropped(), dropped(), answer(408)}));
    TraceMark mark;
    // 0xE198 is 0xE000 | 408 = 57752: a timeout on the last attempt is returned at once, with no
    // http Error line and no install.
    EXPECT_EQ(client->InstallPackage(image().c_str()), 0xE198);
    EXPECT_EQ(sent("POST", kUploadPath).size(), 3u);
    EXPECT_TRUE(sent("POST", kInstallPath).empty());
    EXPECT_EQ(flow_runs, 2);
    EXPECT_EQ(mark.text().find("http Error"), std::string::npos);
    EXPECT_NE(mark.text().find("InstallPackage RetCode: 57752"), std::string::npos);
    // Two lost connections, each with its pause and its refresh; nothing
    // after the 408.
    const std::size_t flowSleeps = recorded_sleeps().size();
    // Each lost connection adds one pause plus one refresh's pauses; the 408 adds none.
    EXPECT_EQ(flowSleeps, 2 + 2 * refresh_pauses());
}

TEST_F(OlvexInstallTest, TheIfMatchConditionCarriesTheETagWhateverTheCaseOfItsName) {
    struct Case {
        const char* name;
        std::string inventory;
        std::optional<std::string> ifMatch;
    };
    // The ETag header is found whatever its case, a weak tag is passed on verbatim, and without an
    // ETag no If-Match header is sent at all.
    const std::vector<Case> cases = {
        {"ETag", answer(200, "{}", R"({"ETag": "W/\"7a\""})"), "W/\"7a\""},
        {"etag", answer(200, "{}", R"({"etag": "\"lower\""})"), "\"lower\""},
        {"ETAG", answer(200, "{}", R"({"ETAG": "\"upper\""})"), "\"upper\""},
        {"none", answer(200, "{}"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(script({{std::string("GET ") + kInventoryPath, {c.inventory}},
                      {std::string("POST ") + kUploadPath, {answer(400)}}}));
        sleeps.clear();
        TraceMark mark;
        // A 400 ends the upload at once with 0xE000 | 400 = 0xE190, after one attempt and with no
        // pause.
        EXPECT_EQ(client->InstallPackage(image().c_str()), 0xE190);
        const auto uploads = sent("POST", kUploadPath);
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].has_header("If-Match"), c.ifMatch.has_value());
        if (c.ifMatch) {
            EXPECT_EQ(uploads[0].header("If-Match"), *c.ifMatch);
        }
        EXPECT_NE(mark.text().find(c.ifMatch ? "Etag Data Found: True" : "Etag Data Found: False"),
                  std::string::npos);
        EXPECT_TRUE(recorded_sleeps().empty());
    }
}

TEST_F(OlvexInstallTest, LocationsOutsideTheControllersTreeAreNeverUsed) {
    struct Case {
        const char* name;
        std::string upload;   // the upload's answer
        std::string install;  // the install's answer
        int result;
        std::optional<std::string> installBody;  // nullopt: no install request
    };
    const std::string staged = Formatted(std::string(R"({"SoftwareIdentityURIs": [")") +
                                         kStagedImage + R"("], "InstallUpon": "NextReboot"})");
    // A rejected upload location stops before any install request; a rejected install location
    // still sends the install but yields 0xE000 without polling.
    const std::vector<Case> cases = {
        {"upload at another host",
         located(202, "https://198.51.100.7/redfish/v1/UpdateService/FirmwareInventory/A"),
         located(202, kTaskPath), 0xE000, std::nullopt},
        {"upload climbing out", located(202, "/redfish/v1/UpdateService/../../../etc/passwd"),
         located(202, kTaskPath), 0xE000, std::nullopt},
        {"upload with credentials", located(202, "/redfish/v1/UpdateService/A@198.51.100.7"),
         located(202, kTaskPath), 0xE000, std::nullopt},
        {"upload outside the tree", located(202, "/etc/passwd"), located(202, kTaskPath), 0xE000,
         std::nullopt},
        {"upload without location", answer(202), answer(400), 0xE190, ""},
        {"install at another host", located(202, kStagedImage),
         located(202, "https://203.0.113.9/redfish/v1/TaskService/Tasks/JID_482"), 0xE000, staged},
        {"install without location", located(202, kStagedImage), answer(202), 0xE000, staged},
        {"install job climbing out", located(202, kStagedImage),
         located(202, "/redfish/v1/TaskService/Tasks/.."), 0xE000, staged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(script({{std::string("GET ") + kInventoryPath, kInventoryAnswers},
                      {std::string("POST ") + kUploadPath, {c.upload}},
                      {std::string("POST ") + kInstallPath, {c.install}}}));
        sleeps.clear();
        EXPECT_EQ(client->InstallPackage(image().c_str()), c.result);
        const auto installs = sent("POST", kInstallPath);
        ASSERT_EQ(installs.size(), c.installBody ? 1u : 0u);
        if (c.installBody) {
            EXPECT_EQ(installs[0].body.value_or(""), *c.installBody);
        }
        // Nothing but the inventory, the upload and the install was asked.
        for (const auto& r : redfish_sim->requests())
            EXPECT_TRUE(r.path == kInventoryPath || r.path == kInstallPath) << r.path;
        // No pause is taken, since a rejected location is neither retried nor polled.
        EXPECT_TRUE(recorded_sleeps().empty());
    }
}

TEST_F(OlvexInstallTest, AControllerThatNeverGetsReadyGetsNoUpload) {
    waits.zmReadyCheck = 1;
    // The controller answers Busy to every readiness query, so after readyMaxWait of 60 the
    // install gives up before reading the inventory.
    waits.readyMaxWait = 60;
    serve(script({{std::string("GET ") + kInventoryPath, kInventoryAnswers},
                  {std::string("POST ") + kZMServicePath,
                   {answer(200, R"({"Status": "Busy", "ZMStatus": "Busy"})")}}}));
    TraceMark mark;
    EXPECT_EQ(client->InstallPackage(image().c_str()), 0xE000);
    EXPECT_FALSE(sent("POST", kZMServicePath).empty());
    EXPECT_TRUE(sent("GET", kInventoryPath).empty());
    EXPECT_TRUE(sent("POST", kUploadPath).empty());
    // 57344 is 0xE000, the result also returned above.
    EXPECT_NE(mark.text().find("Olvex not Ready Status: 57344"), std::string::npos);
}

TEST_F(OlvexInstallTest, AMissingPathOrRecordSendsNothing) {
    serve(FlowScript({located(202, kStagedImage)}));
    HTTPResponse response;
    // A null image path or a null response record fails with 0xE000 before any request is built.
    EXPECT_EQ(client->uploadFileToServer(nullptr, &response), 0xE000);
    EXPECT_EQ(client->uploadFileToServer(image().c_str(), nullptr), 0xE000);
    EXPECT_EQ(client->installFirmware("{}", nullptr), 0xE000);
    EXPECT_EQ(client->InstallPackage(nullptr), 0xE000);
    EXPECT_TRUE(redfish_sim->requests().empty());
}

TEST_F(OlvexInstallTest, TheInstallBodyNamesTheUploadedImage) {
    serve(FlowScript({located(202, kStagedImage)}));
    const std::string body = Formatted(std::string(R"({"SoftwareIdentityURIs": [")") +
                                       kStagedImage + R"("], "InstallUpon": "NextReboot"})");
    // The port lets the next case build an absolute URL on the simulator's own host and port.
    const std::string port = std::to_string(redfish_sim->port());
    // The location header is found in lowercase too, and an absolute URL on the controller's own
    // host gives the same body as the bare path.
    EXPECT_EQ(client->BuildInstallBody(std::string("HTTP/1.1 202 Accepted\r\nlocation: ") +
                                       kStagedImage + "\r\n\r\n"),
              body);
    EXPECT_EQ(client->BuildInstallBody("HTTP/1.1 202 Accepted\r\nLocation: https://127.0.0.1:" +
                                       port + kStagedImage + "\r\n\r\n"),
              body);
    // Without a location, or with one on another host, the body is empty.
    EXPECT_EQ(client->BuildInstallBody("HTTP/1.1 202 Accepted\r\n\r\n"), "");
    EXPECT_EQ(client->BuildInstallBody("HTTP/1.1 202 Accepted\r\nLocation: https://"
                                       "198.51.100.7/redfish/v1/A\r\n\r\n"),
              "");
}

}  // namespace
}  // namespace quon::redfish_test
