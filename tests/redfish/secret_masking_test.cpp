// The secrets the process holds (the Basic password and its base64
// credential, every access token handed out) never reach a trace line,
// whatever carries them back: a controller (redfish-sim) that echoes them in
// a body that is not JSON, under a member of any name, or in a header. Every
// file the run wrote is searched for them afterwards.
#include <cJSON.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "redfish/WYRImplRedfishCRUDInterface.h"
#include "redfish/inventory_parsers.h"
#include "redfish/redfish_log.h"
#include "redfish/secret_register.h"
#include "redfish_test_support.h"

namespace quon::redfish_test {
namespace {

// A JSON string value holding `text`, as a controller would quote it.
std::string Quoted(const std::string& text) {
    cJSON* value = cJSON_CreateString(text.c_str());
    char* printed = cJSON_PrintUnformatted(value);
    std::string out = printed;
    cJSON_free(printed);
    cJSON_Delete(value);
    return out;
}

// Every regular file below `dir`, with its text.
std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files[entry.path().string()] = read_text(entry.path());
    }
    return files;
}

TEST(Base64Encode, FollowsRfc4648) {
    const std::map<std::string, std::string> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"operator:Op-pass-77", "b3BlcmF0b3I6T3AtcGFzcy03Nw=="},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << in;
}

TEST(SecretRegister, MasksEverySecretTheLongestFirstAndAsJsonQuotesIt) {
    RegisterSecret("");
    EXPECT_EQ(MaskSecrets("nothing held"), "nothing held");
    RegisterSecret("pass-7");
    RegisterSecret("pass-7-longer");
    RegisterSecret("a\"b/c");
    RegisterSecret("pass-7");  // once is enough
    const std::map<std::string, std::string> cases = {
        {"x pass-7-longer y pass-7 z", "x <redacted> y <redacted> z"},
        {"pass-7pass-7", "<redacted><redacted>"},
        {R"({"n":"a\"b\/c","m":"a\"b/c","o":a"b/c})",
         R"({"n":"<redacted>","m":"<redacted>","o":<redacted>})"},
        {"pass-", "pass-"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MaskSecrets(in), out) << in;
}

TEST(LogFormatted, MasksRegisteredSecretsAnywhereAndBeforeTheCut) {
    const std::string secret = "Zq81-secret-Kp3";
    RegisterSecret(secret);
    TraceMark mark;
    REDFISH_LOG("echo: Basic %s, trailing", secret.c_str());
    // The secret straddles the 4095-character cut.
    LogFormatted("WYRCurlCommon", 9, "%s%s", std::string(4090, 'x').c_str(), secret.c_str());
    const std::string text = mark.text();
    EXPECT_NE(text.find("echo: Basic <redacted>, trailing"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(4090, 'x') + "<reda\n"), std::string::npos);
    EXPECT_EQ(text.find("Zq81"), std::string::npos);
}

// The inventory body is cut into lines: a secret across a cut, or in a
// member whose name says it is one, is still masked.
TEST(LogInventoryBody, GoesThroughTheSameRedaction) {
    const std::string password = "Inv-pass-4417";
    RegisterSecret(password);
    std::string body = R"({"Members":[{"Pad":")";
    body += std::string(quon::redfish::kInventoryLogPiece - body.size() - 5, 'p');
    body += password + R"("},{"Oem":{"AccessToken":"tok-inline-1"}}]})";
    ASSERT_LT(body.find(password), quon::redfish::kInventoryLogPiece);
    ASSERT_GT(body.find(password) + password.size(), quon::redfish::kInventoryLogPiece);
    TraceMark mark;
    quon::redfish::LogInventoryBody(body);
    const std::string text = mark.text();
    EXPECT_NE(text.find("QuonSoftwareInventory response : ------["), std::string::npos);
    for (const char* piece : {"Inv-p", "4417", "tok-inline-1"})
        EXPECT_EQ(text.find(piece), std::string::npos) << piece << "\n" << text;
}

// A text masked before shows the mask, not a secret: a secret that is a piece
// of "<redacted>" leaves the masks a text holds (by the header and member
// redaction, or an earlier masking) as they are, and masks every other copy.
// A secret that only begins inside a mask is masked.
TEST(SecretRegister, TheMaskIsNotMaskedAgain) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"e", "<redacted> e", "<redacted> <redacted>"},
        {"a", "Authorization: <redacted>", "Authoriz<redacted>tion: <redacted>"},
        {"d><", "<redacted><redacted>", "<redacted><redacted>"},
        {"d><", "<redacted><redacted x", "<redacte<redacted>redacted x"},
        {"ed>x", "<redacted>x", "<redact<redacted>"},
    };
    for (const auto& [secret, in, out] : cases) {
        quon::redfish::testing::reset_secret_register_for_testing();
        RegisterSecret(secret);
        EXPECT_EQ(MaskSecrets(in), out) << secret << " in " << in;
    }
    // Masking up to a cut, or a beginning of the text that the result did
    // not need to the end, gives the whole masking cut, also where telling a
    // mask from a secret needs what follows.
    quon::redfish::testing::reset_secret_register_for_testing();
    RegisterSecret("e");
    std::string text;
    for (int k = 0; k < 40; ++k) text += std::string(k % 5, 'x') + "<redacted>e<reda" + "e";
    const std::string whole = MaskSecrets(text);
    for (std::size_t limit = 0; limit <= whole.size(); ++limit)
        ASSERT_EQ(MaskSecrets(text, limit), whole.substr(0, limit)) << limit;
    // The cuts near what a beginning's masking gives, where the last bytes
    // read decide.
    for (std::size_t part = 0; part <= text.size(); ++part) {
        const std::size_t size = MaskSecrets(text.substr(0, part)).size();
        for (std::size_t limit = size > 40 ? size - 40 : 0; limit <= size; ++limit) {
            bool neededTheEnd = false;
            const std::string masked = MaskSecrets(text.substr(0, part), limit, &neededTheEnd);
            if (!neededTheEnd) {
                ASSERT_EQ(masked, whole.substr(0, limit)) << part << ", " << limit;
            }
        }
    }
}

// `text` with every `letter` but those of the masks it holds masked.
std::string MaskedLetter(const std::string& text, char letter) {
    const std::string mask = "<redacted>";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, mask.size(), mask) == 0) {
            out += mask;
            i += mask.size();
        } else {
            out += text[i] == letter ? mask : std::string(1, text[i]);
            ++i;
        }
    }
    return out;
}

// An inventory answer is masked once, as it is written: with a password of
// one letter, each copy of the letter becomes one "<redacted>" (and the mask
// of a secret member stays one), so the lines, joined, are the answer with
// the letter masked and nothing more; each line holds at most a piece.
TEST(LogInventoryBody, IsMaskedOnceWhateverThePassword) {
    std::string body = R"({"Members":[)";
    for (int member = 0; member < 300; ++member) {
        body += std::string(member == 0 ? "" : ",") + R"({"ElementName":"Olvex Adapter )" +
                std::to_string(member) +
                R"(","Status":"Installed","Version":"3.2.1","ComponentType":"FRMW"})";
    }
    body += R"(],"Oem":{"Password":"<redacted>"}})";
    ASSERT_GT(body.size(), 10 * quon::redfish::kInventoryLogPiece);
    for (const char letter : {'a', 'e'}) {
        SCOPED_TRACE(letter);
        quon::redfish::testing::reset_secret_register_for_testing();
        RegisterSecret(std::string(1, letter));
        TraceMark mark;
        quon::redfish::LogInventoryBody(body);
        const std::string text = mark.text();
        EXPECT_EQ(text.find("<red<redacted>"), std::string::npos);
        EXPECT_EQ(text.find("<r<redacted>"), std::string::npos);
        // The message parts of the lines between the first and the last.
        const std::string source = "inventory_parsers.cpp:";
        std::vector<std::string> parts;
        for (std::size_t at = text.find(source); at != std::string::npos;
             at = text.find(source, at)) {
            const std::size_t begin = at + source.size() + 5 + 2;
            const std::size_t end = text.find('\n', begin);
            parts.push_back(text.substr(begin, end - begin));
            at = end;
        }
        ASSERT_GE(parts.size(), 3u);
        EXPECT_EQ(parts.front(), MaskedLetter("QuonSoftwareInventory response : ------[", letter));
        EXPECT_EQ(parts.back(), "]------");
        std::string joined;
        for (std::size_t k = 1; k + 1 < parts.size(); ++k) {
            EXPECT_LE(parts[k].size(), quon::redfish::kInventoryLogPiece);
            joined += parts[k];
        }
        const std::string expected = MaskedLetter(body, letter);
        EXPECT_EQ(joined, expected);
        // Near the answer's size: each letter grew by nine characters.
        EXPECT_LT(text.size(), expected.size() + parts.size() * 64);
    }
}

class SecretMaskingTest : public RedfishHost, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        RedfishHost::SetUp();
        // The IPMI library traces into the working folder too.
        write_text(work_dir() / "qafdebuglog", "");
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    }

    // Nothing of `secrets` in the Redfish trace or in any file of the working
    // folder (the IPMI trace among them).
    void ExpectNowhere(const std::vector<std::string>& secrets) {
        std::map<std::string, std::string> files = FilesBelow(work_dir());
        // The simulated controller's own record of the token it handed out.
        files.erase(token_file_.string());
        files[trace_file().string()] = read_text(trace_file());
        ASSERT_FALSE(files[trace_file().string()].empty());
        for (const auto& [path, text] : files) {
            for (const std::string& secret : secrets)
                EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
        }
    }
};

TEST_P(SecretMaskingTest, BasicCredentialsEchoedByTheControllerReachNoFile) {
    const std::string user = "fwadmin";
    const std::string password = "Pa\"ss/w0rd-6203";
    const std::string credential = Base64Encode(user + ":" + password);
    const std::string quoted = Quoted(password);  // "Pa\"ss/w0rd-6203", quotes included
    const std::string escaped = quoted.substr(1, quoted.size() - 2);
    std::string slashEscaped = escaped;
    slashEscaped.replace(slashEscaped.find('/'), 1, "\\/");
    quon::testing::RedfishSimOptions options;
    options.basic = std::make_pair(user, password);
    options.script = R"({
      "POST /redfish/v1/Echo": [{"status": 400,
        "headers": {"Content-Type": "text/plain", "X-Echo": )" +
                     Quoted("Basic " + credential) + R"(},
        "body": )" + Quoted("refused Basic " + credential + " for " + password) +
                     R"(}],
      "GET /redfish/v1/Echo": [
        {"status": 503, "body": {"Note": )" +
                     quoted + R"(, "Deep": {"Cred": )" + Quoted("Basic " + credential) + R"(}}},
        {"status": 200, "body": )" +
                     Quoted("plain " + slashEscaped) + R"(}],
      "POST /redfish/v1/Upload": [{"status": 202,
        "headers": {"Location": )" +
                     Quoted("/redfish/v1/TaskService/Tasks/" + credential) + R"(},
        "body": )" + Quoted("stored for " + credential) +
                     R"(}]})";
    start_sim(GetParam(), options, false);

    IWYRRedfishBasicAuthMethod* basic = nullptr;
    ASSERT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF(user, password, &basic), 0);
    RedfishConnectionInfo connection;
    connection.socket = socket_info();
    connection.auth = AuthInfo{kAuthTypeBasic, basic};
    const fs::path image = work_dir() / "image.bin";
    write_text(image, "image");

    HTTPResponse response;
    WYRRedfishPOSTURI post;
    post.SetParameters("/redfish/v1/Echo", R"({"Action":"x"})", "");
    EXPECT_EQ(post.Execute(connection, &response), 0xE190);
    WYRRedfishGETURI get;
    get.SetParameters("/redfish/v1/Echo", "", "");
    EXPECT_EQ(get.Execute(connection, &response), 0);
    WYRRedfishFileUploadForPostData upload;
    upload.SetParameters("/redfish/v1/Upload", "", image.string());
    EXPECT_EQ(upload.Execute(connection, &response), 0);
    delete basic;

    // The controller did echo them, and the trace did carry its answers.
    const auto requests = redfish_sim->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("Authorization"), "Basic " + credential);
    const std::string trace = read_text(trace_file());
    EXPECT_NE(trace.find("refused Basic <redacted> for <redacted>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"Note\":\"<redacted>\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("stored for <redacted>"), std::string::npos) << trace;
    ExpectNowhere({password, credential, escaped, slashEscaped, "w0rd-6203"});
}

// Every token the controller hands out is a secret from then on, also once
// a newer one replaced it: an answer that quotes an earlier token (here the
// service's error message, which repeats the path asked for) shows in no file.
TEST_P(SecretMaskingTest, HandedOutTokensEchoedLaterReachNoFile) {
    IWYRRedfishOAuthMethod* oauth = nullptr;
    ASSERT_EQ(API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&oauth), 0);
    quon::testing::RedfishSimOptions options;
    options.fixtures = {{"/redfish/v1", R"({"Id":"RootService"})"}};
    auto& server = start_sim(GetParam(), options);
    RedfishConnectionInfo connection;
    connection.socket = socket_info();
    connection.auth = AuthInfo{kAuthTypeOAuth, oauth};

    HTTPResponse response;
    ASSERT_EQ(
        WYRCurlCommon::GetURL(connection.socket, "/redfish/v1", connection.auth, &response, true),
        0);
    const std::string first = current_token();
    ASSERT_EQ(server.requests().at(0).header("Authorization"), "bearer " + first);

    // The GET traces the URL and, for a 404, the answer; the POST its answer.
    EXPECT_EQ(WYRCurlCommon::GetURL(connection.socket, "/redfish/v1/Missing/" + first,
                                    connection.auth, &response, false),
              0xE194);
    EXPECT_NE(response.BodyText().find(first), std::string::npos);
    WYRRedfishPOSTURI post;
    post.SetParameters("/redfish/v1/Gone/" + first, "{}", "");
    EXPECT_EQ(post.Execute(connection, &response), 0xE194);
    delete oauth;
    const std::string last = current_token();
    ASSERT_NE(first, last);

    const std::string trace = read_text(trace_file());
    EXPECT_NE(trace.find("/redfish/v1/Missing/<redacted>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Response:{"), std::string::npos) << trace;
    EXPECT_NE(trace.find("/redfish/v1/Gone/<redacted> was not found"), std::string::npos) << trace;
    // A part of a token gives nothing away either.
    ExpectNowhere({first, first.substr(0, 24), first.substr(first.size() - 24), last});
    // The IPMI trace was written and shows the token's bytes nowhere.
    const std::string ipmiTrace = read_text(work_dir() / "zrmipmi_internal.log");
    ASSERT_NE(ipmiTrace.find(" 0x30 0xd6"), std::string::npos);
    std::string dump;
    for (std::size_t i = 0; i < 8; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, " 0x%02x", static_cast<unsigned char>(first[i]));
        dump += hex;
    }
    EXPECT_EQ(ipmiTrace.find(dump), std::string::npos) << dump;
}

// A controller's busy answer is traced whole up to the cut, whatever it
// echoes: the Basic password repeated 300 times, with the cut falling at
// every offset of a copy, and a message of exactly 4096 characters whose last
// ones are the password. The trace line is the GET retry's "Response:" line;
// neither a whole copy nor the first characters of one stay in it.
TEST_P(SecretMaskingTest, NoPieceOfASecretSurvivesTheTraceCut) {
    const std::string user = "fwadmin";
    const std::string password = "Vh4-Kq8Zt-Mw2-Rb6Yx";
    const std::string prefix = "Response:";
    struct Row {
        std::size_t filler;  // characters before the first copy
        std::size_t copies;
    };
    std::vector<Row> rows;
    for (std::size_t filler = 0; filler < password.size(); ++filler) rows.push_back({filler, 300});
    rows.push_back({4096 - prefix.size() - password.size(), 1});

    std::string script = "{";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string body(rows[i].filler, '.');
        for (std::size_t copy = 0; copy < rows[i].copies; ++copy) body += password;
        script += (i == 0 ? "" : ",") + Quoted("GET /redfish/v1/Busy/" + std::to_string(i)) +
                  R"(: [{"status": 503, "body": )" + Quoted(body) +
                  R"(}, {"status": 200, "body": {}}])";
    }
    script += "}";
    quon::testing::RedfishSimOptions options;
    options.basic = std::make_pair(user, password);
    options.script = script;
    start_sim(GetParam(), options, false);
    IWYRRedfishBasicAuthMethod* basic = nullptr;
    ASSERT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF(user, password, &basic), 0);
    const std::unique_ptr<IWYRRedfishBasicAuthMethod> owner(basic);
    const AuthInfo auth{kAuthTypeBasic, basic};

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(::testing::Message() << "filler " << row.filler << ", copies " << row.copies);
        TraceMark mark;
        HTTPResponse response;
        ASSERT_EQ(WYRCurlCommon::GetURL(socket_info(), "/redfish/v1/Busy/" + std::to_string(i),
                                        auth, &response, true),
                  0);
        const std::string text = mark.text();
        const std::size_t at = text.find(" " + prefix);
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at + 1, text.find('\n', at) - at - 1);
        // The answer as it was, every copy masked, cut to 4095 characters.
        std::string expected = prefix + std::string(row.filler, '.');
        for (std::size_t copy = 0; copy < row.copies; ++copy) expected += "<redacted>";
        expected.resize(std::min<std::size_t>(expected.size(), 4095));
        std::vector<std::string> pieces;
        for (std::size_t start = 0; start + 4 <= password.size(); ++start) {
            if (line.find(password.substr(start, 4)) != std::string::npos)
                pieces.push_back(password.substr(start, 4));
        }
        const std::string tail = line.substr(line.size() - std::min<std::size_t>(line.size(), 60));
        EXPECT_TRUE(pieces.empty()) << ::testing::PrintToString(pieces) << " in ..." << tail;
        EXPECT_TRUE(line == expected) << line.size() << " characters, ending ..." << tail;
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, SecretMaskingTest, ::testing::Values("127.0.0.1", "::1"),
                         family_name);

}  // namespace
}  // namespace quon::redfish_test
