// Host reset and firmware job deletion against redfish-sim on loopback with
// real libcurl: the objects come from the library's factory over OAuth (the
// simulated controller hands out a new token per request and redfish-sim
// accepts only the current one) or Basic authentication; every pause is
// recorded.
#include <cjson/cJSON.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "redfish/IWYRRedfishAuthMethod.h"
#include "redfish/WYRImplRedfishSystemAction.h"
#include "redfish_test_support.h"

namespace quon::redfish_test {
namespace {

using quon::testing::RedfishSimRequest;

constexpr char kResetPath[] = "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
constexpr char kJobsPath[] = "/redfish/v1/Managers/Olvex.Embedded.1/Jobs";
constexpr char kResetBody[] = "{\n\t\"ResetType\":\t\"ForceRestart\"\n}";
constexpr char kBasicUser[] = "operator";
constexpr char kBasicPassword[] = "Pw-4711";

std::string JobPath(const std::string& id) { return std::string(kJobsPath) + "/" + id; }

std::string Job(const std::string& id, const std::string& type) {
    return R"({"Id": ")" + id + R"(", "JobType": ")" + type + R"("})";
}

// A collection answer whose "Members" holds these elements (JSON texts).
std::string Collection(const std::vector<std::string>& members) {
    std::string body =
        R"({"@odata.id": "/redfish/v1/Managers/Olvex.Embedded.1/Jobs", "Members": [)";
    for (std::size_t i = 0; i < members.size(); ++i) body += (i ? ", " : "") + members[i];
    return body + "]}";
}

std::string Member(const std::string& reference) {
    cJSON* text = cJSON_CreateString(reference.c_str());
    char* printed = cJSON_PrintUnformatted(text);
    std::string member = std::string(R"({"@odata.id": )") + printed + "}";
    cJSON_free(printed);
    cJSON_Delete(text);
    return member;
}

// A script entry: every `method` request to `path` gets `status`.
std::string Answer(const std::string& method, const std::string& path, int status) {
    return "\"" + method + " " + path + R"(": [{"status": )" + std::to_string(status) + "}]";
}

std::string Script(const std::vector<std::string>& entries) {
    std::string script = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) script += (i ? ", " : "") + entries[i];
    return script + "}";
}

enum class Auth { kOAuth, kBasic };

struct Setting {
    std::string listen;
    Auth auth;
};

void PrintTo(const Setting& setting, std::ostream* out) {
    *out << setting.listen << (setting.auth == Auth::kOAuth ? " OAuth" : " Basic");
}

std::string SettingName(const ::testing::TestParamInfo<Setting>& info) {
    return std::string(info.param.listen == "::1" ? "IPv6" : "IPv4") +
           (info.param.auth == Auth::kOAuth ? "OAuth" : "Basic");
}

class SystemActionTest : public RedfishHost, public ::testing::WithParamInterface<Setting> {
  protected:
    void SetUp() override {
        RedfishHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    }

    void TearDown() override {
        action_.reset();
        delete oauth_;
        delete basic_;
        RedfishHost::TearDown();
    }

    // redfish-sim with the fixtures and script, demanding the setting's
    // credentials, and the library's object over it.
    IWYRRedfishSystemAction& serve(std::map<std::string, std::string> fixtures,
                                   const std::string& script = "") {
        quon::testing::RedfishSimOptions options;
        options.fixtures = std::move(fixtures);
        options.script = script;
        const bool oauth = GetParam().auth == Auth::kOAuth;
        if (!oauth) options.basic = {{kBasicUser, kBasicPassword}};
        start_sim(GetParam().listen, options, oauth);

        action_.reset();
        delete oauth_;
        oauth_ = nullptr;
        delete basic_;
        basic_ = nullptr;
        RedfishConnectionInfo connection;
        connection.socket = socket_info();
        if (oauth) {
            EXPECT_EQ(API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&oauth_), 0);
            connection.auth = AuthInfo{kAuthTypeOAuth, oauth_};
        } else {
            EXPECT_EQ(
                API_WYR_REDFISH::CreateRedfishBasicAuthIF(kBasicUser, kBasicPassword, &basic_), 0);
            connection.auth = AuthInfo{kAuthTypeBasic, basic_};
        }
        IWYRRedfishSystemAction* created = nullptr;
        EXPECT_EQ(API_WYR_REDFISH::CreateRedfishSystemActionIF(connection, &created), 0);
        action_.reset(created);
        return *action_;
    }

    std::vector<RedfishSimRequest> requests(const std::string& method) const {
        std::vector<RedfishSimRequest> out;
        for (auto& r : redfish_sim->requests())
            if (r.method == method) out.push_back(r);
        return out;
    }

    // Every request carried the setting's credentials and was let in.
    void expect_authorized() const {
        for (const auto& r : redfish_sim->requests()) {
            const std::string authorization = r.header("Authorization");
            if (GetParam().auth == Auth::kOAuth)
                EXPECT_EQ(authorization.rfind("bearer ", 0), 0u) << r.line;
            else
                EXPECT_EQ(authorization, "Basic b3BlcmF0b3I6UHctNDcxMQ==") << r.line;
            EXPECT_NE(r.status, 401) << r.line;
        }
    }

    std::unique_ptr<IWYRRedfishSystemAction> action_;
    IWYRRedfishOAuthMethod* oauth_ = nullptr;
    IWYRRedfishBasicAuthMethod* basic_ = nullptr;
};

TEST_P(SystemActionTest, ResetPostsOneForcedRestart) {
    auto& action = serve({}, Script({Answer("POST", kResetPath, 204)}));
    EXPECT_EQ(action.ResetSystem(), 0);
    const auto posts = redfish_sim->requests();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].path, kResetPath);
    EXPECT_EQ(posts[0].query, "");
    EXPECT_EQ(posts[0].body.value_or(""), kResetBody);
    const auto contentTypes = std::count_if(
        posts[0].headers.begin(), posts[0].headers.end(),
        [](const auto& header) { return strcasecmp(header.first.c_str(), "Content-Type") == 0; });
    EXPECT_EQ(contentTypes, 1);
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    if (GetParam().auth == Auth::kOAuth) {
        EXPECT_EQ(posts[0].header("Authorization"), "bearer " + current_token());
    }
    expect_authorized();
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_P(SystemActionTest, ResetReportsTheAnswerOfItsOneAttempt) {
    struct Case {
        std::string answer;
        int result;
    };
    const std::vector<Case> cases = {
        {R"({"status": 200, "body": {"Result": "ok"}})", 0},
        {R"({"status": 202})", 0},
        {R"({"status": 204})", 0},
        {R"({"status": 409})", 0xE199},
        {R"({"status": 400})", 0xE190},
        {R"({"status": 503})", 0xE1F7},
        // The connection closes without an answer: libcurl's "got nothing" (52).
        {R"({"drop": true})", 0xC034},
    };
    std::string sequence;
    for (const Case& c : cases) sequence += (sequence.empty() ? "" : ", ") + c.answer;
    auto& action = serve({}, std::string(R"({"POST )") + kResetPath + R"(": [)" + sequence + "]}");
    TraceMark mark;
    for (const Case& c : cases) EXPECT_EQ(action.ResetSystem(), c.result) << c.answer;
    EXPECT_EQ(requests("POST").size(), cases.size());
    EXPECT_EQ(redfish_sim->requests().size(), cases.size());
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_P(SystemActionTest, OnlyJobsOfTypeFirmwareUpdateAreDeleted) {
    auto& action = serve(
        {{kJobsPath,
          Collection({Member(JobPath("JID_1")), Member(JobPath("JID_2")), Member(JobPath("JID_3")),
                      Member(JobPath("JID_4")), Member(JobPath("JID_5")), R"({"Id": "JID_6"})",
                      R"({"@odata.id": ""})", R"("JID_7")", R"({"@odata.id": null})"})},
         {JobPath("JID_1"), Job("JID_1", "FirmwareUpdate")},
         {JobPath("JID_2"), Job("JID_2", "firmwareupdate")},
         {JobPath("JID_3"), Job("JID_3", "FirmwareUpdates")},
         {JobPath("JID_4"), Job("JID_4", "RAIDConfiguration")},
         {JobPath("JID_5"), R"({"Id": "JID_5"})"}},
        Script({Answer("DELETE", JobPath("JID_1"), 200)}));
    TraceMark mark;
    EXPECT_EQ(action.DeleteFirmwareJobs(), 0);
    const std::vector<std::string> expected = {
        "GET " + std::string(kJobsPath), "GET " + JobPath("JID_1"), "DELETE " + JobPath("JID_1"),
        "GET " + JobPath("JID_2"),       "GET " + JobPath("JID_3"), "GET " + JobPath("JID_4"),
        "GET " + JobPath("JID_5")};
    EXPECT_EQ(request_lines(), expected);
    expect_authorized();
    if (GetParam().auth == Auth::kOAuth) {
        // The DELETE carries a token of its own, fetched after the job's GET.
        const auto all = redfish_sim->requests();
        EXPECT_NE(all[2].header("Authorization"), all[1].header("Authorization"));
    }
    EXPECT_EQ(requests("DELETE").at(0).status, 200);
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("HTTP Status: 200"), std::string::npos);
    EXPECT_NE(trace.find("Ret code = 0"), std::string::npos);
    EXPECT_EQ(trace.find("Could not delete Job URL"), std::string::npos);
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_P(SystemActionTest, ARefusedDeletionDoesNotStopTheWalk) {
    auto& action = serve(
        {{kJobsPath, Collection({Member(JobPath("JID_1")), Member(JobPath("JID_2")),
                                 Member(JobPath("JID_3"))})},
         {JobPath("JID_1"), Job("JID_1", "FirmwareUpdate")},
         {JobPath("JID_2"), Job("JID_2", "FirmwareUpdate")},
         {JobPath("JID_3"), Job("JID_3", "FirmwareUpdate")}},
        Script({Answer("DELETE", JobPath("JID_1"), 204), Answer("DELETE", JobPath("JID_2"), 409),
                Answer("DELETE", JobPath("JID_3"), 200)}));
    TraceMark mark;
    EXPECT_EQ(action.DeleteFirmwareJobs(), 0xE011);
    const auto deletes = requests("DELETE");
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_EQ(deletes[0].path, JobPath("JID_1"));
    EXPECT_EQ(deletes[1].path, JobPath("JID_2"));
    EXPECT_EQ(deletes[2].path, JobPath("JID_3"));
    const std::string trace = mark.text();
    EXPECT_EQ(occurrences(trace, "Could not delete Job URL: "), 1u);
    EXPECT_NE(trace.find("Could not delete Job URL: " + JobPath("JID_2")), std::string::npos);
    EXPECT_NE(trace.find("Ret code = 57361"), std::string::npos);
    expect_authorized();
}

TEST_P(SystemActionTest, AnEmptyCollectionAsksNothingMore) {
    auto& action = serve({{kJobsPath, Collection({})}});
    EXPECT_EQ(action.DeleteFirmwareJobs(), 0);
    EXPECT_EQ(request_lines(), std::vector<std::string>{"GET " + std::string(kJobsPath)});
}

TEST_P(SystemActionTest, AJobThatCannotBeReadFailsTheDeletionButNotTheWalk) {
    auto& action = serve(
        {{kJobsPath, Collection({Member(JobPath("JID_1")), Member(JobPath("JID_2")),
                                 Member(JobPath("JID_3"))})},
         {JobPath("JID_2"), "not json"},
         {JobPath("JID_3"), Job("JID_3", "FirmwareUpdate")}},
        Script({Answer("GET", JobPath("JID_1"), 400), Answer("DELETE", JobPath("JID_3"), 200)}));
    TraceMark mark;
    EXPECT_EQ(action.DeleteFirmwareJobs(), 0xE011);
    const std::vector<std::string> expected = {
        "GET " + std::string(kJobsPath), "GET " + JobPath("JID_1"), "GET " + JobPath("JID_2"),
        "GET " + JobPath("JID_3"), "DELETE " + JobPath("JID_3")};
    EXPECT_EQ(request_lines(), expected);
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("Could not read Job URL: " + JobPath("JID_1")), std::string::npos);
    EXPECT_NE(trace.find("Could not read Job URL: " + JobPath("JID_2")), std::string::npos);
    EXPECT_EQ(trace.find("Could not delete Job URL"), std::string::npos);
}

TEST_P(SystemActionTest, MembersThatPointElsewhereAreNeverRequested) {
    const std::string root = std::string(kJobsPath) + "/";
    auto& action = serve(
        {{JobPath("JID_1"), Job("JID_1", "FirmwareUpdate")},
         {JobPath("JID_2"), Job("JID_2", "FirmwareUpdate")}},
        Script({Answer("DELETE", JobPath("JID_1"), 200), Answer("DELETE", JobPath("JID_2"), 200)}));
    const std::string self = redfish_sim->url();
    const std::string other = "https://" +
                              std::string(GetParam().listen == "::1" ? "[::2]" : "127.0.0.2") +
                              ":" + std::to_string(redfish_sim->port());
    const std::vector<std::string> hostile = {
        other + JobPath("JID_9"),
        redfish_sim->url_host() == "[::1]" ? "https://[::1]:1" + JobPath("JID_9")
                                           : "https://127.0.0.1:1" + JobPath("JID_9"),
        "http://" + redfish_sim->url_host() + ":" + std::to_string(redfish_sim->port()) +
            JobPath("JID_9"),
        "https://operator@" + redfish_sim->url_host() + ":" + std::to_string(redfish_sim->port()) +
            JobPath("JID_9"),
        root + "../../../Systems/System.Embedded.1",
        root + "%2e%2e/%2e%2e",
        root + "JID_9@198.51.100.7",
        root + "JID_9?$expand=*",
        root + "JID_9#frag",
        root + "JID_9\\..\\x",
        root + "JID 9",
        root + "JID_9\r\nX-Injected: 1",
        "/redfish/v2/Jobs/JID_9",
        "/Jobs/JID_9",
        "JID_9",
    };
    std::vector<std::string> members = {Member(JobPath("JID_1"))};
    for (const auto& reference : hostile) members.push_back(Member(reference));
    // The endpoint's own absolute URL is a path of this service.
    members.push_back(Member(self + JobPath("JID_2")));
    redfish_sim->set_fixture(kJobsPath, Collection(members));

    TraceMark mark;
    EXPECT_EQ(action.DeleteFirmwareJobs(), 0xE006);
    const std::vector<std::string> expected = {
        "GET " + std::string(kJobsPath), "GET " + JobPath("JID_1"), "DELETE " + JobPath("JID_1"),
        "GET " + JobPath("JID_2"), "DELETE " + JobPath("JID_2")};
    EXPECT_EQ(request_lines(), expected);
    const std::string trace = mark.text();
    EXPECT_EQ(occurrences(trace, "Job member refused"), hostile.size());
    EXPECT_EQ(trace.find("X-Injected"), std::string::npos);
    EXPECT_NE(trace.find("Ret code = 57350"), std::string::npos);
}

TEST_P(SystemActionTest, AnUnusableMemberOutranksARefusedDeletion) {
    auto& action =
        serve({{kJobsPath,
                Collection({Member(JobPath("JID_1")), Member(std::string(kJobsPath) + "/..")})},
               {JobPath("JID_1"), Job("JID_1", "FirmwareUpdate")}},
              Script({Answer("DELETE", JobPath("JID_1"), 500)}));
    TraceMark mark;
    EXPECT_EQ(action.DeleteFirmwareJobs(), 0xE006);
    EXPECT_EQ(requests("DELETE").size(), 1u);
    EXPECT_NE(mark.text().find("Could not delete Job URL: " + JobPath("JID_1")), std::string::npos);
}

TEST_P(SystemActionTest, ACollectionWithoutMembersProvesNothing) {
    const std::vector<std::string> bodies = {"not json",
                                             "",
                                             R"({"Members@odata.count": 0})",
                                             R"({"Members": {}})",
                                             R"({"Members": "none"})",
                                             R"([])"};
    auto& action = serve({});
    for (const std::string& body : bodies) {
        redfish_sim->set_fixture(kJobsPath, body);
        const std::size_t before = request_lines().size();
        EXPECT_EQ(action.DeleteFirmwareJobs(), 0xE006) << body;
        // The collection alone, asked once.
        EXPECT_EQ(request_lines().size(), before + 1) << body;
    }
    EXPECT_EQ(request_lines(),
              std::vector<std::string>(bodies.size(), "GET " + std::string(kJobsPath)));
}

TEST_P(SystemActionTest, MembersAreFoundWithoutRegardToCase) {
    auto& action =
        serve({{kJobsPath, R"({"members": [{"@ODATA.ID": ")" + JobPath("JID_1") + R"("}]})"},
               {JobPath("JID_1"), R"({"jobtype": "FirmwareUpdate"})"}},
              Script({Answer("DELETE", JobPath("JID_1"), 200)}));
    EXPECT_EQ(action.DeleteFirmwareJobs(), 0);
    EXPECT_EQ(requests("DELETE").size(), 1u);
}

TEST_P(SystemActionTest, AMissingCollectionGivesItsStatusAfterTheRetries) {
    auto& action = serve({});
    TraceMark mark;
    EXPECT_EQ(action.DeleteFirmwareJobs(), 0xE194);
    EXPECT_EQ(request_lines(), std::vector<std::string>(11, "GET " + std::string(kJobsPath)));
    // Between the attempts, none after the last.
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(10, 10'000));
    const std::string trace = mark.text();
    EXPECT_EQ(trace.find("HTTP Status:"), std::string::npos);
    EXPECT_NE(trace.find("Ret code = 57748"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SystemActionTest,
                         ::testing::Values(Setting{"127.0.0.1", Auth::kOAuth},
                                           Setting{"::1", Auth::kOAuth},
                                           Setting{"127.0.0.1", Auth::kBasic}),
                         SettingName);

// Objects built straight from an endpoint without a host: the factory
// refuses such an endpoint, so these are what a caller could still hold.
class SystemActionWithoutHostTest : public RedfishHost {
  protected:
    void SetUp() override {
        RedfishHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
        quon::testing::RedfishSimOptions options;
        options.script = Script({Answer("POST", kResetPath, 204)});
        start_sim("127.0.0.1", options, false);
        ASSERT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF(kBasicUser, kBasicPassword, &basic_),
                  0);
        connection_.socket.port = redfish_sim->port();
        connection_.auth = AuthInfo{kAuthTypeBasic, basic_};
    }

    void TearDown() override {
        delete basic_;
        RedfishHost::TearDown();
    }

    IWYRRedfishBasicAuthMethod* basic_ = nullptr;
    RedfishConnectionInfo connection_;
};

TEST_F(SystemActionWithoutHostTest, TheFactoryRefusesIt) {
    IWYRRedfishSystemAction* action = nullptr;
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishSystemActionIF(connection_, &action), 0xE00B);
    EXPECT_EQ(action, nullptr);
}

TEST_F(SystemActionWithoutHostTest, DeletionSendsNothingAndResetFailsInTheTransport) {
    WYRImplRedfishSystemAction action(connection_);
    TraceMark mark;
    EXPECT_EQ(action.DeleteFirmwareJobs(), 0xE000);
    EXPECT_EQ(mark.text().find("GET:"), std::string::npos);

    // The reset does not check the host itself: the transport's own answer
    // for the same request is its result.
    HTTPResponse response;
    const RedfishLibStatus transport =
        BuildCurlRequestInfo(connection_.socket, kResetPath, "", connection_.auth)
            .PostURL(kResetBody, {}, &response);
    ASSERT_NE(transport, 0);
    EXPECT_EQ(action.ResetSystem(), transport);
    EXPECT_TRUE(redfish_sim->requests().empty());
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(SystemActionWithoutHostTest, AResetBodyThatCannotBeBuiltIsNeverSent) {
    connection_.socket.host = "127.0.0.1";
    WYRImplRedfishSystemAction action(connection_);
    EXPECT_EQ(WYRImplRedfishSystemAction::BuildResetRequestBody(), kResetBody);
    cJSON_Hooks failing{[](std::size_t) -> void* { return nullptr; }, free};
    cJSON_InitHooks(&failing);
    const RedfishLibStatus result = action.ResetSystem();
    cJSON_InitHooks(nullptr);
    EXPECT_EQ(result, 0xE004);
    EXPECT_TRUE(redfish_sim->requests().empty());
    EXPECT_EQ(action.ResetSystem(), 0);
    EXPECT_EQ(redfish_sim->requests().size(), 1u);
}

}  // namespace
}  // namespace quon::redfish_test
