// The transport with the real libcurl, loaded at run time, against redfish-sim
// on IPv4 and IPv6 loopback: the bearer token fetched over IPMI from the
// simulated controller for every request, the GET retry scheme with its
// recorded pauses, transport failures, redirects, the address-only rule, the
// header list and Basic authentication.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "redfish/IWYRRedfishAuthMethod.h"
#include "redfish_test_support.h"

namespace quon::redfish_test {
namespace {

constexpr int kGeneralFailure = 0xE000;
const std::vector<std::uint64_t> kNoSleeps;

std::vector<std::uint64_t> Pauses(std::size_t count) {
    return std::vector<std::uint64_t>(count, 10'000);
}

// A loopback port on which nothing listens.
int ClosedPort(const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in4;
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    const int port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    ::close(fd);  // bound but never listening: connections are refused
    return port;
}

class TransportTest : public RedfishHost, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        RedfishHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    }

    void TearDown() override {
        delete oauth_;
        oauth_ = nullptr;
        RedfishHost::TearDown();
    }

    AuthInfo OAuth() {
        if (oauth_ == nullptr) {
            EXPECT_EQ(API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&oauth_), 0);
        }
        return AuthInfo{kAuthTypeOAuth, oauth_};
    }

    quon::testing::RedfishSimProcess& Start(const std::string& script = "") {
        quon::testing::RedfishSimOptions options;
        options.fixtures = {{"/redfish/v1", R"({"Id":"RootService"})"}};
        options.script = script;
        return start_sim(GetParam(), options);
    }

    IWYRRedfishOAuthMethod* oauth_ = nullptr;
};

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
    EXPECT_EQ(recorded_sleeps(), Pauses(11));
    EXPECT_NE(mark.text().find("HttpStatus : 404, sleepSec = 10, RetCount = 10"),
              std::string::npos);
}

TEST_P(TransportTest, GetWithoutRetryMakesOneAttemptButStillPauses) {
    auto& server = Start(R"({"GET /redfish/v1/Busy": [{"status": 503}]})");
    HTTPResponse response;
    EXPECT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Busy", OAuth(), &response, false),
              0xE1F7);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(recorded_sleeps(), Pauses(1));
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
    EXPECT_EQ(recorded_sleeps(), Pauses(3));
    EXPECT_EQ(response.status, -1);
    EXPECT_EQ(response.body, nullptr);
}

TEST_P(TransportTest, AFailedTransferLeavesTheResponseUnchanged) {
    Start();
    HTTPResponse response;
    ASSERT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1", OAuth(), &response, true), 0);
    const std::stringstream* body = response.body.get();
    const std::stringstream* headers = response.headers.get();

    SocketInfo closed = socket_info();
    closed.port = ClosedPort(GetParam());
    const CurlRequestInfo request =
        BuildCurlRequestInfo(closed, "/redfish/v1/Actions", "lo", OAuth());
    EXPECT_EQ(request.PostURL("{}", WYRCurlCommon::AddAuthHeader(OAuth()), &response), 0xC007);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.get(), body);
    EXPECT_EQ(response.headers.get(), headers);
    EXPECT_NE(response.BodyText().find("RootService"), std::string::npos);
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
    }
    EXPECT_TRUE(server.requests().empty());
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
