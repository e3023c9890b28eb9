// POST, PATCH, DELETE and the uploads with the real libcurl against
// redfish-sim, each compared with what the curl command line sends for the
// same request to the same service: methods, bodies, content types, and the
// multipart parts with their order, names, file names, types and contents.
#include <sys/wait.h>
#include <unistd.h>

#include "redfish/update_parameters.h"
#include "redfish_test_support.h"
#include "support/fork_flushed.h"

namespace quon::redfish_test {
namespace {

// The curl command line itself (a real child process, not the library's
// program seam, which the fixture fakes).
int RunCurl(std::vector<std::string> args) {
    // Puts the curl binary and the flags -k (no certificate check), -s (silent) and -o /dev/null
    // in front of the caller's arguments, so only the request curl sends matters and not what it
    // prints. args is taken by value, so the caller's vector is left as it was.
    args.insert(args.begin(), {"/usr/bin/curl", "-k", "-s", "-o", "/dev/null"});
    std::vector<char*> argv;
    // Each argv entry points into a string held in args, so args must outlive the execv call. The
    // trailing nullptr ends the vector, as execv requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::quon::testing::fork_flushed();
    // In the child (pid 0), execv replaces the process. If execv returns, _exit(127) ends the
    // child at once without running the parent's test-framework cleanup.
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Returns the raw wait status, so 0 means curl ran and exited with code 0. A failed exec shows
    // up as exit code 127, and any curl error shows up as a non-zero status.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A comparable view of one recorded multipart part. The defaulted operator== lets EXPECT_EQ
// compare the whole part lists of our request and curl's by name, file name, type, content hash
// and length. The sha256 stands for the content, so text parts are compared without their text
// field.
struct PartView {
    std::string name, filename, contentType, sha256;
    std::uint64_t length;
    bool operator==(const PartView&) const = default;
};
// Lets gtest print a part that differs; the hash is left out of the printed form.
void PrintTo(const PartView& p, std::ostream* os) {
    *os << "{" << p.name << ", " << p.filename << ", " << p.contentType << ", " << p.length << "}";
}

// Keeps the recorded order, so comparing two lists also checks that the parts came in the same
// sequence.
std::vector<PartView> Parts(const quon::testing::RedfishSimRequest& request) {
    std::vector<PartView> parts;
    for (const auto& p : request.parts)
        parts.push_back({p.name, p.filename, p.content_type, p.sha256, p.length});
    return parts;
}

// Parameterized on the loopback address the simulator listens on, so every test runs once per
// address family.
class UploadsTest : public RedfishHost, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        RedfishHost::SetUp();
        // Both must succeed before any request is built, because Auth() hands oauth_ to every
        // request.
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
        ASSERT_EQ(API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&oauth_), 0);
        image_ = work_dir() / "firmware.bin";
        std::string bytes;
        // Pattern bytes (i * 7) & 0xff, so the content is not uniform. For example, byte 37 is 259
        // & 0xff = 3. A reordered or truncated body therefore changes the recorded hash.
        for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7) & 0xff));
        write_text(image_, bytes);
        quon::testing::RedfishSimOptions options;
        // The script sets the status each route answers with: 202 for the upload POST, 200 for
        // PATCH and 204 for DELETE.
        options.script = R"({"POST /redfish/v1/Upload": [{"status": 202}],
            "PATCH /redfish/v1/Settings": [{"status": 200}],
            "DELETE /redfish/v1/Jobs/7": [{"status": 204}]})";
        start_sim(GetParam(), options);
        // MultipartPushUriAvailable is a global. Clearing it here and in TearDown keeps the
        // multipart test's setting of 1 from leaking into the next test.
        MultipartPushUriAvailable = 0;
    }

    void TearDown() override {
        // The fixture owns oauth_ and deletes it once. If creation failed it is still nullptr, and
        // deleting nullptr does nothing.
        delete oauth_;
        MultipartPushUriAvailable = 0;
        RedfishHost::TearDown();
    }

    AuthInfo Auth() const { return AuthInfo{kAuthTypeOAuth, oauth_}; }
    CurlRequestInfo Request(const std::string& uri) const {
        // Every request goes to the simulator's socket over interface "lo" with the OAuth
        // credentials.
        return BuildCurlRequestInfo(socket_info(), uri, "lo", Auth());
    }
    HeaderMap Headers() const { return WYRCurlCommon::AddAuthHeader(Auth()); }

    // Sends the same request with curl, carrying the token redfish-sim holds now.
    void Curl(const std::string& uri, std::vector<std::string> args) {
        // The token file is read when Curl is called, so curl presents the token the simulator
        // holds after our request. The URL follows the header, and the caller's own arguments come
        // after both.
        args.insert(args.begin(), {"-H", "Authorization: bearer " + read_text(token_file_),
                                   redfish_sim->url(uri)});
        ASSERT_EQ(RunCurl(args), 0);
    }

    // Our request and curl's, in that order.
    std::pair<quon::testing::RedfishSimRequest, quon::testing::RedfishSimRequest> LastTwo() {
        auto requests = redfish_sim->requests();
        // Both requests are needed. With fewer than two, this records a failure and returns two
        // default requests, so the caller's checks run on empty values instead of indexing out of
        // range.
        EXPECT_GE(requests.size(), 2u);
        if (requests.size() < 2) return {};
        // Our request was sent first, so it is the second to last; curl's is the last.
        return {requests[requests.size() - 2], requests.back()};
    }

    IWYRRedfishOAuthMethod* oauth_ = nullptr;
    fs::path image_;
};

TEST_P(UploadsTest, PostPatchAndDeleteSendWhatCurlSends) {
    HTTPResponse response;
    HeaderMap json = Headers();
    // curl gets its Content-Type from -H, so our side sets the same header explicitly; otherwise
    // comparing the two headers would not test anything.
    json["Content-Type"] = "application/json";
    const std::string body = R"({"ResetType":"ForceRestart"})";

    EXPECT_EQ(Request("/redfish/v1/Upload").PostURL(body, json, &response), 0);
    EXPECT_EQ(response.status, 202);
    Curl("/redfish/v1/Upload", {"-X", "POST", "-H", "Content-Type: application/json", "-d", body});
    // ours and theirs bind to copies of the two recorded requests. Later steps assign new values
    // to them through std::tie, because structured bindings cannot be declared again.
    auto [ours, theirs] = LastTwo();
    EXPECT_EQ(ours.method, "POST");
    EXPECT_EQ(ours.method, theirs.method);
    EXPECT_EQ(ours.body, theirs.body);
    EXPECT_EQ(ours.header("Content-Type"), theirs.header("Content-Type"));

    EXPECT_EQ(Request("/redfish/v1/Settings").PatchURL(body, json, &response), 0);
    Curl("/redfish/v1/Settings",
         {"-X", "PATCH", "-H", "Content-Type: application/json", "-d", body});
    std::tie(ours, theirs) = LastTwo();
    EXPECT_EQ(ours.method, "PATCH");
    EXPECT_EQ(ours.body, theirs.body);
    EXPECT_EQ(ours.header("Content-Type"), theirs.header("Content-Type"));

    EXPECT_EQ(Request("/redfish/v1/Jobs/7").DeleteURL(Headers(), &response), 0);
    EXPECT_EQ(response.status, 204);
    Curl("/redfish/v1/Jobs/7", {"-X", "DELETE"});
    std::tie(ours, theirs) = LastTwo();
    EXPECT_EQ(ours.method, "DELETE");
    // A DELETE carries no body, so both sides must record a length of 0.
    EXPECT_EQ(ours.body_length, 0u);
    EXPECT_EQ(ours.body_length, theirs.body_length);
    // None of the three calls asked the test sleeper for a delay, so no retry pause was taken.
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>{});
}

TEST_P(UploadsTest, FormUploadSendsTheFileThenItsPathAndSubmit) {
    HTTPResponse response;
    EXPECT_EQ(Request("/redfish/v1/Upload").FileUpload(image_.string(), Headers(), &response), 0);
    // --form-string sends the value literally, so curl never reads a path that starts with @ or <
    // as a file. The expected form is the file under sendfile, then its full path, then
    // submit=send.
    Curl("/redfish/v1/Upload", {"-F", "sendfile=@" + image_.string(), "--form-string",
                                "filename=" + image_.string(), "--form-string", "submit=send"});
    const auto [ours, theirs] = LastTwo();
    ASSERT_EQ(ours.parts.size(), 3u);
    EXPECT_EQ(ours.parts[0].name, "sendfile");
    // The file part carries only the base name, while the second part's text carries the full
    // path.
    EXPECT_EQ(ours.parts[0].filename, "firmware.bin");
    EXPECT_EQ(ours.parts[0].length, fs::file_size(image_));
    EXPECT_EQ(ours.parts[1].name, "filename");
    EXPECT_EQ(ours.parts[1].text, image_.string());
    EXPECT_EQ(ours.parts[2].text, "send");
    EXPECT_EQ(Parts(ours), Parts(theirs));
}

TEST_P(UploadsTest, RollbackAndPostDataUploadsSendTheFileFirst) {
    const std::string json = R"({"Targets":["/redfish/v1/Managers/bmc"]})";
    // The same curl arguments serve both calls below. Both are expected to send the file first and
    // then the JSON parameters, each part with an explicit type.
    const std::vector<std::string> curlArgs = {
        "-F", "UpdateFile=@" + image_.string() + ";type=application/octet-stream", "-F",
        "UpdateParameters=" + json + ";type=application/json"};
    HTTPResponse response;
    const CurlRequestInfo request = Request("/redfish/v1/Upload");
    EXPECT_EQ(request.FileUploadForRollback(image_.string(), json, Headers(), &response), 0);
    Curl("/redfish/v1/Upload", curlArgs);
    auto [ours, theirs] = LastTwo();
    ASSERT_EQ(ours.parts.size(), 2u);
    EXPECT_EQ(ours.parts[0].name, "UpdateFile");
    EXPECT_EQ(ours.parts[0].content_type, "application/octet-stream");
    EXPECT_EQ(ours.parts[1].name, "UpdateParameters");
    EXPECT_EQ(ours.parts[1].content_type, "application/json");
    EXPECT_EQ(ours.parts[1].text, json);
    EXPECT_EQ(Parts(ours), Parts(theirs));

    // Reuses the same CurlRequestInfo, so one request object must serve a second upload.
    EXPECT_EQ(request.FileUploadWithPostData(image_.string(), json, Headers(), &response), 0);
    Curl("/redfish/v1/Upload", curlArgs);
    std::tie(ours, theirs) = LastTwo();
    EXPECT_EQ(Parts(ours), Parts(theirs));
}

TEST_P(UploadsTest, MultipartUploadSendsTheParametersOfItsKindFirst) {
    // With this flag set, MultipartFileUpload sends a two-part form. In
    // StreamedUploadSendsTheRawFile the flag stays 0 and the file goes as a raw body.
    MultipartPushUriAvailable = 1;
    const CurlRequestInfo request = Request("/redfish/v1/Upload");
    for (std::int32_t kind : {2, 1, 3}) {
        HTTPResponse response;
        EXPECT_EQ(request.MultipartFileUpload(image_.string(), Headers(), &response, kind), 0);
        // The expected parameters for each kind come from BuildUpdateParameters, so both sides use
        // the same builder.
        const std::string parameters = BuildUpdateParameters(kind);
        Curl("/redfish/v1/Upload",
             {"-F", "UpdateParameters=" + parameters + ";type=application/json", "-F",
              "UpdateFile=@" + image_.string() + ";type=application/octet-stream"});
        const auto [ours, theirs] = LastTwo();
        // Streaming kind into the assertion labels each failure with the iteration that produced
        // it.
        ASSERT_EQ(ours.parts.size(), 2u) << kind;
        EXPECT_EQ(ours.parts[0].name, "UpdateParameters");
        // value_or("?") turns a part without text into a plain mismatch instead of an exception.
        EXPECT_EQ(ours.parts[0].text.value_or("?"), parameters);
        EXPECT_EQ(ours.parts[1].name, "UpdateFile");
        EXPECT_EQ(Parts(ours), Parts(theirs)) << kind;
    }
}

TEST_P(UploadsTest, StreamedUploadSendsTheRawFile) {
    HTTPResponse response;
    // MultipartPushUriAvailable is still 0 from SetUp, so the body is the file itself. It is
    // matched against curl --data-binary by length, hash and Content-Type.
    EXPECT_EQ(
        Request("/redfish/v1/Upload").MultipartFileUpload(image_.string(), Headers(), &response, 2),
        0);
    Curl("/redfish/v1/Upload", {"--data-binary", "@" + image_.string()});
    const auto [ours, theirs] = LastTwo();
    EXPECT_FALSE(ours.multipart);
    EXPECT_EQ(ours.body_length, fs::file_size(image_));
    EXPECT_EQ(ours.body_sha256, theirs.body_sha256);
    EXPECT_EQ(ours.header("Content-Type"), theirs.header("Content-Type"));
}

TEST_P(UploadsTest, StreamedUploadOfAnUnreadableFileFailsBeforeAnyTransfer) {
    HTTPResponse response;
    const CurlRequestInfo request = Request("/redfish/v1/Upload");
    // Both a path that does not exist and a directory count as unreadable, and each returns
    // 0xE000.
    for (const fs::path& path : {work_dir() / "missing.bin", work_dir()}) {
        EXPECT_EQ(request.MultipartFileUpload(path.string(), Headers(), &response, 1), 0xE000);
    }
    // The simulator saw no request at all, and the status is still -1, so no HTTP answer was
    // recorded.
    EXPECT_TRUE(redfish_sim->requests().empty());
    EXPECT_EQ(response.status, -1);
}

// Runs every test once over IPv4 loopback and once over IPv6 loopback; family_name names each
// instance.
INSTANTIATE_TEST_SUITE_P(Loopback, UploadsTest, ::testing::Values("127.0.0.1", "::1"), family_name);

}  // namespace
}  // namespace quon::redfish_test
