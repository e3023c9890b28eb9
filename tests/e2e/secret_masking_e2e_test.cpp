// The Basic password never reaches the client's trace or output, whatever
// the controller answers with: tests/sim/redfish-client against redfish-sim
// over loopback (see redfish_client_runs.h). A busy answer of 15 MiB that
// repeats it is masked in seconds, and a password with a control character,
// a solidus, a quote or a backslash is masked in every form a controller or
// cJSON writes it, in bodies and in headers, also where JSON holding it is
// quoted in JSON again.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "redfish_client_runs.h"
#include "support/secret_forms.h"

namespace quon::e2e {
namespace {

const std::string kUser = "fwadmin";
const std::string kInventory = "/redfish/v1/UpdateService/FirmwareInventory";
const std::string kK17Push = "/redfish/v1/UpdateService/MultipartUpload";
constexpr int kNotFound = 0xE000 | 404;

using quon::testing::cjson_form;

// The processor time, user and system, of the ended children this process
// has waited for.
std::chrono::microseconds children_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto of = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

std::string hex(const char* form, unsigned value) { return quon::testing::hex_text(form, value); }

std::string json_quoted(const std::string& text) { return "\"" + cjson_form(text) + "\""; }

// `text` as a controller writes it that escapes every control as "\u00XX"
// (`form` picks the case of the hex digits) and the solidus as "\/".
std::string hex_form(const std::string& text, const char* form) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '/') {
            out += "\\/";
        } else if (byte < 0x20) {
            out += hex(form, byte);
        } else {
            out += c;
        }
    }
    return out;
}

// The forms of `text` that a trace line or an output line could show: as it
// is, as cJSON and controllers write it, and as the trace escapes a control.
std::vector<std::string> forms(const std::string& text) {
    std::string traced;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n')
            traced += c == '\r' ? std::string("\\r") : hex("\\u{%x}", byte);
        else
            traced += c;
    }
    return {text, cjson_form(text), hex_form(text, "\\u%04x"), hex_form(text, "\\u%04X"), traced};
}

std::vector<std::string> pieces_in(const std::string& text, const std::string& secret) {
    return quon::testing::secret_pieces_in(text, secret, forms);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// A busy answer of 15 MiB that repeats the password

class BigAnswerE2E : public BasicClientRuns {
  protected:
    BigAnswerE2E() : BasicClientRuns(kUser, "Quon-e2e-pass-7731") {}
};

// The inventory read gets a 503 of 15 MiB (under the client's 16 MiB cap),
// the password and a blank 828,000 times, then 404 for good: the GET's
// "Response:" trace line is masked up to its cut only, and the run lasts
// seconds (a masking that moved the rest of the answer for each copy took
// minutes).
TEST_F(BigAnswerE2E, AnAnswerOfFifteenMebibytesRepeatingThePasswordIsMaskedInSeconds) {
    std::string body;
    body.reserve(828'000 * 19);
    for (int copy = 0; copy < 828'000; ++copy) body += password_ + " ";
    ASSERT_GT(body.size(), 15u << 20);
    ASSERT_LT(body.size(), 16u << 20);
    serve("olvex_k16", script({entry("GET", kInventory,
                                     R"({"status": 503, "body": )" + json_quoted(body) +
                                         R"(}, {"status": 404})")}));
    body.clear();
    body.shrink_to_fit();

    // The client's own processor time, which a loaded machine does not
    // stretch as it does the clock on the wall.
    const std::chrono::microseconds before = children_cpu();
    ClientRun run = client({"inventory"});
    const std::chrono::microseconds cpu = children_cpu() - before;
    EXPECT_EQ(run.code, kNotFound) << run.describe();
    EXPECT_LT(cpu, std::chrono::seconds(20)) << run.describe();
    // The busy answer, then the GET's further attempts.
    std::vector<int> statuses;
    for (const auto& r : requests()) {
        if (r.method == "GET" && r.path == kInventory) statuses.push_back(r.status);
    }
    ASSERT_GE(statuses.size(), 2u) << listing(requests());
    EXPECT_EQ(statuses.front(), 503) << listing(requests());
    EXPECT_EQ(statuses.back(), 404) << listing(requests());

    const std::string trace = read_file(trace_).value_or("");
    EXPECT_TRUE(has(trace, "Response:<redacted> <redacted> <redacted> ")) << trace.substr(0, 4000);
    const std::vector<std::string> pieces = pieces_in(trace + run.raw.out + run.raw.err, password_);
    EXPECT_TRUE(pieces.empty()) << ::testing::PrintToString(pieces);
}

// ---------------------------------------------------------------------------
// Passwords with a control character, a solidus, a quote or a backslash

std::vector<std::string> passwords_with_each_special_character() {
    std::vector<std::string> passwords;
    std::string specials;
    for (char c = 1; c < 0x20; ++c) specials += c;
    specials += "/\"\\";
    for (const char c : specials) passwords.push_back(std::string("Tab") + c + "Pass-4471");
    return passwords;
}

std::string special_name(const ::testing::TestParamInfo<std::string>& info) {
    return std::string("x").append(hex("%02x", static_cast<unsigned char>(info.param[3])));
}

class SecretFormsE2E : public BasicClientRuns, public ::testing::WithParamInterface<std::string> {
  protected:
    SecretFormsE2E() : BasicClientRuns(kUser, GetParam()) {}
};

// A K17 push whose answer echoes the password in its headers (as it is where
// HTTP allows it, else as JSON writes it; and as cJSON writes it) and in its
// body, and whose task answers first with a busy answer that quotes it as a
// controller escaping "\u00XX" writes it, in both cases of hex digits. The
// trace shows the answers, with no six characters of the password in a row.
TEST_P(SecretFormsE2E, NoPieceOfThePasswordReachesTheTraceFromBodiesOrHeaders) {
    const std::string& password = password_;
    const char special = password[3];
    // A line end would end the header line itself.
    const std::string in_header =
        special == '\n' || special == '\r' ? hex_form(password, "\\u%04X") : password;
    const std::string monitor = "/redfish/v1/TaskService/TaskMonitors/JID_44";
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_44";
    const auto busy = [&](const char* form) {
        return R"({"status": 503, "body": )" +
               json_quoted(R"({"Note":")" + hex_form(password, form) + R"(","Id":2})") + "}";
    };
    serve("olvex_k17",
          script({entry("POST", kK17Push,
                        R"({"status": 202, "headers": {"Location": )" + json_quoted(monitor) +
                            R"(, "X-Echo": )" + json_quoted(in_header) + R"(, "X-Echo-Json": )" +
                            json_quoted(cjson_form(password)) + R"(}, "body": {"Note": )" +
                            json_quoted(password) + "}}"),
                  entry("GET", task,
                        busy("\\u%04x") + ", " + busy("\\u%04X") +
                            R"(, {"body": {"Name": "Firmware Update", "TaskState": "Completed",
                                   "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Completed",
                                   "Message": )" +
                            json_quoted("done for " + password) + "}}}}")}));
    const fs::path image = work_ / "firmware.bin";
    write_file(image, std::string(4096, 'i'));
    ClientRun run = client({"update", image.string()});
    EXPECT_EQ(run.code, 0) << run.describe();
    std::size_t task_reads = 0;
    for (const auto& r : requests()) task_reads += r.method == "GET" && r.path == task ? 1 : 0;
    EXPECT_EQ(task_reads, 3u) << listing(requests());

    const std::string trace = read_file(trace_).value_or("");
    EXPECT_TRUE(has(trace, "X-Echo: <redacted>")) << trace;
    EXPECT_TRUE(has(trace, "X-Echo-Json: <redacted>")) << trace;
    EXPECT_TRUE(has(trace, R"({"Note":"<redacted>")")) << trace;
    EXPECT_EQ(occurrences(trace, R"(Response:{"Note":"<redacted>","Id":2})"), 2u) << trace;
    const std::vector<std::string> pieces = pieces_in(trace + run.raw.out + run.raw.err, password);
    EXPECT_TRUE(pieces.empty()) << ::testing::PrintToString(pieces) << "\n" << trace;
}

INSTANTIATE_TEST_SUITE_P(Specials, SecretFormsE2E,
                         ::testing::ValuesIn(passwords_with_each_special_character()),
                         special_name);

// ---------------------------------------------------------------------------
// Passwords with a backslash, in JSON quoted in JSON

// `text` in a JSON string as cJSON writes it, quoted `depth` times over.
std::string quoted_over(const std::string& text, int depth) {
    std::string out = text;
    for (int level = 0; level < depth; ++level) out = cjson_form(out);
    return out;
}

// A controller's answer holding JSON that holds the password at `depth`: the
// document itself at depth 1, else a JSON string holding it quoted once less;
// `in_place` stands where the password does.
std::string answer_at(int depth, const std::string& in_place) {
    const std::string here = "@PASSWORD@";
    const std::string document = R"({"Password": ")" + here + R"(", "Id": 2})";
    std::string text = depth == 1 ? document : "\"" + quoted_over(document, depth - 1) + "\"";
    return text.replace(text.find(here), here.size(), in_place);
}

// Six characters in a row of `secret` without a backslash that `text` shows,
// as they are or quoted to the depths the answers use.
std::vector<std::string> quoted_pieces_in(const std::string& text, const std::string& secret) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at + 6 <= secret.size(); ++at) {
        const std::string piece = secret.substr(at, 6);
        if (piece.find('\\') != std::string::npos) continue;
        for (int depth = 0; depth <= 3; ++depth) {
            if (has(text, quoted_over(piece, depth))) found.push_back(quoted_over(piece, depth));
        }
    }
    return found;
}

class BackslashPasswordE2E : public BasicClientRuns,
                             public ::testing::WithParamInterface<std::string> {
  protected:
    BackslashPasswordE2E() : BasicClientRuns(kUser, GetParam()) {}
};

std::string backslash_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string name;
    for (const char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// A K17 controller echoes the password in JSON quoted in JSON, twice and
// three times over: in the push answer's headers and body, in the task's
// busy answers, in an inventory read's busy answer and in the inline
// inventory it then returns. The trace shows every one of them with the
// password masked and the rest as it was; no six characters of it in a row.
TEST_P(BackslashPasswordE2E, NoPieceOfThePasswordReachesTheTraceAtTheSecondOrThirdDepth) {
    const std::string& password = password_;
    const auto answer = [&](int depth) { return answer_at(depth, quoted_over(password, depth)); };
    const auto busy = [&](int depth) {
        return R"({"status": 503, "body": )" + json_quoted(answer(depth)) + "}";
    };
    const std::string monitor = "/redfish/v1/TaskService/TaskMonitors/JID_45";
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_45";
    std::string inventory =
        read_file(source_dir() / "tests/fixtures/redfish/client/olvex_k17" /
                  "redfish/v1/UpdateService/Oem/Quon/QuonSoftwareInventory" / "index.json")
            .value_or("");
    ASSERT_EQ(inventory.front(), '{');
    inventory.insert(1, R"("Description": )" + json_quoted(answer(1)) + ",");
    serve(
        "olvex_k17",
        script({entry("POST", kK17Push,
                      R"({"status": 202, "headers": {"Location": )" + json_quoted(monitor) +
                          R"(, "X-Echo-2": )" + json_quoted(answer(2)) + R"(, "X-Echo-3": )" +
                          json_quoted(answer(3)) + R"(}, "body": )" + json_quoted(answer(2)) + "}"),
                entry("GET", task,
                      busy(2) + ", " + busy(3) +
                          R"(, {"body": {"Name": "Firmware Update", "TaskState": "Completed",
                                   "TaskStatus": "OK", "Oem": {"Quon": {"JobState": "Completed",
                                   "Message": "done"}}}})"),
                entry("GET", kK17Inventory,
                      busy(2) + R"(, {"body": )" + json_quoted(inventory) + "}")}));
    const fs::path image = work_ / "firmware.bin";
    write_file(image, std::string(4096, 'i'));
    ClientRun update = client({"update", image.string()});
    EXPECT_EQ(update.code, 0) << update.describe();
    // Each run writes its trace afresh.
    std::string trace = read_file(trace_).value_or("");
    ClientRun listed = client({"inventory"});
    EXPECT_EQ(listed.code, 0) << listed.describe();
    EXPECT_EQ(listed.devices.size(), 2u) << listed.describe();
    std::size_t task_reads = 0, inventory_reads = 0;
    for (const auto& r : requests()) {
        task_reads += r.method == "GET" && r.path == task ? 1 : 0;
        inventory_reads += r.method == "GET" && r.path == kK17Inventory ? 1 : 0;
    }
    EXPECT_EQ(task_reads, 3u) << listing(requests());
    EXPECT_EQ(inventory_reads, 2u) << listing(requests());

    trace += read_file(trace_).value_or("");
    const std::string masked2 = answer_at(2, "<redacted>");
    EXPECT_TRUE(has(trace, "X-Echo-2: " + masked2 + "\r\n")) << trace;
    EXPECT_TRUE(has(trace, "X-Echo-3: " + answer_at(3, "<redacted>") + "\r\n")) << trace;
    // The task's and the inventory's busy answers, and the push answer.
    EXPECT_EQ(occurrences(trace, "Response:" + masked2 + "\n"), 2u) << trace;
    EXPECT_TRUE(has(trace, "Response:" + answer_at(3, "<redacted>") + "\n")) << trace;
    EXPECT_GE(occurrences(trace, masked2), 4u) << trace;
    // The inline inventory line.
    EXPECT_TRUE(has(trace, R"("Description": ")" + cjson_form(answer_at(1, "<redacted>")) + "\""))
        << trace;
    const std::string all =
        trace + update.raw.out + update.raw.err + listed.raw.out + listed.raw.err;
    const std::vector<std::string> pieces = quoted_pieces_in(all, password);
    EXPECT_TRUE(pieces.empty()) << ::testing::PrintToString(pieces) << "\n" << trace;
}

// A Windows path; a backslash before a letter that JSON escapes; two
// backslashes in a row.
INSTANTIATE_TEST_SUITE_P(Backslashes, BackslashPasswordE2E,
                         ::testing::Values("C:\\temp\\new-Pass", "Bsl\\nPass-4471",
                                           "Bsl\\\\Pass-4471"),
                         backslash_name);

// ---------------------------------------------------------------------------
// A password of one letter

class OneLetterPasswordE2E : public BasicClientRuns,
                             public ::testing::WithParamInterface<std::string> {
  protected:
    OneLetterPasswordE2E() : BasicClientRuns(kUser, GetParam()) {}
};

// `text` without its masks.
std::string without_masks(std::string text) {
    const std::string mask = "<redacted>";
    for (auto at = text.find(mask); at != std::string::npos; at = text.find(mask, at))
        text.erase(at, mask.size());
    return text;
}

// The letter is everywhere, in the mask too: an inventory answer of a
// quarter MiB is traced masked once (no mask masked again, the trace not much
// larger than the answer with each letter masked), and the client's output
// keeps the names of its members, its values masked.
TEST_P(OneLetterPasswordE2E, AnInventoryIsMaskedOnceAndTheOutputKeepsItsNames) {
    const char letter = password_.at(0);
    std::string inventory =
        read_file(source_dir() / "tests/fixtures/redfish/client/olvex_k17" /
                  "redfish/v1/UpdateService/Oem/Quon/QuonSoftwareInventory" / "index.json")
            .value_or("");
    ASSERT_EQ(inventory.front(), '{');
    std::string description;
    while (description.size() < 256 * 1024)
        description += "Every component of this server, as its controller lists it. ";
    inventory.insert(1, R"("Description": ")" + description + R"(",)");
    serve("olvex_k17",
          script({entry("GET", kK17Inventory, R"({"body": )" + json_quoted(inventory) + "}")}));

    ClientRun run = client({"inventory"});
    EXPECT_EQ(run.code, 0) << run.describe();
    EXPECT_EQ(run.operation, "inventory") << run.describe();
    ASSERT_EQ(run.devices.size(), 2u) << run.describe();
    EXPECT_EQ(run.devices[0].componentType, "FRMW");
    EXPECT_EQ(run.devices[0].deviceId, "16D7");
    EXPECT_EQ(run.devices[1].componentType, "BIOS");
    const std::string names[] = {"Olvex 25GbE Adapter", "System BIOS"};
    for (std::size_t k = 0; k < 2; ++k) {
        std::string unmasked = names[k];
        std::erase(unmasked, letter);
        EXPECT_EQ(without_masks(run.devices[k].name), unmasked) << run.devices[k].name;
    }

    const std::string trace = read_file(trace_).value_or("");
    EXPECT_FALSE(has(trace, "<red<redacted>")) << trace.substr(0, 4000);
    EXPECT_FALSE(has(trace, "<r<redacted>")) << trace.substr(0, 4000);
    const std::size_t letters =
        static_cast<std::size_t>(std::count(inventory.begin(), inventory.end(), letter));
    // The answer was traced, each letter grown by nine characters.
    EXPECT_GT(trace.size(), inventory.size() + 9 * letters);
    EXPECT_LT(trace.size(), inventory.size() + 9 * letters + 64 * 1024)
        << inventory.size() << " characters with " << letters << " of the letter";
}

INSTANTIATE_TEST_SUITE_P(Letters, OneLetterPasswordE2E, ::testing::Values("a", "e"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return "letter_" + info.param;
                         });

// ---------------------------------------------------------------------------
// A password with a NUL byte

class NulPasswordE2E : public BasicClientRuns {
  protected:
    NulPasswordE2E() : BasicClientRuns(kUser, std::string("Quon-pass-1234\0tail", 19)) {
        served_password_ = kSent;
    }
    // What libcurl would send of it, and the service's own password.
    const std::string kSent = "Quon-pass-1234";
};

// The password file holds "Quon-pass-1234", a NUL byte and "tail"; the
// service's password is the part before the NUL byte, and its answers echo it
// and the Basic credential made of it. Such a password cannot be sent as
// given: the client is refused before any request, with the reason in the
// trace, and shows neither text anywhere.
TEST_F(NulPasswordE2E, IsRefusedBeforeAnyRequest) {
    ASSERT_EQ(password_.size(), 19u);
    // base64("fwadmin:Quon-pass-1234")
    const std::string credential = "ZndhZG1pbjpRdW9uLXBhc3MtMTIzNA==";
    serve("olvex_k16",
          script({entry("GET", kInventory,
                        R"({"headers": {"X-Echo": )" + json_quoted("Basic " + credential) +
                            R"(}, "body": {"Note": )" + json_quoted("for " + kSent) + "}}")}));
    ClientRun run = client({"inventory"});
    EXPECT_EQ(run.code, 0xE00B) << run.describe();
    EXPECT_EQ(run.step, "basic-auth") << run.describe();
    EXPECT_TRUE(requests().empty()) << listing(requests());
    const std::string trace = read_file(trace_).value_or("");
    EXPECT_TRUE(has(trace, "holds a NUL byte and cannot be sent as given")) << trace;
    const std::string all = trace + run.raw.out + run.raw.err;
    EXPECT_FALSE(has(all, kSent)) << all;
    EXPECT_FALSE(has(all, credential)) << all;
}

// ---------------------------------------------------------------------------
// A user name with a colon

class ColonUserE2E : public BasicClientRuns {
  protected:
    ColonUserE2E() : BasicClientRuns("fw:admin", "Quon-pass-1234") {}
};

// The service splits a Basic credential at its first colon, so "fw:admin"
// could never authenticate: the client is refused before any request, with
// the reason in the trace, and does not go on to an error of its own.
TEST_F(ColonUserE2E, IsRefusedBeforeAnyRequest) {
    serve("olvex_k16", script({}));
    ClientRun run = client({"inventory"});
    EXPECT_EQ(run.code, 0xE00B) << run.describe();
    EXPECT_EQ(run.step, "basic-auth") << run.describe();
    EXPECT_TRUE(requests().empty()) << listing(requests());
    const std::string trace = read_file(trace_).value_or("");
    EXPECT_TRUE(has(trace, "user name holds a colon and cannot be sent as given")) << trace;
}

}  // namespace
}  // namespace quon::e2e
