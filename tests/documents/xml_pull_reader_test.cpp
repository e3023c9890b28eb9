// The pull reader over libxml2: events, synthesised ends of self-closing
// elements, encodings, errors, silence, no entity or DTD loading, the scan
// for the root's end and the limits, the counted work, and a stop.
#include "documents/xml_pull_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/run_stop.h"
#include "documents/text_files.h"
#include "documents_test_util.h"
#include "stop_at_first_touch.h"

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
        {"<a/>  <<", 4},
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

// Reads to the end; the last event.
Event last_event(PullReader& reader) {
    Event e;
    do {
        e = reader.next();
    } while (e.kind != EventKind::EndDocument && e.kind != EventKind::Error);
    return e;
}

// A document ends where its root ends: whatever follows it (a second copy
// with its declaration, a comment or processing instruction never closed, a
// second root) is never given to libxml2, and decides nothing.
TEST(DocPullReader, NothingAfterTheRootIsRead) {
    const std::string whole = "<?xml version=\"1.0\"?>\n<r a=\"1\"><r/><b>t</b></r>";
    const std::string empty_root = "<?xml version=\"1.0\"?>\n<r a=\"1\"/>";
    for (const std::string& doc : {whole, empty_root}) {
        for (const std::string& after :
             {std::string(), std::string("\n"), "\n" + doc, std::string("<!-- never closed"),
              std::string("<?pi never closed"), std::string("<second/>"),
              std::string("\xFF\xFE<&")}) {
            SCOPED_TRACE(doc + after);
            PullReader reader(doc + after);
            const Event end = last_event(reader);
            EXPECT_EQ(end.kind, EventKind::EndDocument) << end.text;
            EXPECT_TRUE(reader.root_complete());
            EXPECT_EQ(reader.root_end(), doc.size());
            EXPECT_EQ(reader.bytes_given(), doc.size());
        }
    }
    // The element named like the root inside it is an element like any other.
    EXPECT_EQ(events("<r><r/><b/></r><r>"),
              (V{"doc", "<r>", "<r>", "</r>", "<b>", "</b>", "</r>", "end"}));
}

// What a document that is not whole is: every cut of a whole document before
// its root ends is cut short (never "extra content"), a document that breaks
// the rules inside is broken, and one beyond a limit exceeds it, whole or not.
TEST(DocPullReader, ABreakSaysWhatTheDocumentIs) {
    const std::string whole =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE r [<!ENTITY e \"v>\">]>\n"
        "<r lang=\"en\" q='a\"b'>\n  <!-- note -->\n  <d x=\"1\"/><?pi data?>\n"
        "  <t>&amp;&e;<![CDATA[<x>]]></t>\n</r>";
    std::string wrong;
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        PullReader reader(whole.substr(0, cut));
        const Event end = last_event(reader);
        if (reader.root_complete() || break_before_root_end(reader, end).empty() ||
            reader.break_kind() != BreakKind::CutShort ||
            end.text.find("Extra content") != std::string::npos)
            wrong += " " + std::to_string(cut) + " (" + end.text + ")";
    }
    EXPECT_EQ(wrong, "");

    std::string nested_256, nested_257;
    for (int i = 0; i < 256; ++i) nested_256 += "<e>";
    nested_257 = nested_256 + "<e>";
    auto close = [](const std::string& open) {
        std::string out = open;
        for (std::size_t i = 0; i < open.size() / 3; ++i) out += "</e>";
        return out;
    };
    auto attributes = [](int n) {
        std::string tag = "<r";
        for (int i = 0; i < n; ++i) tag += " a" + std::to_string(i) + "=\"\"";
        return tag + "/>";
    };
    const std::size_t over = kMaxConstructBytes + 1;
    struct Case {
        const char* label;
        std::string text;
        std::optional<BreakKind> kind;  // nullopt: whole
        const char* says;
    };
    const Case cases[] = {
        {"mismatched end tag", "<a><b></a>", BreakKind::Broken, "mismatch"},
        {"no XML at all", "hello", BreakKind::Broken, "line 1, column 1: "},
        {"mismatch with the root's end", "<a><b></c></a>", BreakKind::Broken, "mismatch"},
        {"a NUL byte inside", std::string("<a v=\"1\0\">x</a>", 15), BreakKind::Broken, "line 1"},
        {"a NUL byte in text", std::string("<a>x\0y</a>", 11), BreakKind::Broken, "line 1"},
        {"empty", "", BreakKind::CutShort, "line 1, column 1"},
        {"white space only", "  \n", BreakKind::CutShort, "line "},
        {"256 levels", close(nested_256), std::nullopt, ""},
        {"257 levels", close(nested_257), BreakKind::OverLimit,
         "line 1, column 769: elements nested more than 256 deep"},
        {"257 levels cut short", nested_257, BreakKind::OverLimit, "nested more than 256 deep"},
        {"256 attributes", attributes(256), std::nullopt, ""},
        {"257 attributes", attributes(257), BreakKind::OverLimit,
         "line 1, column 1: an element with more than 256 attributes"},
        {"a long attribute value", "<r v=\"" + std::string(over, 'x') + "\"/>",
         BreakKind::OverLimit, "a tag longer than 8388608 bytes"},
        {"long character data", "<r>" + std::string(over, 'x') + "</r>", BreakKind::OverLimit,
         "line 1, column 4: a run of character data longer than 8388608 bytes"},
        {"a long comment", "<r><!--" + std::string(over, 'x') + "--></r>", BreakKind::OverLimit,
         "a comment longer than"},
        {"a long name", "<r><" + std::string(kMaxNameBytes + 1, 'n') + "/></r>",
         BreakKind::OverLimit, "line 1, column 4: a name longer than 50000 bytes"},
        {"broken before a limit", "<r><a></b>" + attributes(300) + "</r>", BreakKind::Broken,
         "mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PullReader reader(c.text);
        const Event end = last_event(reader);
        if (!c.kind) {
            EXPECT_EQ(end.kind, EventKind::EndDocument) << end.text;
            EXPECT_TRUE(reader.root_complete());
            continue;
        }
        EXPECT_EQ(end.kind, EventKind::Error);
        EXPECT_FALSE(reader.root_complete());
        EXPECT_EQ(reader.break_kind(), *c.kind);
        EXPECT_NE(end.text.find(c.says), std::string::npos) << end.text;
    }
}

// A start tag over the attribute bound is refused before libxml2 sees it
// (libxml2 compares each attribute of a tag with every other one).
TEST(DocPullReader, ATagOfManyAttributesNeverReachesTheParser) {
    std::string tag = "<Device";
    for (int i = 0; i < 100000; ++i) tag += " a" + std::to_string(i) + "=\"\"";
    tag += "/>";
    const std::string head = "<?xml version=\"1.0\"?>\n<RXVInventory><VXStatus result=\"true\"/>";
    for (const std::string& doc : {head + tag + "</RXVInventory>", "<RXV" + tag.substr(7)}) {
        PullReader reader(doc);
        const Event end = last_event(reader);
        EXPECT_EQ(reader.break_kind(), BreakKind::OverLimit);
        EXPECT_NE(end.text.find("more than 256 attributes"), std::string::npos) << end.text;
        EXPECT_LE(reader.bytes_given(), head.size());
    }
}

// The reading's counted work on `doc`, read to its end.
std::uint64_t reading_work(const std::string& doc) {
    PullReader reader(doc);
    (void)last_event(reader);
    return reader.counted_work();
}

// Documents of 16 MiB, the documents' byte bound, in the shapes that cost a
// parser most, cost a bounded number of counted steps per byte: work linear
// in their size (counted, so a loaded machine cannot make it fail). The
// attribute bound holds libxml2's comparisons of a tag's attributes with
// each other, which grow with the square of their number, to what its bytes
// allow.
TEST(DocPullReader, ReadingCostsWorkLinearInTheSize) {
    constexpr std::size_t kSize = std::size_t{16} << 20;
    constexpr std::uint64_t kStepsPerByte = 32;
    auto fill = [&](const std::string& open, const std::string& unit, const std::string& end) {
        std::string doc = open;
        doc.reserve(kSize + unit.size());
        while (doc.size() + unit.size() + end.size() <= kSize) doc += unit;
        return doc + end;
    };
    const std::string plain = fill("<r>", "<e a=\"1\">text</e>", "</r>");
    std::string many = "<e";
    for (int i = 0; i < 256; ++i) many += " a" + std::to_string(i) + "=\"\"";
    many += "/>";
    std::string deep;
    for (int i = 0; i < 255; ++i) deep += "<d>";
    for (int i = 0; i < 255; ++i) deep += "</d>";
    std::string hundred_thousand = "<r";
    for (int i = 0; i < 100000; ++i) hundred_thousand += " a" + std::to_string(i) + "=\"\"";
    const std::string shapes[] = {
        plain,  // first
        fill("<r>", many, "</r>"),
        fill("<r>", deep, "</r>"),
        fill("<r>", "&amp;", "</r>"),
        fill("<r>", "<e/>", "</r>"),
        fill("<r v=\"", "x", "\"/>"),  // over the tag bound: refused
        fill("<r>", "<!---->", "</r>"),
        fill("<r><t>", "x", "</t></r>"),               // over the character data bound
        fill(hundred_thousand + ">", "<e/>", "</r>"),  // a 1.09 MB tag, then elements
        fill("<r>", "<![CDATA[x]]>", "</r>"),
        fill("<r>", "<a b='1' c=\"2\">\n</a>", "</r>"),
        fill("<r>", "<a>", ""),  // cut short, over the depth bound
        fill("<r>", "<e a='>' b=\"<\"/>", "</r>"),
    };
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        SCOPED_TRACE("shape " + std::to_string(i));
        ASSERT_GE(shapes[i].size(), kSize - 4096);
        const std::uint64_t work = reading_work(shapes[i]);
        if (i == 0) {
            EXPECT_GE(work, shapes[i].size());  // every byte scanned and given
        }
        EXPECT_LE(work, kStepsPerByte * shapes[i].size()) << work << " steps";
    }
}

// The scan that finds the root's end reads the markup as libxml2 does: in
// both byte orders of UTF-16, past a document type declaration whose
// internal subset holds ">" and quoted text, and past a CDATA section that
// holds ">" and an end tag. Nothing after the root is given to libxml2.
TEST(DocPullReader, TheScanFindsTheRootsEndAsTheMarkupPlacesIt) {
    auto utf16 = [](const std::string& ascii, bool big) {
        std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
        for (const char c : ascii) {
            out += big ? '\0' : c;
            out += big ? c : '\0';
        }
        return out;
    };
    const std::string doc16 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r><e a=\"1\"/></r>";
    const std::string after16 = "<second/>";
    struct Case {
        const char* label;
        std::string root;   // the document through its root's end
        std::string after;  // what follows, never read
        PullReader::Encoding encoding;
        std::vector<std::string> events;
    };
    const V utf16_events{"doc", "<r>", "<e a=1>", "</e>", "</r>", "end"};
    const Case cases[] = {
        {"UTF-16 big-endian", utf16(doc16, true), utf16(after16, true).substr(2),
         PullReader::Encoding::Detect, utf16_events},
        {"UTF-16 little-endian", utf16(doc16, false), utf16(after16, false).substr(2),
         PullReader::Encoding::Detect, utf16_events},
        {"internal subset", "<!DOCTYPE r [<!ENTITY e \"v>\"><!-- > --><?p > ?>]><r>t</r>", "<r>",
         PullReader::Encoding::Utf8Text, V{"doc", "&r", "<r>", "T(t)", "</r>", "end"}},
        {"CDATA section", "<r><![CDATA[a>b</r>c]]></r>", "<x/>", PullReader::Encoding::Utf8Text,
         V{"doc", "<r>", "C(a>b</r>c)", "</r>", "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string doc = c.root + c.after;
        EXPECT_EQ(events(doc, c.encoding), c.events);
        PullReader reader(doc, c.encoding);
        const Event end = last_event(reader);
        EXPECT_EQ(end.kind, EventKind::EndDocument) << end.text;
        EXPECT_EQ(reader.root_end(), c.root.size());
        EXPECT_EQ(reader.bytes_given(), c.root.size());
    }
}

// Each limit takes a construct of exactly its size and refuses one a byte
// longer, before libxml2 sees it; in UTF-16, whose units libxml2 holds as up
// to three bytes of UTF-8, at a third of the units.
TEST(DocPullReader, AConstructOfExactlyTheLimitIsTaken) {
    constexpr std::size_t kMax = kMaxConstructBytes;
    // `open` + fill + `close` of `size` bytes in all, inside the root <r>.
    struct Shape {
        const char* label;
        std::string before, open, close, after;
        const char* refused;
    };
    const Shape shapes[] = {
        {"character data", "<r>", "", "", "</r>", "a run of character data longer than"},
        {"comment", "<r>", "<!--", "-->", "</r>", "a comment longer than"},
        {"processing instruction", "<r>", "<?p ", "?>", "</r>",
         "a processing instruction longer than"},
        {"CDATA section", "<r>", "<![CDATA[", "]]>", "</r>", "a CDATA section longer than"},
        {"start tag", "<r>", "<e v=\"", "\"/>", "</r>", "a tag longer than"},
        {"end tag", "<r><e>", "</e", ">", "</r>", "a tag longer than"},
        {"document type declaration", "", "<!DOCTYPE r [", "]>", "<r/>",
         "a document type declaration longer than"},
    };
    const char fill_of[] = {'x', 'x', 'x', 'x', 'x', ' ', ' '};
    for (std::size_t k = 0; k < std::size(shapes); ++k) {
        const Shape& shape = shapes[k];
        for (const std::size_t size : {kMax, kMax + 1}) {
            SCOPED_TRACE(std::string(shape.label) + " of " + std::to_string(size) + " bytes");
            const std::string doc =
                shape.before + shape.open +
                std::string(size - shape.open.size() - shape.close.size(), fill_of[k]) +
                shape.close + shape.after;
            PullReader reader(doc);
            const Event end = last_event(reader);
            if (size == kMax) {
                EXPECT_EQ(end.kind, EventKind::EndDocument) << end.text.substr(0, 200);
                EXPECT_TRUE(reader.root_complete());
            } else {
                EXPECT_EQ(reader.break_kind(), BreakKind::OverLimit) << end.text.substr(0, 200);
                EXPECT_NE(end.text.find(shape.refused), std::string::npos) << end.text;
                EXPECT_LE(reader.bytes_given(), shape.before.size());
            }
        }
    }
    // UTF-16: character data and a name at a third of the bytes' limits.
    struct Utf16Shape {
        const char* what;
        std::size_t units;  // the most that is taken
        std::string (*document)(std::size_t units);
        const char* refused;  // what a refusal says, when it says more than the kind
    } utf16_shapes[] = {
        {"units of UTF-16 character data", kMax / 3,
         [](std::size_t n) { return "<r>" + std::string(n, 'x') + "</r>"; }, ""},
        {"units of a UTF-16 name", kMaxNameBytes / 3,
         [](std::size_t n) { return "<r><" + std::string(n, 'n') + "/></r>"; },
         "a name longer than 50000 bytes"},
    };
    for (const Utf16Shape& shape : utf16_shapes) {
        for (const std::size_t units : {shape.units, shape.units + 1}) {
            SCOPED_TRACE(std::to_string(units) + " " + shape.what);
            PullReader reader(testing::utf8_to_utf16le_with_mark(shape.document(units)),
                              PullReader::Encoding::Detect);
            const Event end = last_event(reader);
            if (units == shape.units) {
                EXPECT_EQ(end.kind, EventKind::EndDocument) << end.text.substr(0, 200);
            } else {
                EXPECT_EQ(reader.break_kind(), BreakKind::OverLimit) << end.text.substr(0, 200);
                EXPECT_NE(end.text.find(shape.refused), std::string::npos) << end.text;
            }
        }
    }
}

// A run that is ending stops a reading that is to stop at its next block:
// libxml2 is given no more than one block after the stop, and the document
// is said not read; another reading goes on to its end. One begun after the
// stop does no work: no read of its file, no scan, nothing given to libxml2.
// The stop cannot be taken back: in a child process.
TEST(DocPullReaderDeathTest, AStopEndsTheReadingAtItsNextBlock) {
    std::string doc = "<r>";
    while (doc.size() < (std::size_t{16} << 20)) doc += "<e a=\"1\">text</e>";
    doc += "</r>";
    EXPECT_EXIT(
        {
            PullReader reader(doc, PullReader::Encoding::Utf8Text, PullReader::Extent::Root,
                              PullReader::Stop::WhenTheRunEnds);
            // A reader that is not to stop reads on.
            PullReader on(doc);
            for (int i = 0; i < 100000; ++i) {
                reader.next();
                on.next();
            }
            const std::size_t given = reader.bytes_given();
            if (given == 0 || given >= doc.size()) std::_Exit(2);
            note_run_ending();
            const Event end = last_event(reader);
            const bool said = end.kind == EventKind::Error && end.text == kRunEnding &&
                              reader.break_kind() == BreakKind::Stopped &&
                              last_event(on).kind == EventKind::EndDocument;
            if (!said) std::_Exit(3);
            if (reader.bytes_given() - given > (std::size_t{80} << 10)) std::_Exit(4);
            // A reading begun once the run is ending does no work at all:
            // neither the scan for the root's end nor libxml2.
            PullReader late(doc, PullReader::Encoding::Utf8Text, PullReader::Extent::Root,
                            PullReader::Stop::WhenTheRunEnds);
            const Event late_end = last_event(late);
            if (late_end.kind != EventKind::Error || late_end.text != kRunEnding ||
                late.break_kind() != BreakKind::Stopped || late.counted_work() != 0)
                std::_Exit(5);
            if (root_element_extent(doc, true).has_value() || !root_element_extent(doc))
                std::_Exit(6);
            // Nor the file's read, nor the look for bytes that are not UTF-8.
            char name[] = "/tmp/quon-stopped-read-XXXXXX";
            const int fd = ::mkstemp(name);
            const bool written =
                fd >= 0 && ::write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
            if (fd >= 0) ::close(fd);
            std::error_code error;
            const bool refused = written && !textfile::read_head(name, error, true) &&
                                 error == std::errc::operation_canceled &&
                                 textfile::read_head(name, error).has_value();
            ::unlink(name);
            if (!refused) std::_Exit(7);
            if (textfile::readable_utf8_part(doc, true).stop !=
                    textfile::ReadablePart::Stop::RunEnding ||
                textfile::readable_utf8_part(doc).stop == textfile::ReadablePart::Stop::RunEnding)
                std::_Exit(8);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A stop that comes while the scan for the root's end, or the look for bytes
// that are not UTF-8, goes on ends it at its next block, a quarter into a
// document it would otherwise have gone through whole.
TEST(DocPullReaderDeathTest, AStopDuringTheScanEndsItAtItsNextBlock) {
    std::string doc = "<r>";
    while (doc.size() < (std::size_t{1} << 20)) doc += "<e a=\"1\">text</e>";
    doc += "</r>";
    ASSERT_EQ(root_element_extent(doc, true), doc.size());
    ASSERT_EQ(textfile::readable_utf8_part(doc, true).stop, textfile::ReadablePart::Stop::End);
    const std::size_t at = doc.size() / 4;
    EXPECT_EXIT(
        {
            testing::stop_the_run_at_first_touch(doc, at);
            const auto extent = root_element_extent(doc, true);
            std::_Exit(!run_ending() ? 2 : extent.has_value() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            testing::stop_the_run_at_first_touch(doc, at);
            const textfile::ReadablePart part = textfile::readable_utf8_part(doc, true);
            if (!run_ending()) std::_Exit(2);
            if (part.stop != textfile::ReadablePart::Stop::RunEnding) std::_Exit(3);
            std::_Exit(part.length < at - (std::size_t{4} << 10) ||
                               part.length > at + (std::size_t{80} << 10)
                           ? 4
                           : 0);
        },
        ::testing::ExitedWithCode(0), "");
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
