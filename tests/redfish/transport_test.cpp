// The transport with the real libcurl, loaded at run time, against redfish-sim
// on IPv4 and IPv6 loopback: the bearer token fetched over IPMI from the
// simulated controller for every request, the GET retry scheme with its
// recorded pauses, transport failures, redirects, the address-only rule, the
// header list and Basic authentication.
#include "transport_test_support.h"

QUON_RESET_BEFORE_EACH_TEST(quon::redfish::testing::reset_request_time_limit_for_testing);

namespace quon::redfish_test {
namespace {

TEST_P(TransportTest, EveryGetCarriesAFreshlyHandedOutBearerToken) {
    auto& server = Start();
    HTTPResponse response;
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1", OAuth(), &response, true), 0);
        tokens.push_back(current_token());
    }
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.BodyText().find("RootService"), std::string::npos);
    EXPECT_NE(response.HeaderText().find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(tokens[0], tokens[1]);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].status, 200);
        EXPECT_EQ(requests[i].header("Authorization"), "bearer " + tokens[i]);
    }
    EXPECT_EQ(recorded_sleeps(), kNoSleeps);
}

TEST_P(TransportTest, GetRetriesANotReadyServiceUntilItAnswers) {
    auto& server = Start(R"({"GET /redfish/v1/Busy": [{"status": 503}, {"status": 503},
        {"status": 503}, {"status": 200, "body": {"Id": "Ready"}}]})");
    HTTPResponse response;
    EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Busy", OAuth(), &response, true),
              0);
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(recorded_sleeps(), Pauses(3));
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.BodyText().find("Ready"), std::string::npos);
}

TEST_P(TransportTest, GetGivesUpAfterElevenAttemptsOnAMissingResource) {
    auto& server = Start();
    HTTPResponse response;
    TraceMark mark;
    EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Nothing", OAuth(), &response, true),
              0xE194);
    EXPECT_EQ(server.requests().size(), 11u);
    // No pause after the last attempt: it would only delay the caller.
    EXPECT_EQ(recorded_sleeps(), Pauses(10));
    EXPECT_NE(mark.text().find("HttpStatus : 404, sleepSec = 10, RetCount = 10"),
              std::string::npos);
}

TEST_P(TransportTest, GetWithoutRetryMakesOneAttemptAndNoPause) {
    auto& server = Start(R"({"GET /redfish/v1/Busy": [{"status": 503}]})");
    HTTPResponse response;
    TraceMark mark;
    EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Busy", OAuth(), &response, false),
              0xE1F7);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(recorded_sleeps(), kNoSleeps);
    EXPECT_NE(mark.text().find("HttpStatus : 503, sleepSec = 10, RetCount = 10"),
              std::string::npos);
}

TEST_P(TransportTest, OtherStatusesEndAtOnce) {
    Start(R"({"GET /redfish/v1/Bad": [{"status": 400}]})");
    HTTPResponse response;
    EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Bad", OAuth(), &response, true),
              0xE190);
    EXPECT_EQ(recorded_sleeps(), kNoSleeps);
}

TEST_P(TransportTest, ARefusedConnectionEndsAfterThreeTransfersWithTheCurlCode) {
    Start();
    SocketInfo socket = socket_info();
    socket.port = ClosedPort(GetParam());
    HTTPResponse response;
    EXPECT_EQ(WYRCurlCommon::GetURL(socket, "/redfish/v1", OAuth(), &response, true), 0xC000 | 7);
    // Between the transfers, not after the last.
    EXPECT_EQ(recorded_sleeps(), Pauses(2));
    EXPECT_EQ(response.status, -1);
    EXPECT_EQ(response.body, nullptr);
}

// libcurl's handle maker, which hands out a handle only while `g_handlesLeft`
// allows: the transport then cannot even begin a transfer.
using EasyInitFunction = CURL* (*)();
EasyInitFunction g_realEasyInit = nullptr;
int g_handlesLeft = 0;

CURL* RationedEasyInit() {
    if (g_handlesLeft <= 0) return nullptr;
    --g_handlesLeft;
    return g_realEasyInit();
}

// A transfer that gets no answer leaves no status and no streams behind, so
// nothing an earlier answer said is taken for this attempt's: a 503 followed
// by a dropped or unanswered GET, or by an attempt that cannot create its
// transfer handle, is not retried as a 503 again.
TEST_P(TransportTest, ATransferWithoutAnAnswerLeavesNoStatus) {
    quon::redfish::testing::set_request_time_limit_for_testing(milliseconds(1500));
    auto& server = Start(R"({"GET /redfish/v1/Dropping": [{"status": 503}, {"drop": true}],
                             "GET /redfish/v1/Silent": [{"status": 503}, {"silent": true}],
                             "GET /redfish/v1/NoHandle": [{"status": 503}]})");
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << "libcurl is loaded by the library's initialisation";
    g_realEasyInit = reinterpret_cast<EasyInitFunction>(::dlsym(library, "curl_easy_init"));
    ASSERT_NE(g_realEasyInit, nullptr);
    struct Restore {
        void* library;
        ~Restore() {
            curl_library::SetCurlFunction(curl_library::kEasyInit,
                                          reinterpret_cast<void*>(g_realEasyInit));
            ::dlclose(library);
        }
    } restore{library};
    struct Case {
        const char* uri;
        bool handleForTheFirstOnly;  // later transfers get no libcurl handle
        std::size_t requests;        // the 503, then what this attempt's transfers got
        std::vector<std::uint64_t> sleeps;
        int codeBase;
    };
    const Case cases[] = {
        // Three transfers of the second attempt, 10 s apart, then no more.
        {"/redfish/v1/Dropping", false, 4, Pauses(3), 0xC000},
        // The request had its time: not tried again.
        {"/redfish/v1/Silent", false, 2, Pauses(1), 0xC000},
        // Three transfers that never began, 10 s apart, then no more.
        {"/redfish/v1/NoHandle", true, 1, Pauses(3), kGeneralFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        sleeps.clear();
        g_handlesLeft = 1;
        curl_library::SetCurlFunction(curl_library::kEasyInit,
                                      c.handleForTheFirstOnly
                                          ? reinterpret_cast<void*>(&RationedEasyInit)
                                          : reinterpret_cast<void*>(g_realEasyInit));
        const std::size_t before = server.requests().size();
        HTTPResponse response;
        const int code = WYRCurlCommon::GetURL(socket_info(), c.uri, OAuth(), &response, true);
        curl_library::SetCurlFunction(curl_library::kEasyInit,
                                      reinterpret_cast<void*>(g_realEasyInit));
        EXPECT_EQ(code & 0xF000, c.codeBase) << std::hex << code;
        EXPECT_EQ(server.requests().size() - before, c.requests);
        EXPECT_EQ(recorded_sleeps(), c.sleeps);
        EXPECT_EQ(response.status, -1);
        EXPECT_EQ(response.body, nullptr);
    }

    // A single-attempt operation whose transfer fails leaves nothing of the
    // record's earlier answer either.
    HTTPResponse response;
    ASSERT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1", OAuth(), &response, true), 0);
    SocketInfo closed = socket_info();
    closed.port = ClosedPort(GetParam());
    const CurlRequestInfo request =
        BuildCurlRequestInfo(closed, "/redfish/v1/Actions", "lo", OAuth());
    EXPECT_EQ(request.PostURL("{}", WYRCurlCommon::AddAuthHeader(OAuth()), &response), 0xC007);
    EXPECT_EQ(response.status, -1);
    EXPECT_EQ(response.body, nullptr);
    EXPECT_EQ(response.headers, nullptr);
}

// A GET inside a wait keeps all its retries, however long the wait has
// lasted: whether the service answered 503 (eleven attempts) or dropped the
// connection (three transfers), each 10 s apart. A GET ends its retries
// once it has gone on for 300 s (here every answer takes 50 s to come).
TEST_P(TransportTest, GetRetriesEndWithTheirOwnBoundAlone) {
    auto& server = Start(R"({"GET /redfish/v1/Busy": [{"status": 503}],
                             "GET /redfish/v1/Dropping": [{"drop": true}]})",
                         false);
    struct Case {
        const char* name;
        const char* uri;
        std::uint64_t waitedBeforeMs;  // of the wait, before the GET begins
        int code;
        std::size_t requests;
        std::size_t pauses;  // of 10 s each
    };
    const Case cases[] = {
        {"503 at the start of a wait", "/redfish/v1/Busy", 0, 0xE1F7, 11, 10},
        {"dropped at the start of a wait", "/redfish/v1/Dropping", 0, 0xC000 | 52, 3, 2},
        {"503 in a wait of hours", "/redfish/v1/Busy", 20'000'000, 0xE1F7, 11, 10},
        {"dropped in a wait of hours", "/redfish/v1/Dropping", 20'000'000, 0xC000 | 52, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps.clear();
        const std::size_t before = server.requests().size();
        const quon::redfish::Wait wait("test wait");
        quon::testing::advance_monotonic_clock_for_testing(c.waitedBeforeMs);
        quon::redfish_test::SlowRequests quick(0);
        HTTPResponse response;
        EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), c.uri, quick.auth(), &response, true),
                  c.code);
        EXPECT_EQ(server.requests().size() - before, c.requests);
        EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(c.pauses, 10000));
        EXPECT_FALSE(wait.MustEnd());
    }
    sleeps.clear();
    const std::size_t before = server.requests().size();
    quon::redfish_test::SlowRequests slow(50'000);
    // Only the requests' 50 s and the pauses pass on the clock, however long
    // this machine takes to answer.
    quon::testing::hold_real_time_for_testing();
    const std::uint64_t start = quon::platform::monotonic_ms();
    HTTPResponse response;
    TraceMark mark;
    EXPECT_EQ(
        WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Busy", slow.auth(), &response, true),
        0xE1F7);
    // Attempts begin at 0, 60, ..., 300 s: the sixth is the last.
    EXPECT_EQ(slow.requests, 6);
    EXPECT_EQ(server.requests().size() - before, 6u);
    // None after the last attempt.
    EXPECT_EQ(recorded_sleeps(), Pauses(5));
    EXPECT_EQ(quon::redfish_test::seconds_since(start), 350u);
    EXPECT_NE(mark.text().find("GET not tried again"), std::string::npos);
}

TEST_P(TransportTest, AnAnswerPastSixteenMebibytesEndsTheTransfer) {
    quon::testing::RedfishSimOptions options;
    const std::string member(64, 'x');
    std::string huge = "{\"Members\": [";
    while (huge.size() < (17u << 20)) huge += "\"" + member + "\",";
    huge += "\"end\"]}";
    options.fixtures = {{"/redfish/v1", R"({"Id":"RootService"})"}, {"/redfish/v1/Huge", huge}};
    start_sim(GetParam(), options);
    HTTPResponse response;
    EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Huge", OAuth(), &response, false),
              0xC000 | 23);  // libcurl's write error
    EXPECT_EQ(response.body, nullptr);
    EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1", OAuth(), &response, false), 0);
}

// An answer of exactly the limit is kept whole; one byte more ends the transfer.
TEST_P(TransportTest, TheAnswerLimitIsSixteenMebibytesExactly) {
    const std::size_t limit = 16u << 20;
    auto body = [](std::size_t size) {
        std::string text = "{\"Pad\":\"";
        text += std::string(size - text.size() - 2, 'p');
        return text + "\"}";
    };
    quon::testing::RedfishSimOptions options;
    options.fixtures = {{"/redfish/v1", R"({"Id":"RootService"})"},
                        {"/redfish/v1/Exact", body(limit)},
                        {"/redfish/v1/OneMore", body(limit + 1)}};
    start_sim(GetParam(), options);
    HTTPResponse response;
    ASSERT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Exact", OAuth(), &response, false),
              0);
    EXPECT_EQ(response.BodyText(), body(limit));
    response.Clear();
    EXPECT_EQ(
        WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/OneMore", OAuth(), &response, false),
        0xC000 | 23);  // libcurl's write error
    EXPECT_EQ(response.body, nullptr);
}

TEST_P(TransportTest, HeaderValuesPaddedWithTabsAreTrimmed) {
    Start(R"({"GET /redfish/v1/Padded": [{"status": 202, "headers": {
        "Location": "\t/redfish/v1/TaskService/Tasks/9\t",
        "ETag": " \t\"e1\"\t "}}]})");
    HTTPResponse response;
    ASSERT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Padded", OAuth(), &response, true),
              0);
    ASSERT_NE(response.HeaderText().find("Location: \t/redfish"), std::string::npos)
        << response.HeaderText();
    std::map<std::string, std::string> headers;
    ParseHttpHeaders(response.HeaderText(), headers);
    EXPECT_EQ(headers["Location"], "/redfish/v1/TaskService/Tasks/9");
    EXPECT_EQ(headers["ETag"], "\"e1\"");
}

TEST_P(TransportTest, RedirectsAreNotFollowed) {
    auto& server = Start(R"({"GET /redfish/v1/Moved": [{"status": 302,
        "headers": {"Location": "/redfish/v1"}}]})");
    HTTPResponse response;
    EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Moved", OAuth(), &response, true),
              0xE000 | 302);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/redfish/v1/Moved");
}

TEST_P(TransportTest, OnlyAddressLiteralsAndPathsAreSent) {
    auto& server = Start();
    const SocketInfo good = socket_info();
    struct Case {
        std::string host;
        std::int32_t family;
        std::string uri;
    };
    const std::vector<Case> cases = {
        {"localhost", 0, "/redfish/v1"},
        {"[::1]", AF_INET6, "/redfish/v1"},  // two pairs of brackets in the URL
        {good.host, good.family, "@127.0.0.2/redfish/v1"},
        {good.host, good.family, "//127.0.0.2/redfish/v1"},
        {good.host, good.family, "/redfish/v1 HTTP/1.0"},
    };
    for (const Case& c : cases) {
        SocketInfo socket = good;
        socket.host = c.host;
        socket.family = c.family;
        HTTPResponse response;
        const CurlRequestInfo request = BuildCurlRequestInfo(socket, c.uri, "lo", OAuth());
        EXPECT_EQ(request.PostURL("{}", {}, &response), kGeneralFailure) << request.url;
        // The refusal cannot change: a GET fails at once, without retries.
        EXPECT_EQ(WYRCurlCommon::GetURL(socket, c.uri, OAuth(), &response, true), kGeneralFailure)
            << request.url;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(recorded_sleeps(), kNoSleeps);
}

TEST_P(TransportTest, HeadersGoInNameOrderAndOddEntriesAreNotSent) {
    auto& server = Start(R"({"POST /redfish/v1/Actions": [{"status": 204}]})");
    HeaderMap headers = WYRCurlCommon::AddAuthHeader(OAuth());
    headers["Content-Type"] = "application/json";
    headers["If-Match"] = "";
    headers["X-Note"] = "a\r\nInjected: 1";
    const CurlRequestInfo request =
        BuildCurlRequestInfo(socket_info(), "/redfish/v1/Actions", "lo", OAuth());
    HTTPResponse response;
    EXPECT_EQ(request.PostURL(R"({"A":1})", headers, &response), 0);
    EXPECT_EQ(response.status, 204);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("If-Match"));
    EXPECT_FALSE(requests[0].has_header("Injected"));
    EXPECT_FALSE(requests[0].has_header("X-Note"));
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.push_back(name);
    const auto authorization = std::find(names.begin(), names.end(), "Authorization");
    const auto contentType = std::find(names.begin(), names.end(), "Content-Type");
    ASSERT_NE(authorization, names.end());
    ASSERT_NE(contentType, names.end());
    EXPECT_LT(authorization, contentType);
}

TEST_P(TransportTest, BasicAuthenticationSendsUserAndPassword) {
    quon::testing::RedfishSimOptions options;
    options.fixtures = {{"/redfish/v1", R"({"Id":"RootService"})"}};
    options.basic = std::make_pair(std::string("operator"), std::string("Op-pass-77"));
    auto& server = start_sim(GetParam(), options, false);
    for (const char* password : {"Op-pass-77", ""}) {
        IWYRRedfishBasicAuthMethod* basic = nullptr;
        ASSERT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF("operator", password, &basic), 0);
        HTTPResponse response;
        const AuthInfo auth{kAuthTypeBasic, basic};
        WYRCurlCommon::GetURL(socket_info(), "/redfish/v1", auth, &response, false);
        EXPECT_EQ(response.status, *password ? 200 : 401);
        delete basic;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // base64("operator:Op-pass-77") and base64("operator:")
    EXPECT_EQ(requests[0].header("Authorization"), "Basic b3BlcmF0b3I6T3AtcGFzcy03Nw==");
    EXPECT_EQ(requests[1].header("Authorization"), "Basic b3BlcmF0b3I6");
}

// Credentials as some caller's Basic object hands them out.
class FixedBasicAuth : public IWYRRedfishBasicAuthMethod {
  public:
    FixedBasicAuth(std::string user, std::string password)
        : user_(std::move(user)), password_(std::move(password)) {}
    std::string GetUserName() override { return user_; }
    std::string GetPassword() override { return password_; }

  private:
    std::string user_, password_;
};

// libcurl would send a user name or password that holds a NUL byte cut at it:
// the service below takes the text before it, and a controller that echoed it
// would show a text never registered as a secret. A user name that holds a
// colon is split there by the service and never authenticates. Such
// credentials are refused when the Basic object is made, and any Basic
// object's are refused by the transport before a transfer.
TEST_P(TransportTest, CredentialsThatCannotBeSentAreRefusedBeforeAnyRequest) {
    quon::testing::RedfishSimOptions options;
    options.fixtures = {{"/redfish/v1", R"({"Id":"RootService"})"}};
    options.basic = std::make_pair(std::string("operator"), std::string("Op-pass-77"));
    auto& server = start_sim(GetParam(), options, false);
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string user, password;
        const char* reason;
    };
    for (const Case& c :
         {Case{"password", "operator", "Op-pass-77\0tail"s, "holds a NUL byte"},
          Case{"user name", "operator\0x"s, "Op-pass-77", "holds a NUL byte"},
          Case{"user name with a colon", "oper:ator", "Op-pass-77", "user name holds a colon"},
          Case{"user name ending in a colon", "operator:", "Op-pass-77",
               "user name holds a colon"}}) {
        SCOPED_TRACE(c.name);
        const TraceMark mark;
        IWYRRedfishBasicAuthMethod* basic = nullptr;
        EXPECT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF(c.user, c.password, &basic), 0xE00B);
        EXPECT_EQ(basic, nullptr);
        delete basic;
        EXPECT_NE(mark.text().find(std::string(c.reason) + " and cannot be sent as given"),
                  std::string::npos)
            << mark.text();

        FixedBasicAuth fixed(c.user, c.password);
        const AuthInfo auth{kAuthTypeBasic, &fixed};
        HTTPResponse response;
        EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1", auth, &response, true),
                  kGeneralFailure);
        const CurlRequestInfo request =
            BuildCurlRequestInfo(socket_info(), "/redfish/v1", "lo", auth);
        EXPECT_EQ(request.PostURL("{}", {}, &response), kGeneralFailure);
        EXPECT_EQ(response.status, -1);
        EXPECT_NE(mark.text().find(std::string(c.reason) + " and cannot be sent whole"),
                  std::string::npos)
            << mark.text();
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(recorded_sleeps(), kNoSleeps);
}

TEST_P(TransportTest, NoResponseRecordIsRefusedBeforeAnyTransfer) {
    auto& server = Start();
    EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1", OAuth(), nullptr, true),
              kGeneralFailure);
    const CurlRequestInfo request =
        BuildCurlRequestInfo(socket_info(), "/redfish/v1", "lo", OAuth());
    EXPECT_EQ(request.DeleteURL({}, nullptr), kGeneralFailure);
    EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Loopback, TransportTest, ::testing::Values("127.0.0.1", "::1"),
                         family_name);

TEST(BuildCurlRequestInfo, BuildsTheUrlAndCredentials) {
    SocketInfo socket;
    socket.host = "169.254.0.1";
    socket.port = 443;
    EXPECT_EQ(BuildCurlRequestInfo(socket, "/redfish/v1/Managers/bmc", "olvex", {}).url,
              "https://169.254.0.1:443/redfish/v1/Managers/bmc");
    socket.host = "fe80::1";
    socket.family = AF_INET6;
    EXPECT_EQ(BuildCurlRequestInfo(socket, "/redfish/v1", "olvex", {}).url,
              "https://[fe80::1]:443/redfish/v1");
    socket.port = 0;
    const CurlRequestInfo oauth = BuildCurlRequestInfo(socket, "", "olvex", {});
    EXPECT_EQ(oauth.url, "https://[fe80::1]:0");
    EXPECT_EQ(oauth.authType, kAuthTypeOAuth);
    EXPECT_EQ(oauth.interfaceName, "olvex");

    const AuthInfo basicWithoutObject{kAuthTypeBasic, nullptr};
    const CurlRequestInfo basic = BuildCurlRequestInfo(socket, "", "olvex", basicWithoutObject);
    EXPECT_EQ(basic.authType, kAuthTypeBasic);
    EXPECT_EQ(basic.userName, "");
    EXPECT_EQ(basic.password, "");
}

TEST(ConvertCodes, CombineWithTheirBases) {
    EXPECT_EQ(WYRCurlCommon::ConvertHttpStatus(200), 0);
    EXPECT_EQ(WYRCurlCommon::ConvertHttpStatus(299), 0);
    EXPECT_EQ(WYRCurlCommon::ConvertHttpStatus(404), 0xE194);
    EXPECT_EQ(WYRCurlCommon::ConvertHttpStatus(500), 0xE1F4);
    EXPECT_EQ(WYRCurlCommon::ConvertCurlCode(7), 0xC007);
}

}  // namespace
}  // namespace quon::redfish_test
