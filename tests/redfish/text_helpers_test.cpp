// The library's trace function and its text helpers, the redaction of secrets
// in traced headers and bodies, and the UpdateParameters documents.
#include <cJSON.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "redfish/redfish_log.h"
#include "redfish/update_parameters.h"
#include "redfish_test_support.h"

namespace quon::redfish_test {
namespace {

std::string Compact(const std::string& json) {
    cJSON* document = cJSON_Parse(json.c_str());
    if (document == nullptr) return "not JSON: " + json;
    char* printed = cJSON_PrintUnformatted(document);
    std::string text = printed;
    cJSON_free(printed);
    cJSON_Delete(document);
    return text;
}

TEST(LogFormatted, WritesOneLineWithTheCallersFileAndCutsLongMessagesAt4095) {
    TraceMark mark;
    LogFormatted("/src/redfish/WYRCurlCommon.cpp", 77, "GET: %s", "https://127.0.0.1:443/x");
    const std::string longText(5000, 'x');
    LogFormatted("WYRCurlCommon", 8, "%s", longText.c_str());
    const std::string text = mark.text();
    EXPECT_NE(text.find(": " + std::string(8, ' ') +
                        "WYRCurlCommon.cpp:   77: GET: https://127.0.0.1:443/x\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(": " + std::string(4095, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(4096, 'x')), std::string::npos);
}

// A controller's answer reaches the trace through the library side's logger:
// its control characters escaped, and malformed UTF-8 (an overlong line feed or
// escape, a lone surrogate) byte by byte.
TEST(LogFormatted, EscapesControlsAndMalformedUtf8ByteByByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[2J", "\\u{1b}[2J"},
        {"\xc0\x8a"
         "forged",
         "\\x{c0}\\x{8a}forged"},
        {"\xc0\x9b[2J", "\\x{c0}\\x{9b}[2J"},
        {"\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
    };
    for (const auto& [answer, traced] : cases) {
        TraceMark mark;
        LogFormatted("WYRCurlCommon.cpp", 9, "answer: %s", answer.c_str());
        EXPECT_NE(mark.text().find("WYRCurlCommon.cpp:    9: answer: " + traced + "\n"),
                  std::string::npos)
            << mark.text();
    }
}

TEST(StripQuotes, RemovesOnlyOneEnclosingPair) {
    const std::map<std::string, std::string> cases = {
        {"\"", "\""},       {"\"\"", ""},           {"\"abc", "\"abc"}, {"abc\"", "abc\""},
        {"\"abc\"", "abc"}, {"\"\"x\"\"", "\"x\""}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(StripQuotes(in.c_str()), out) << in;
}

TEST(GetJsonStringMember, ReadsMembersAsPrintedTextWithoutCase) {
    cJSON* document =
        cJSON_Parse(R"({"Status":"Enabled","Count":42,"On":true,"Nothing":null,"Word":"null",)"
                    R"("Escaped":"a\"b","List":[1]})");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(GetJsonStringMember(document, "status"), "Enabled");
    EXPECT_EQ(GetJsonStringMember(document, "Count"), "42");
    EXPECT_EQ(GetJsonStringMember(document, "On"), "true");
    EXPECT_EQ(GetJsonStringMember(document, "Nothing"), "");
    EXPECT_EQ(GetJsonStringMember(document, "Word"), "null");
    EXPECT_EQ(GetJsonStringMember(document, "Escaped"), "a\\\"b");
    EXPECT_EQ(Compact(GetJsonStringMember(document, "List")), "[1]");
    EXPECT_EQ(GetJsonStringMember(document, "Absent"), "");
    cJSON_Delete(document);
}

TEST(RemoveSpacesAndNewlines, KeepsTabsAndOrder) {
    EXPECT_EQ(RemoveSpacesAndNewlines(" a b\r\n\tc \n"), "ab\tc");
}

TEST(ParseHttpHeaders, FirstOccurrenceWinsAndBlanksGo) {
    std::map<std::string, std::string> headers{{"Old", "entry"}};
    ParseHttpHeaders(
        "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Type: application/json; charset=utf-8\r\n"
        "ETag: \"second\"\r\nLocation: https://10.0.0.1:443/x\r\n\r\n",
        headers);
    const std::map<std::string, std::string> expected = {
        {"ETag", "\"abc\""},
        {"Content-Type", "application/json;charset=utf-8"},
        {"Location", "https://10.0.0.1:443/x"},
    };
    EXPECT_EQ(headers, expected);
    ParseHttpHeaders("", headers);
    EXPECT_TRUE(headers.empty());
}

// HTTP allows spaces and tabs around a field value: they are no part of it.
TEST(ParseHttpHeaders, TrimsSpacesAndTabsAroundNamesAndValues) {
    const std::map<std::string, std::string> cases = {
        {"Location:\t/redfish/v1/TaskService/Tasks/1\t\r\n", "/redfish/v1/TaskService/Tasks/1"},
        {"Location: \t /redfish/v1/x \t \r\n", "/redfish/v1/x"},
        {"Location:\t\t\r\n", ""},
        {"\tLocation\t:/redfish/v1/y", "/redfish/v1/y"},
        // A tab inside the value stays: only the ends are trimmed.
        {"Location: /redfish/v1/a\tb\r\n", "/redfish/v1/a\tb"},
    };
    for (const auto& [block, value] : cases) {
        std::map<std::string, std::string> headers;
        ParseHttpHeaders("HTTP/1.1 202 Accepted\r\n" + block, headers);
        ASSERT_EQ(headers.count("Location"), 1u) << block;
        EXPECT_EQ(headers["Location"], value) << block;
    }
}

TEST(DecimalToHexString, FormatsAtLeastFourLowerCaseDigits) {
    const std::map<std::string, std::string> cases = {
        {"1234", "04d2"}, {"70000", "11170"}, {"abc", "0000"}, {"  15x", "000f"}, {"", "0000"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(DecimalToHexString(in), out) << in;
}

TEST(Redaction, HidesSecretHeaderValuesAndJsonSecrets) {
    EXPECT_EQ(RedactHeaderValue("Authorization", "bearer abc"), "<redacted>");
    EXPECT_EQ(RedactHeaderValue("authorization", "Basic abc"), "<redacted>");
    EXPECT_EQ(RedactHeaderValue("Content-Type", "application/json"), "application/json");
    EXPECT_EQ(RedactHeaderBlock("HTTP/1.1 201 Created\r\nX-Auth-Token: secret1\r\n"
                                "set-cookie: s=secret2; Path=/\r\nLocation: /x\r\n\r\n"),
              "HTTP/1.1 201 Created\r\nX-Auth-Token: <redacted>\r\n"
              "set-cookie: <redacted>\r\nLocation: /x\r\n\r\n");
    EXPECT_EQ(RedactJsonSecrets(R"({"UserName":"admin","Password":"pw1","Oem":{"token":"t"}})"),
              R"({"UserName":"admin","Password":"<redacted>","Oem":{"token":"<redacted>"}})");
    EXPECT_EQ(RedactJsonSecrets(R"({ "Id": 1 })"), R"({ "Id": 1 })");
    EXPECT_EQ(RedactJsonSecrets("not json"), "not json");
}

TEST(UpdateParameters, BuildsTheDocumentsOfBothKindsAndNothingForOthers) {
    TraceMark mark;
    EXPECT_EQ(Compact(BuildUpdateParameters(2)),
              R"({"Targets":["/redfish/v1/Managers/bmc"],"Oem":{"Quon":{"OperationType":)"
              R"("update"}},"@Redfish.OperationApplyTime":"OnReset"})");
    EXPECT_EQ(Compact(BuildUpdateParameters(1)),
              R"({"Targets":[],"@Redfish.OperationApplyTime":"OnReset"})");
    EXPECT_EQ(BuildUpdateParameters(3), "");
    // Formatted print, as sent.
    EXPECT_NE(BuildUpdateParameters(1).find("{\n\t\"Targets\":\t[],"), std::string::npos);
    const std::string text = mark.text();
    EXPECT_NE(text.find("Update Parms For Multipart Update: {"), std::string::npos);
}

}  // namespace
}  // namespace quon::redfish_test
