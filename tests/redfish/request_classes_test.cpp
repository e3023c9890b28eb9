// The request classes against redfish-sim with the controller's tokens, and
// the rule that no secret reaches a trace: the bearer tokens, passwords and
// the session headers of answers are searched for in the Redfish trace file
// and the IPMI trace file the run wrote.
#include <cstdio>

#include "redfish/WYRImplRedfishCRUDInterface.h"
#include "redfish/update_parameters.h"
#include "redfish_test_support.h"

namespace quon::redfish_test {
namespace {

class RequestClassesTest : public RedfishHost, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        RedfishHost::SetUp();
        // The IPMI library traces to zrmipmi_internal.log when this marker is
        // in the working folder as the helper starts.
        write_text(work_dir() / "qafdebuglog", "");
        // Initialize must succeed before the OAuth interface is created; an ASSERT in SetUp ends
        // the test before any request is made.
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
        ASSERT_EQ(API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&oauth_), 0);
        image_ = work_dir() / "image.bin";
        write_text(image_, std::string(5000, 'z'));
        quon::testing::RedfishSimOptions options;
        options.fixtures = {{"/redfish/v1", R"({"Id":"RootService"})"}};
        options.script = R"({"POST /redfish/v1/Actions": [{"status": 200,
            "body": {"Result": "done"}}],
            "POST /redfish/v1/Upload": [{"status": 202, "headers": {
            "Set-Cookie": "session=cookie-secret-5; Path=/", "X-Auth-Token": "xauth-secret-6",
            "Location": "/redfish/v1/TaskService/Tasks/1"}}]})";
        // The default `tokens = true` hands redfish-sim the controller's token file, so each
        // request must carry the controller's current bearer token.
        start_sim(GetParam(), options);
        connection_.socket = socket_info();
        connection_.auth = AuthInfo{kAuthTypeOAuth, oauth_};
        // TearDown sets this back to 0, so the next test does not inherit it.
        MultipartPushUriAvailable = 1;
    }

    void TearDown() override {
        // The interface created by CreateRedfishOAuthAuthIF in SetUp is deleted here.
        delete oauth_;
        MultipartPushUriAvailable = 0;
        RedfishHost::TearDown();
    }

    IWYRRedfishOAuthMethod* oauth_ = nullptr;
    RedfishConnectionInfo connection_;
    fs::path image_;
};

TEST_P(RequestClassesTest, GetReportsTheStatusAndKeepsTheErrorBody) {
    WYRRedfishGETURI get;
    HTTPResponse response;
    get.SetParameters("/redfish/v1", "", "");
    TraceMark mark;
    EXPECT_EQ(get.Execute(connection_, &response), 0);
    EXPECT_NE(mark.text().find(" GET URI Success HTTP Status: 200"), std::string::npos);
    get.SetParameters("/redfish/v1/Missing", "", "");
    // The expected code is 0xE000 plus the status: 404 is 0x194, giving 0xE194, while the response
    // still holds the 404 and its body.
    EXPECT_EQ(get.Execute(connection_, &response), 0xE194);
    EXPECT_EQ(response.status, 404);
    EXPECT_FALSE(response.BodyText().empty());
    EXPECT_NE(mark.text().find(" GET URI Failed Status: 404"), std::string::npos);
}

TEST_P(RequestClassesTest, PostSendsJsonWithOneContentType) {
    WYRRedfishPOSTURI post;
    HTTPResponse response;
    post.SetParameters("/redfish/v1/Actions", R"({"ResetType":"On"})", "");
    EXPECT_EQ(post.Execute(connection_, &response), 0);
    const auto requests = redfish_sim->requests();
    ASSERT_EQ(requests.size(), 1u);
    int contentTypes = 0;
    // Counts the Content-Type headers by name, so a header added twice fails even when both copies
    // say application/json.
    for (const auto& [name, value] : requests[0].headers) {
        if (name == "Content-Type") {
            ++contentTypes;
            EXPECT_EQ(value, "application/json");
        }
    }
    EXPECT_EQ(contentTypes, 1);
    EXPECT_EQ(requests[0].body, R"({"ResetType":"On"})");
}

TEST_P(RequestClassesTest, UploadsCarryTheFileAndTheirParameters) {
    HTTPResponse response;
    WYRRedfishFileUpload upload;
    upload.SetParameters("/redfish/v1/Upload", "", image_.string());
    EXPECT_EQ(upload.Execute(connection_, &response), 0);

    WYRRedfishFileUploadForPostData withData;
    withData.SetParameters("/redfish/v1/Upload", "", image_.string());
    EXPECT_EQ(withData.Execute(connection_, &response), 0);
    const std::string json = R"({"Targets":[]})";
    withData.SetParameters("/redfish/v1/Upload", json, image_.string());
    EXPECT_EQ(withData.Execute(connection_, &response), 0);
    // A null response pointer yields 0xE000, and the count of three requests below shows that this
    // call sent nothing.
    EXPECT_EQ(withData.Execute(connection_, nullptr), 0xE000);

    const auto requests = redfish_sim->requests();
    ASSERT_EQ(requests.size(), 3u);
    // The plain upload sends three parts with "sendfile" first. Empty JSON sends the default
    // update parameters first. Given JSON, the file goes first as "UpdateFile" and the JSON
    // second.
    ASSERT_EQ(requests[0].parts.size(), 3u);
    EXPECT_EQ(requests[0].parts[0].name, "sendfile");
    ASSERT_EQ(requests[1].parts.size(), 2u);
    EXPECT_EQ(requests[1].parts[0].name, "UpdateParameters");
    EXPECT_EQ(requests[1].parts[0].text, BuildDefaultUpdateParameters());
    ASSERT_EQ(requests[2].parts.size(), 2u);
    EXPECT_EQ(requests[2].parts[0].name, "UpdateFile");
    EXPECT_EQ(requests[2].parts[1].text, json);
}

TEST_P(RequestClassesTest, NoSecretReachesTheTraces) {
    const std::string password = "Pw-secret-91";
    HTTPResponse response;
    WYRRedfishGETURI get;
    get.SetParameters("/redfish/v1", "", "");
    EXPECT_EQ(get.Execute(connection_, &response), 0);
    WYRRedfishPOSTURI post;
    post.SetParameters("/redfish/v1/Actions",
                       R"({"UserName":"operator","Password":")" + password + R"("})", "");
    EXPECT_EQ(post.Execute(connection_, &response), 0);
    WYRRedfishFileUploadForPostData upload;
    upload.SetParameters("/redfish/v1/Upload", "", image_.string());
    EXPECT_EQ(upload.Execute(connection_, &response), 0);
    IWYRRedfishBasicAuthMethod* basic = nullptr;
    ASSERT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF("operator", password, &basic), 0);
    RedfishConnectionInfo basicConnection = connection_;
    basicConnection.auth = AuthInfo{kAuthTypeBasic, basic};
    // Its result is not checked; only what this Basic-auth request writes to the traces is
    // examined below.
    get.Execute(basicConnection, &response);
    delete basic;

    std::vector<std::string> secrets = {password, "cookie-secret-5", "xauth-secret-6",
                                        "T3BlcmF0b3I6UHctc2VjcmV0LTkx"};
    for (const auto& request : redfish_sim->requests()) {
        const std::string authorization = request.header("Authorization");
        // Keeps the text after "bearer " (7 characters) of each request's Authorization header as
        // a further secret.
        if (authorization.rfind("bearer ", 0) == 0) secrets.push_back(authorization.substr(7));
    }
    // Four fixed secrets plus a bearer token from each of the three OAuth requests give at least
    // 7; the Basic request adds none.
    ASSERT_GE(secrets.size(), 7u);
    // Each handed-out token is long enough that a part of it must not show either.
    for (std::size_t i = 4; i < secrets.size(); ++i) secrets[i] = secrets[i].substr(0, 24);

    const std::string redfishTrace = read_text(trace_file());
    const std::string ipmiTrace = read_text(work_dir() / "zrmipmi_internal.log");
    // These finds prove that both traces were written and that the headers were logged in redacted
    // form, so a secret's absence below means it was masked, not that nothing was traced.
    ASSERT_NE(redfishTrace.find("WYRRedfishFileUploadForPost header : Authorization = <redacted>"),
              std::string::npos);
    ASSERT_NE(redfishTrace.find("X-Auth-Token: <redacted>"), std::string::npos);
    ASSERT_NE(ipmiTrace.find(" 0x30 0xd6"), std::string::npos) << "the IPMI trace holds no dump";
    for (const std::string& secret : secrets) {
        EXPECT_EQ(redfishTrace.find(secret), std::string::npos) << secret;
        EXPECT_EQ(ipmiTrace.find(secret), std::string::npos) << secret;
        // The IPMI trace dumps bytes as " 0x%02x".
        std::string dump;
        // Renders at most the first 12 bytes of the secret in the IPMI dump's format; "Pw" becomes
        // " 0x50 0x77", catching a secret that was dumped as bytes rather than text.
        for (std::size_t i = 0; i < 12 && i < secret.size(); ++i) {
            char hex[8];
            std::snprintf(hex, sizeof hex, " 0x%02x", static_cast<unsigned char>(secret[i]));
            dump += hex;
        }
        EXPECT_EQ(ipmiTrace.find(dump), std::string::npos) << secret << ":" << dump;
    }
}

// family_name turns the parameters into the instance names IPv4 and IPv6.
INSTANTIATE_TEST_SUITE_P(Loopback, RequestClassesTest, ::testing::Values("127.0.0.1", "::1"),
                         family_name);

}  // namespace
}  // namespace quon::redfish_test
