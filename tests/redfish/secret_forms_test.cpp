// A secret is masked in every form a text can carry it in: as it is, escaped as
// cJSON or another controller writes it in JSON (short escapes, "\u00XX" with
// either case of hex digits, an escaped solidus, every character escaped,
// characters past ASCII as "\u" escapes, JSON quoted in JSON up to six times
// over), and as the trace escapes it; in time linear in the text, and read
// only as far as a cut needs.

#include "support/secret_forms.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/trace_text.h"
#include "redfish/WYRImplRedfishCRUDInterface.h"
#include "redfish/redfish_log.h"
#include "redfish/secret_register.h"
#include "redfish_test_support.h"

namespace quon::redfish_test {
namespace {

// The styles in which JSON writers escape a string.
enum class Escapes {
    kCJson,             // cJSON: short escapes, "\u00xx" for other controls
    kLowerHex,          // "\u00xx" for every control
    kUpperHex,          // "\u00XX" for every control
    kShortAndUpperHex,  // short escapes, "\u00XX" for other controls, "\/"
    kEveryCharacter,    // every character as "\u00XX"
};

std::string Hex(const char* form, unsigned value) { return quon::testing::hex_text(form, value); }

// `text` as a JSON string holds it, without the quotes.
std::string JsonForm(const std::string& text, Escapes style) {
    if (style == Escapes::kCJson) return quon::testing::cjson_form(text);
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const char* shortForm = nullptr;
        switch (c) {
            case '\b':
                shortForm = "\\b";
                break;
            case '\f':
                shortForm = "\\f";
                break;
            case '\n':
                shortForm = "\\n";
                break;
            case '\r':
                shortForm = "\\r";
                break;
            case '\t':
                shortForm = "\\t";
                break;
            default:
                break;
        }
        if (style == Escapes::kEveryCharacter && byte < 0x80) {
            out += Hex("\\u%04X", byte);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '/' && style == Escapes::kShortAndUpperHex) {
            out += "\\/";
        } else if (shortForm != nullptr && style == Escapes::kShortAndUpperHex) {
            out += shortForm;
        } else if (byte < 0x20) {
            out += Hex(style == Escapes::kLowerHex ? "\\u%04x" : "\\u%04X", byte);
        } else {
            out += c;
        }
    }
    return out;
}

// Every form of `text` that a trace could show.
std::vector<std::string> Forms(const std::string& text) {
    return {text,
            JsonForm(text, Escapes::kCJson),
            JsonForm(text, Escapes::kLowerHex),
            JsonForm(text, Escapes::kUpperHex),
            JsonForm(text, Escapes::kShortAndUpperHex),
            JsonForm(text, Escapes::kEveryCharacter),
            JsonForm(JsonForm(text, Escapes::kCJson), Escapes::kCJson),
            JsonForm(JsonForm(text, Escapes::kShortAndUpperHex), Escapes::kLowerHex),
            quon::base::trace_message_text(text)};
}

// Passwords with each control character, the solidus, the quote and the
// backslash inside.
std::vector<std::string> SecretsWithEachSpecialCharacter() {
    std::vector<std::string> secrets;
    std::string specials;
    for (char c = 1; c < 0x20; ++c) specials += c;
    specials += "/\"\\";
    for (const char c : specials) secrets.push_back(std::string("Tab") + c + "Pass-4471");
    return secrets;
}

std::vector<std::string> PiecesIn(const std::string& text, const std::string& secret) {
    return quon::testing::secret_pieces_in(text, secret, Forms);
}

// `text` as a JSON writer that writes ASCII only puts it in a JSON string:
// short escapes, every other control and every character past ASCII as
// "\uXXXX" (a surrogate pair past U+FFFF) with `hex` digits ("%04x" or
// "%04X"), and the solidus as "\/" when `solidus` says so. A byte that is no
// UTF-8 is written as it is.
std::string AsciiJsonForm(const std::string& text, const char* hex, bool solidus) {
    const std::string form = std::string("\\u") + hex;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (byte >= 0xC0 && i + length <= text.size()) {
            std::uint32_t cp = byte & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k)
                cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            if (cp >= 0x10000) {
                out += Hex(form.c_str(), 0xD800 + ((cp - 0x10000) >> 10));
                out += Hex(form.c_str(), 0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out += Hex(form.c_str(), cp);
            }
            i += length;
            continue;
        }
        static const std::string kShort = "\b\f\n\r\t";
        if (const std::size_t k = kShort.find(text[i]); k != std::string::npos) {
            out += '\\';
            out += "bfnrt"[k];
        } else if (byte < 0x20) {
            out += Hex(form.c_str(), byte);
        } else if (text[i] == '"' || text[i] == '\\' || (solidus && text[i] == '/')) {
            out += '\\';
            out += text[i];
        } else {
            out += text[i];
        }
        ++i;
    }
    return out;
}

// The writers of a quoting depth table: cJSON (UTF-8 as it is), an ASCII-only
// one with lower-case hex digits, and an ASCII-only one with upper-case hex
// digits that escapes the solidus.
struct Writer {
    const char* name;
    std::string (*form)(const std::string&);
};
const Writer kWriters[] = {
    {"cJSON", [](const std::string& t) { return JsonForm(t, Escapes::kCJson); }},
    {"ASCII only", [](const std::string& t) { return AsciiJsonForm(t, "%04x", false); }},
    {"ASCII only, \\/", [](const std::string& t) { return AsciiJsonForm(t, "%04X", true); }},
};

// The deepest quoting the masker reads: a quote then stands behind 63
// backslashes.
constexpr int kDeepest = 6;

// `text` in a JSON string quoted in JSON strings, `depth` times over in all.
std::string Quoted(const std::string& text, const Writer& writer, int depth) {
    std::string out = text;
    for (int level = 0; level < depth; ++level) out = writer.form(out);
    return out;
}

// Passwords with a backslash before each letter of an escape (and before a
// whole "\u" and "\x{}" escape), at the end, in a Windows path; and with
// characters past ASCII, two of them past U+FFFF.
std::vector<std::string> PasswordsWithABackslashOrPastAscii() {
    std::vector<std::string> passwords;
    for (const char c : std::string("bfnrtux\"/\\"))
        passwords.push_back(std::string("Bsl\\") + c + "Pass-4471");
    passwords.push_back("Bsl\\u00e9Pass-4471");
    passwords.push_back("Bsl\\x{e9}Pass-4471");
    passwords.push_back("Bsl-Pass-4471\\");
    passwords.push_back("C:\\temp\\new-Pass");
    passwords.push_back("Emoji-\xf0\x9f\x98\x80-Pass-4471");
    // U+10FFFD, whose first half of a surrogate pair is the last one, U+DBFF.
    passwords.push_back("Plane16-\xf4\x8f\xbf\xbd-Pass-4471");
    passwords.push_back("Caf\xc3\xa9-\xe4\xb8\xad-Pass-4471");
    passwords.push_back("C:\\\xf0\x9f\x98\x80\\new-Pass");
    return passwords;
}

// The six characters in a row of `secret` without a backslash that `text`
// still shows, as they are or as any writer quotes them to any depth.
std::vector<std::string> QuotedPiecesIn(const std::string& text, const std::string& secret) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at + 6 <= secret.size(); ++at) {
        const std::string piece = secret.substr(at, 6);
        if (piece.find('\\') != std::string::npos) continue;
        for (const Writer& writer : kWriters) {
            for (int depth = 0; depth <= kDeepest; ++depth) {
                const std::string form = Quoted(piece, writer, depth);
                if (text.find(form) != std::string::npos) found.push_back(form);
            }
        }
    }
    return found;
}

// A password with a backslash, or written with "\u" escapes, is masked where
// JSON that holds it is quoted in JSON, at every depth up to the deepest the
// masker reads, whichever writer quoted it: the document around it stays as
// it was and no six characters of it in a row are left.
TEST(SecretForms, APasswordIsMaskedAtEveryQuotingDepth) {
    for (const std::string& password : PasswordsWithABackslashOrPastAscii()) {
        quon::redfish::testing::reset_secret_register_for_testing();
        RegisterSecret(password);
        for (const Writer& writer : kWriters) {
            for (int depth = 1; depth <= kDeepest; ++depth) {
                SCOPED_TRACE(::testing::Message()
                             << password << ", " << writer.name << ", depth " << depth);
                const std::string form = Quoted(password, writer, depth);
                // A document that holds it, quoted one level less.
                const std::string before = Quoted(R"({"Note": ")", writer, depth - 1);
                const std::string after = Quoted(R"(", "Id": 1})", writer, depth - 1);
                const std::string masked = MaskSecrets(before + form + after);
                EXPECT_EQ(masked, before + "<redacted>" + after) << form;
                EXPECT_EQ(MaskSecrets(form + form), "<redacted><redacted>") << form;
                const std::vector<std::string> pieces = QuotedPiecesIn(masked, password);
                EXPECT_TRUE(pieces.empty()) << ::testing::PrintToString(pieces);
            }
        }
    }
}

TEST(SecretForms, EveryFormOfASecretWithASpecialCharacterIsMasked) {
    for (const std::string& secret : SecretsWithEachSpecialCharacter()) {
        SCOPED_TRACE(::testing::Message()
                     << "character " << Hex("0x%02x", static_cast<unsigned char>(secret[3])));
        quon::redfish::testing::reset_secret_register_for_testing();
        RegisterSecret(secret);
        for (const std::string& form : Forms(secret)) {
            EXPECT_EQ(MaskSecrets("[" + form + "]"), "[<redacted>]") << form;
            EXPECT_EQ(MaskSecrets(form + form), "<redacted><redacted>") << form;
        }
        // Another password is no secret.
        const std::string other = secret.substr(0, secret.size() - 1) + "0";
        for (const std::string& form : Forms(other))
            EXPECT_EQ(MaskSecrets("[" + form + "]"), "[" + form + "]") << form;
    }
}

// Passwords typed with what the trace and JSON write as escapes, and answers
// that hold the byte each escape stands for, as a controller that decodes
// what it echoes sends them back.
struct TypedEscape {
    const char* name;
    std::string password;
    std::string answer;
};
const TypedEscape kTypedEscapes[] = {
    {"\\r", "C:\\repo\\Pass-4471", "C:\repo\\Pass-4471"},
    {"\\n", "Line\\nPass-4471", "Line\nPass-4471"},
    {"\\t", "Tab\\tPass-4471", "Tab\tPass-4471"},
    {"\\u{1}", "p\\u{1}ss-99310", std::string("p\x01ss-99310")},
    {"\\x{ff}", "p\\x{ff}ss-99310", "p\xffss-99310"},
};

// The trace escapes the byte back into the password as it was typed: the
// answer as it is and quoted in JSON reaches the trace masked, and no six
// characters of the password in a row in any form.
TEST(SecretForms, AnswersThatTheTraceEscapesIntoThePasswordAreMasked) {
    for (const TypedEscape& row : kTypedEscapes) {
        SCOPED_TRACE(row.name);
        quon::redfish::testing::reset_secret_register_for_testing();
        RegisterSecret(row.password);
        TraceMark mark;
        LogFormatted("WYRCurlCommon", 9, "Response:%s end", row.answer.c_str());
        LogFormatted("WYRCurlCommon", 9, "Response:{\"Note\":\"%s\"}",
                     JsonForm(row.answer, Escapes::kCJson).c_str());
        const std::string trace = mark.text();
        EXPECT_NE(trace.find("Response:<redacted> end\n"), std::string::npos) << trace;
        EXPECT_NE(trace.find(R"(Response:{"Note":"<redacted>"})"), std::string::npos) << trace;
        const std::vector<std::string> pieces = PiecesIn(trace, row.password);
        EXPECT_TRUE(pieces.empty()) << ::testing::PrintToString(pieces) << "\n" << trace;
    }
}

// Copies that overlap leave nothing of either behind; a text without a
// secret, and text around one, come back as they were, escapes included.
TEST(SecretForms, OverlappingCopiesAreMaskedAsOneAndOtherTextStays) {
    RegisterSecret("abab");
    RegisterSecret("Key-9");
    const std::pair<std::string, std::string> cases[] = {
        {"ababab", "<redacted>"},
        {"abababxab", "<redacted>xab"},
        {"abab abab", "<redacted> <redacted>"},
        {R"(\u0061bab\\abab)", R"(<redacted>\\<redacted>)"},
        {R"({"k":"Key\u002d9","t":"a\tb\\c\/d\u00e9"})",
         R"({"k":"<redacted>","t":"a\tb\\c\/d\u00e9"})"},
        {R"(\\\\\\\"Key-9\\\\\\\")", R"(\\\\\\\"<redacted>\\\\\\\")"},
        {"\\", "\\"},
        {"\\u00", "\\u00"},
        {"\\u{4b}ey-9", "<redacted>"},
        {"\\x{4b}ey-9", "<redacted>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MaskSecrets(in), out) << in;
}

// A decoder that reads an escape to its end before it knows it is none finds
// a secret ending in its backslash after a secret found later in the text:
// each is masked where it stands, whole.
TEST(SecretForms, FindsHeldBackByAnUnfinishedEscapeAreMaskedWhereTheyStand) {
    const std::tuple<std::vector<std::string>, std::string, std::string> cases[] = {
        // "A\" decoded ends before "uv" as it is.
        {{"A\\", "uv"}, R"(\u0041\uv)", "<redacted><redacted>"},
        // "B\" decoded overlaps "\u004\" as it is, which no decoder finds.
        {{"B\\", R"(\u004\)"}, R"(\u0042\u004\u0041)", "<redacted>u0041"},
    };
    for (const auto& [secrets, text, masked] : cases) {
        quon::redfish::testing::reset_secret_register_for_testing();
        for (const std::string& secret : secrets) RegisterSecret(secret);
        EXPECT_EQ(MaskSecrets(text), masked) << text;
        EXPECT_EQ(MaskSecrets("<" + text + ">"), "<" + masked + ">") << text;
    }
}

// Texts made at random of copies of secrets in their forms, near misses and
// escape characters: nothing of a secret stays in any form, and masking only
// as far as a cut gives the same as masking the whole and cutting it. The 400
// texts come from one sequence, checked in shards of 50 that ctest runs side by
// side (each text is checked at every cut, which a sanitised build takes long
// for); a shard draws the texts before its own without checking them.
constexpr int kCutRounds = 400;
constexpr int kCutRoundsPerShard = 50;

class SecretFormsCuts : public ::testing::TestWithParam<int> {};

TEST_P(SecretFormsCuts, MaskingUpToACutGivesTheWholeMaskingCut) {
    const int first_round = GetParam() * kCutRoundsPerShard;
    const std::vector<std::string> secrets = {"qz", "ab\"c/", "T\tP\\x",
                                              "\xc3\xa9-\xf0\x9f\x98\x80"};
    for (const std::string& secret : secrets) RegisterSecret(secret);
    std::vector<std::string> pieces = {
        "\\", "\\\\", std::string(70, '\\'), "u", "0", "{", "}", "x", "\"", "/", "T"};
    const std::size_t kFillers = pieces.size();
    // Every form, and the forms of JSON quoted in JSON down to the deepest.
    const auto allForms = [](const std::string& secret) {
        std::vector<std::string> forms = Forms(secret);
        for (const Writer& writer : kWriters) {
            for (const int depth : {2, 3, kDeepest}) forms.push_back(Quoted(secret, writer, depth));
        }
        return forms;
    };
    for (const std::string& secret : secrets) {
        for (const std::string& form : allForms(secret)) {
            pieces.push_back(form);
            pieces.push_back(form.substr(0, form.size() - 1));
        }
    }
    std::mt19937 random(28);
    for (int round = 0; round < first_round + kCutRoundsPerShard; ++round) {
        std::string text;
        const int count = std::uniform_int_distribution<int>(0, 60)(random);
        for (int k = 0; k < count; ++k) {
            const std::size_t piece =
                std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random);
            // A form stands after a blank: characters that only look like one
            // because an escape before them took their first ones are none.
            if (piece >= kFillers) text += ' ';
            text += pieces[piece];
        }
        if (round < first_round) continue;
        const std::string whole = MaskSecrets(text);
        for (const std::string& secret : secrets) {
            for (const std::string& form : allForms(secret))
                EXPECT_EQ(whole.find(form), std::string::npos) << text << " -> " << whole;
        }
        for (std::size_t limit = 0; limit <= whole.size() + 1; ++limit) {
            ASSERT_EQ(MaskSecrets(text, limit), whole.substr(0, limit)) << text << ", " << limit;
            // A beginning of the text that the result did not need to the end
            // gives the same result as the whole text.
            const std::size_t part = text.size() * (limit % 7) / 6;
            bool neededTheEnd = false;
            const std::string masked = MaskSecrets(text.substr(0, part), limit, &neededTheEnd);
            if (!neededTheEnd) {
                ASSERT_EQ(masked, whole.substr(0, limit)) << text << ", " << part;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SecretForms, SecretFormsCuts,
                         ::testing::Range(0, kCutRounds / kCutRoundsPerShard));

// Answers full of secrets cost linear time: masking a whole 16 MiB answer
// takes well under a second on an idle machine (a quadratic masking took
// minutes), and the trace line of one masks only as far as its cut. The
// bounds leave room for a machine busy with other tests.
TEST(SecretForms, MaskingTakesLinearTime) {
    struct Row {
        const char* name;
        std::string secret;
        std::string copy;  // the text repeated
        std::size_t size;
        std::size_t masks_per_copy;  // "<redacted>" in the whole masking
    };
    // Unoptimised and sanitised builds run the rows on a sixteenth of the text,
    // which a quadratic masking still takes minutes for.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
    const std::size_t kSixteenMiB = 16u << 20;
#else
    const std::size_t kSixteenMiB = 1u << 20;
#endif
    const Row rows[] = {
        {"4 MiB of 'e', the password 'e'", "e", "e", kSixteenMiB / 4, 1},
        {"the password and a blank", "Quon-e2e-pass-7731", "Quon-e2e-pass-7731 ", kSixteenMiB, 1},
        {"a tab as JSON writes it", "Tab\tPass-4471", "Tab\\tPass-4471 ", kSixteenMiB, 1},
        {"every character escaped", "Pw7",
         JsonForm("Pw7", Escapes::kEveryCharacter) + JsonForm("Pw7", Escapes::kLowerHex),
         kSixteenMiB, 2},
        {"backslashes", "x\\y", "\\", kSixteenMiB, 0},
        {"secrets of a thousand characters", std::string(999, 'k') + "!",
         std::string(999, 'k') + "!", kSixteenMiB, 1},
        {"no secret at all", "Quon-e2e-pass-7731", "Quon-e2e-pass-7730 ", kSixteenMiB, 0},
        // Escapes that keep every depth of decoding busy.
        {"unfinished surrogate pairs", "x\\y", "\\uD83D\\uDE0", kSixteenMiB, 0},
        {"63 backslashes before a quote", "Bsl\"Pass", std::string(63, '\\') + "\"", kSixteenMiB,
         0},
        {"a Windows path quoted six times over", "C:\\temp\\new-Pass",
         Quoted("C:\\temp\\new-Pass", kWriters[0], kDeepest) + " ", kSixteenMiB, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        quon::redfish::testing::reset_secret_register_for_testing();
        RegisterSecret(row.secret);
        std::string text;
        text.reserve(row.size + row.copy.size());
        while (text.size() + row.copy.size() <= row.size) text += row.copy;
        const std::size_t masks = text.size() / row.copy.size() * row.masks_per_copy;

        // The thread's own processor time, which a loaded machine does not
        // stretch as it does the clock on the wall.
        const auto thread_cpu = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        };
        auto start = thread_cpu();
        const std::string masked = MaskSecrets(text);
        const auto whole = thread_cpu() - start;
        EXPECT_LT(whole, std::chrono::seconds(10));
        EXPECT_EQ(occurrences(masked, "<redacted>"), masks);

        TraceMark mark;
        start = thread_cpu();
        LogFormatted("WYRCurlCommon", 9, "Response:%s", text.c_str());
        const auto traced = thread_cpu() - start;
        // A quadratic masking takes minutes.
        EXPECT_LT(traced, std::chrono::seconds(3));
        EXPECT_NE(mark.text().find(MaskSecrets("Response:" + text, 4095) + "\n"),
                  std::string::npos);
    }
}

// A controller that answers with the password, whatever it holds: in JSON
// written by cJSON, and by a controller that escapes controls as "\u00XX" in
// either case of hex digits. No six characters of it in a row reach the trace,
// in any form. (Headers that echo it: tests/e2e/secret_masking_e2e_test.cpp.)
class SecretFormsOverHttp : public RedfishHost {
  protected:
    void SetUp() override {
        RedfishHost::SetUp();
        write_text(work_dir() / "qafdebuglog", "");
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    }

    // redfish-sim on 127.0.0.1 with `script`, asking for Basic authentication
    // as `user` with `password`, and the connection to it; the method lives in
    // `owner`.
    RedfishConnectionInfo ServeBasic(const std::string& user, const std::string& password,
                                     const std::string& script,
                                     std::unique_ptr<IWYRRedfishBasicAuthMethod>& owner) {
        quon::testing::RedfishSimOptions options;
        options.basic = std::make_pair(user, password);
        options.script = script;
        start_sim("127.0.0.1", options, false);
        IWYRRedfishBasicAuthMethod* basic = nullptr;
        EXPECT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF(user, password, &basic), 0);
        owner.reset(basic);
        RedfishConnectionInfo connection;
        connection.socket = socket_info();
        connection.auth = AuthInfo{kAuthTypeBasic, basic};
        return connection;
    }

    // The result of a GET of `path`.
    static int Get(const RedfishConnectionInfo& connection, const std::string& path) {
        HTTPResponse response;
        WYRRedfishGETURI get;
        get.SetParameters(path, "", "");
        return get.Execute(connection, &response);
    }
};

std::string Quoted(const std::string& text) {
    return "\"" + JsonForm(text, Escapes::kCJson) + "\"";
}

TEST_F(SecretFormsOverHttp, NoPieceOfAPasswordWithASpecialCharacterReachesTheTrace) {
    const std::string user = "fwadmin";
    for (const std::string& password : SecretsWithEachSpecialCharacter()) {
        const char special = password[3];
        SCOPED_TRACE(::testing::Message()
                     << "character " << Hex("0x%02x", static_cast<unsigned char>(special)));
        quon::redfish::testing::reset_secret_register_for_testing();
        auto byController = [&](Escapes style) {
            return Quoted(R"({"Note":")" + JsonForm(password, style) + R"(","Id":1})");
        };
        const std::string script = R"({
          "GET /redfish/v1/Echo": [
            {"status": 503, "body": {"Note": )" +
                                   Quoted(password) + R"(, "Deep": {"Again": )" +
                                   Quoted("Basic " + password) + R"(}}},
            {"status": 503, "body": )" +
                                   byController(Escapes::kLowerHex) + R"(},
            {"status": 503, "body": )" +
                                   byController(Escapes::kUpperHex) + R"(},
            {"status": 200, "body": {}}],
          "POST /redfish/v1/Echo": [{"status": 400, "body": )" +
                                   Quoted("refused " + password) + R"(}]})";
        std::unique_ptr<IWYRRedfishBasicAuthMethod> owner;
        const RedfishConnectionInfo connection = ServeBasic(user, password, script, owner);
        ASSERT_TRUE(owner);

        TraceMark mark;
        EXPECT_EQ(Get(connection, "/redfish/v1/Echo"), 0);
        HTTPResponse response;
        WYRRedfishPOSTURI post;
        post.SetParameters("/redfish/v1/Echo", R"({"Action":"x"})", "");
        EXPECT_EQ(post.Execute(connection, &response), 0xE190);

        // The answers did reach the trace, each with the password masked.
        const std::string trace = mark.text();
        EXPECT_EQ(redfish_sim->requests().size(), 5u);
        EXPECT_EQ(occurrences(trace, R"(Response:{"Note":"<redacted>")"), 3u) << trace;
        EXPECT_NE(trace.find("response = refused <redacted>"), std::string::npos) << trace;
        const std::vector<std::string> pieces = PiecesIn(trace, password);
        EXPECT_TRUE(pieces.empty()) << ::testing::PrintToString(pieces) << "\n" << trace;
    }
}

// A controller that answers with JSON holding the password, quoted in JSON
// one, two, three and six times over by each writer: in busy answers' bodies
// (the GET's "Response:" lines) and in the headers of an upload's answer. Each
// answer reaches the trace with the password masked and the rest as it was,
// and no six characters of the password in a row are left in any form.
TEST_F(SecretFormsOverHttp, NoPieceOfAPasswordQuotedInJsonReachesTheTrace) {
    const std::string user = "fwadmin";
    const std::string kHere = "@PASSWORD@";
    const int kDepths[] = {1, 2, 3, kDeepest};
    for (const std::string& password : PasswordsWithABackslashOrPastAscii()) {
        SCOPED_TRACE(password);
        quon::redfish::testing::reset_secret_register_for_testing();
        // The answer at `depth`: a document holding the password, as it is
        // or as a JSON string holding it quoted once less; `password` in the
        // document or "<redacted>" in its place, as is.
        const auto answer = [&](const Writer& writer, int depth, const std::string& in_place) {
            const std::string document = R"({"Note": ")" + kHere + R"(", "Id": 1})";
            std::string text =
                depth == 1 ? document : "\"" + Quoted(document, writer, depth - 1) + "\"";
            text.replace(text.find(kHere), kHere.size(), in_place);
            return text;
        };
        std::string script = "{";
        std::string headers;
        for (std::size_t w = 0; w < std::size(kWriters); ++w) {
            script += Quoted("GET /redfish/v1/Echo/" + std::to_string(w)) + ": [";
            for (const int depth : kDepths) {
                const std::string text =
                    answer(kWriters[w], depth, Quoted(password, kWriters[w], depth));
                script += R"({"status": 503, "body": )" + Quoted(text) + "}, ";
                headers += (headers.empty() ? "" : ", ") +
                           Quoted("X-Echo-" + std::to_string(w) + "-" + std::to_string(depth)) +
                           ": " + Quoted(text);
            }
            script += R"({"status": 200, "body": {}}], )";
        }
        script += R"("POST /redfish/v1/Upload": [{"status": 202, "headers": {)" + headers +
                  R"(}, "body": {}}]})";
        std::unique_ptr<IWYRRedfishBasicAuthMethod> owner;
        const RedfishConnectionInfo connection = ServeBasic(user, password, script, owner);
        ASSERT_TRUE(owner);
        const fs::path image = work_dir() / "image.bin";
        write_text(image, "image");

        TraceMark mark;
        HTTPResponse response;
        for (std::size_t w = 0; w < std::size(kWriters); ++w)
            EXPECT_EQ(Get(connection, "/redfish/v1/Echo/" + std::to_string(w)), 0);
        WYRRedfishFileUploadForPostData upload;
        upload.SetParameters("/redfish/v1/Upload", "", image.string());
        EXPECT_EQ(upload.Execute(connection, &response), 0);

        const std::string trace = mark.text();
        EXPECT_EQ(redfish_sim->requests().size(),
                  std::size(kWriters) * (std::size(kDepths) + 1) + 1);
        for (std::size_t w = 0; w < std::size(kWriters); ++w) {
            for (const int depth : kDepths) {
                SCOPED_TRACE(::testing::Message() << kWriters[w].name << ", depth " << depth);
                const std::string masked = answer(kWriters[w], depth, "<redacted>");
                EXPECT_NE(trace.find("Response:" + masked + "\n"), std::string::npos) << trace;
                EXPECT_NE(trace.find("X-Echo-" + std::to_string(w) + "-" + std::to_string(depth) +
                                     ": " + masked + "\r\n"),
                          std::string::npos)
                    << trace;
            }
        }
        const std::vector<std::string> pieces = QuotedPiecesIn(trace, password);
        EXPECT_TRUE(pieces.empty()) << ::testing::PrintToString(pieces) << "\n" << trace;
    }
}

// The same over HTTP: a controller that answers busy with the bytes the
// password's escapes stand for, as its body and quoted in JSON. The GET's
// "Response:" lines show both answers masked.
TEST_F(SecretFormsOverHttp, NoPieceOfAPasswordTypedWithEscapesReachesTheTrace) {
    const std::string user = "fwadmin";
    for (const TypedEscape& row : kTypedEscapes) {
        SCOPED_TRACE(row.name);
        quon::redfish::testing::reset_secret_register_for_testing();
        const std::string script = R"({"GET /redfish/v1/Echo": [
            {"status": 503, "body": )" +
                                   Quoted(row.answer + " end") + R"(},
            {"status": 503, "body": {"Note": )" +
                                   Quoted(row.answer) + R"(}},
            {"status": 200, "body": {}}]})";
        std::unique_ptr<IWYRRedfishBasicAuthMethod> owner;
        const RedfishConnectionInfo connection = ServeBasic(user, row.password, script, owner);
        ASSERT_TRUE(owner);

        TraceMark mark;
        EXPECT_EQ(Get(connection, "/redfish/v1/Echo"), 0);

        const std::string trace = mark.text();
        EXPECT_EQ(redfish_sim->requests().size(), 3u);
        EXPECT_NE(trace.find("Response:<redacted> end\n"), std::string::npos) << trace;
        EXPECT_NE(trace.find(R"(Response:{"Note":"<redacted>"})"), std::string::npos) << trace;
        const std::vector<std::string> pieces = PiecesIn(trace, row.password);
        EXPECT_TRUE(pieces.empty()) << ::testing::PrintToString(pieces) << "\n" << trace;
    }
}

}  // namespace
}  // namespace quon::redfish_test
