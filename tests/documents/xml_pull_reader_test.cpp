// The pull reader over libxml2: events, synthesised ends of self-closing
// elements, encodings, errors, silence, and no entity or DTD loading.
#include "documents/xml_pull_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "documents_test_util.h"

namespace quon::xml {
namespace {

std::string render(const Event& e) {
    switch (e.kind) {
        case EventKind::StartDocument:
            return "doc";
        case EventKind::StartElement: {
            std::string s = "<" + e.name;
            for (const auto& a : e.attributes) s += " " + a.name + "=" + a.value;
            return s + ">";
        }
        case EventKind::EndElement:
            return "</" + e.name + ">";
        case EventKind::Text:
            return "T(" + e.text + ")";
        case EventKind::CData:
            return "C(" + e.text + ")";
        case EventKind::Whitespace:
            return "W";
        case EventKind::Comment:
            return "!(" + e.text + ")";
        case EventKind::ProcessingInstruction:
            return "?" + e.name;
        case EventKind::Other:
            return "&" + e.name;
        case EventKind::EndDocument:
            return "end";
        case EventKind::Error:
            return "error";
    }
    return "?";
}

std::vector<std::string> events(std::string_view doc,
                                PullReader::Encoding encoding = PullReader::Encoding::Utf8Text) {
    PullReader reader(doc, encoding);
    std::vector<std::string> out;
    for (int guard = 0; guard < 1000; ++guard) {
        Event e = reader.next();
        out.push_back(render(e));
        if (e.kind == EventKind::EndDocument || e.kind == EventKind::Error) break;
    }
    return out;
}

using V = std::vector<std::string>;

TEST(DocPullReader, EventsInOrderWithSynthesisedEnds) {
    EXPECT_EQ(events("<?xml version=\"1.0\"?><a x=\"1\" xmlns:p=\"urn:p\"><p:b p:y=\"&lt;2\"/>"
                     "<c><![CDATA[<raw>]]></c> <d>t&amp;u</d><!--n--><?pi data?></a>"),
              (V{"doc", "<a x=1>", "<b y=<2>", "</b>", "<c>", "C(<raw>)", "</c>", "W", "<d>",
                 "T(t&u)", "</d>", "!(n)", "?pi", "</a>", "end"}));
}

TEST(DocPullReader, SelfClosingAndEmptyPairLookTheSame) {
    EXPECT_EQ(events("<a><b/></a>"), events("<a><b></b></a>"));
}

TEST(DocPullReader, DecodedTextDeclaredUtf16IsReadAsUtf8) {
    EXPECT_EQ(events("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\xC3\xA9</a>"),
              (V{"doc", "<a>", "T(\xC3\xA9)", "</a>", "end"}));
}

TEST(DocPullReader, DetectModeFollowsTheByteOrderMark) {
    std::string le =
        testing::utf8_to_utf16le_with_mark("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>");
    EXPECT_EQ(events(le, PullReader::Encoding::Detect), (V{"doc", "<a>", "</a>", "end"}));
    // The same bytes as "already decoded UTF-8" are not XML.
    EXPECT_EQ(events(le).back(), "error");
}

TEST(DocPullReader, NodesBeforeAnErrorAreDelivered) {
    EXPECT_EQ(events("<a><b x=\"1\"/><c>"), (V{"doc", "<a>", "<b x=1>", "</b>", "<c>", "error"}));
    EXPECT_EQ(events("<a><b></a>"), (V{"doc", "<a>", "<b>", "error"}));
    EXPECT_EQ(events(""), (V{"error"}));
}

// Whole once its root has ended, whatever text follows; never for a root
// whose start tag was cut (libxml2 makes and closes that node at the error).
TEST(DocPullReader, TheRootEndsOnlyWhereItsEndTagStands) {
    struct Case {
        const char* text;
        std::optional<std::size_t> extent;  // nullopt: the root does not end
    };
    const Case cases[] = {
        {"<a><b/></a>", 11},
        {"<a><b/></a><<trailing", 11},
        {"<a/>  <<", 6},  // libxml2 drops the root's node with the error; its end is known
        {"\xEF\xBB\xBF<a></a>\xFF", 10},
        {"<a x=\"1\" ", std::nullopt},
        {"<RXVInv", std::nullopt},
        {"<a><b/></a", std::nullopt},
        {"<a><b/>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(root_element_extent(c.text), c.extent);
        // The reader that delivers every event says the same.
        PullReader reader(c.text);
        for (EventKind kind = reader.next().kind;
             kind != EventKind::EndDocument && kind != EventKind::Error;
             kind = reader.next().kind) {
        }
        EXPECT_EQ(reader.root_complete(), c.extent.has_value());
    }
    EXPECT_EQ(events("\xEF\xBB\xBF<a/>"), (V{"doc", "<a>", "</a>", "end"}));
}

TEST(DocPullReader, ErrorTextHasPositionAndStaysFinal) {
    PullReader reader("<a>\n<b></c></a>");
    Event e;
    do {
        e = reader.next();
    } while (e.kind != EventKind::Error && e.kind != EventKind::EndDocument);
    ASSERT_EQ(e.kind, EventKind::Error);
    EXPECT_TRUE(e.text.starts_with("line 2, column ")) << e.text;
    EXPECT_NE(e.text.find("mismatch"), std::string::npos) << e.text;
    EXPECT_EQ(reader.next().kind, EventKind::Error);
    EXPECT_EQ(reader.next().text, e.text);
}

TEST(DocPullReader, NeverPrints) {
    // Route stderr to a pipe while reading bad documents of every kind.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    int saved = ::dup(2);
    ::dup2(pipe_fds[1], 2);
    for (std::string_view doc :
         {std::string_view("<a><b></a>"),
          std::string_view("<?xml version=\"1.0\" encoding=\"nope\"?><a/>"),
          std::string_view("\xFF\xFE<\0a\0", 6), std::string_view("<a x='1' x='2'/>"),
          std::string_view("<a>&undefined;</a>"), std::string_view("<p:a/>")}) {
        events(doc);
        events(doc, PullReader::Encoding::Detect);
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(pipe_fds[1]);
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    char buffer[256];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    EXPECT_LE(n, 0) << std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

class DocPullReaderFiles : public testing::DocumentsTest {};

TEST_F(DocPullReaderFiles, ExternalEntitiesAndDtdsAreNotLoaded) {
    const std::string secret = "TOP-SECRET-MARKER-31337";
    testing::write_bytes(path("secret.txt"), secret);
    testing::write_bytes(path("defaults.dtd"),
                         "<!ATTLIST a injected CDATA \"yes\">\n<!ENTITY e \"" + secret + "\">\n");
    const std::string file_url = "file://" + path("");
    std::string docs[] = {
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + file_url + "secret.txt\">]><a>&x;</a>",
        "<!DOCTYPE a SYSTEM \"" + file_url + "defaults.dtd\"><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + file_url + "defaults.dtd\"> %p;]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + file_url + "secret.txt\">]><a v=\"&x;\"/>",
    };
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc);
        PullReader reader(doc);
        for (;;) {
            Event e = reader.next();
            EXPECT_EQ(e.text.find(secret), std::string::npos);
            for (const auto& a : e.attributes) {
                EXPECT_NE(a.name, "injected");
                EXPECT_EQ(a.value.find(secret), std::string::npos);
            }
            if (e.kind == EventKind::EndDocument || e.kind == EventKind::Error) break;
        }
    }
}

TEST(DocPullReader, InternalEntityExpansionIsBounded) {
    // A "billion laughs" document ends in an error instead of exhausting memory.
    std::string doc = "<!DOCTYPE a [<!ENTITY l0 \"ha\">";
    for (int i = 1; i <= 10; ++i) {
        doc += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) doc += "&l" + std::to_string(i - 1) + ";";
        doc += "\">";
    }
    doc += "]><a v=\"&l10;\"/>";
    EXPECT_EQ(events(doc).back(), "error");
}

TEST(DocPullReader, PopElementDropsOnlyAWholeLastStep) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/a/b/c", "c", "/a/b"}, {"/a", "a", ""},
        {"/a/bc", "c", ""},  // "c" ends the path but is not its last step
        {"/a/b", "a", ""},   // not the innermost element
        {"/a/b/", "", "/a/b"},   {"", "a", ""},
        {"a", "a", ""},
    };
    for (const auto& [before, name, after] : cases) {
        std::string path = before;
        pop_element(path, name);
        EXPECT_EQ(path, after) << before << " - " << name;
    }
}

}  // namespace
}  // namespace quon::xml
