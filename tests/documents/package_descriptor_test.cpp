// package.xml: the full fixture in both byte orders, the branding refresh,
// malformed input, and the reader's edge cases.
#include "documents/package_descriptor.h"

#include <gtest/gtest.h>

#include "documents/xml_pull_reader.h"
#include "documents_test_util.h"
#include "full_package_expectation.h"
#include "support/fake_library_side.h"

namespace quon {
namespace {

using testing::DocumentsTest;
using testing::expect_same_package;
using testing::expected_full_package;
using testing::fixture;
using testing::fixture_path;

// Installs a fake library side for every test, so brand-refresh calls can be counted with
// fake_.count and rewritten through its hook; scoped_ is declared after fake_, so it is built
// after it and destroyed before it.
class DocPackageDescriptorTest : public DocumentsTest {
  protected:
    testing::FakeLibrarySide fake_;
    testing::ScopedLibrarySide scoped_{fake_};
};

// Both byte orders must decode to the same record; each load runs the refresh once, so two loads
// give exactly two calls.
TEST_F(DocPackageDescriptorTest, FullFixtureGivesTheSameRecordInBothByteOrders) {
    for (const char* name : {"package_full_utf16le.xml", "package_full_utf16be.xml"}) {
        SCOPED_TRACE(name);
        auto loaded = load_package_xml(fixture_path(name));
        ASSERT_TRUE(loaded.has_value()) << loaded.error_text();
        expect_same_package(*loaded, expected_full_package());
    }
    EXPECT_EQ(fake_.count("get_sebrand_details"), 2u);
    // Every attribute of the fixture is known and converts.
    EXPECT_FALSE(debug_starts_with("default() "));
    EXPECT_FALSE(debug_starts_with("Failed with error"));
}

// update_brand_details gets the decoded text; the hook must see it once, and the record must hold
// the hook's rewrite, which shows that parsing follows the rewrite.
TEST_F(DocPackageDescriptorTest, RefreshRunsOnceBeforeParsingAndItsRewriteIsWhatGetsParsed) {
    std::vector<std::string> seen;
    fake_.rewrite = [&](std::string& text) {
        seen.push_back(text);
        // Only four characters are replaced, so "Quon Net" becomes "Acme Net"; the rewritten text
        // no longer matches, so the loop ends once no "Quon Net" is left.
        for (std::size_t at; (at = text.find("Quon Net")) != std::string::npos;) {
            text.replace(at, 4, "Acme");
        }
    };
    SoftwareComponent p =
        update_brand_details(*decode_package_xml_bytes(fixture("package_full_utf16le.xml")));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("<SoftwareComponent"), std::string::npos);
    EXPECT_EQ(p.name.displays[0].cdata, "Acme Network Adapter Firmware");
    // name.text comes from the last Name/Display, here the German one, so the rewrite reaches
    // every display and not only the first.
    EXPECT_EQ(p.name.text, "Acme Netzwerkadapter-Firmware");
    // The debug lines around the refresh keep their leading blank.
    auto messages = debug_messages();
    // The start line must be followed at once by the end line; no other debug message may come
    // between them.
    auto start = std::find(messages.begin(), messages.end(), " update_brand_details start");
    ASSERT_NE(start, messages.end());
    EXPECT_EQ(*(start + 1), " update_brand_details end");
}

// A missing file fails with no_such_file_or_directory before any decoding, so the refresh is never
// called.
TEST_F(DocPackageDescriptorTest, MissingFileFailsWithoutRefresh) {
    auto loaded = load_package_xml(path("absent.xml"));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(fake_.count("get_sebrand_details"), 0u);
}

// Each case is written to disk and must fail as broken, not as unreadable, and its broken_at text
// must appear in an "Error: " line.
TEST_F(DocPackageDescriptorTest, MalformedInputFailsAsBrokenWithAnErrorLine) {
    struct Case {
        const char* label;
        std::string bytes;
    };
    const Case cases[] = {
        // Without a mark the "<" is taken as the mark and lost.
        {"no mark", fixture("package_full_utf16le.xml").substr(2)},
        {"cut in the root start tag", fixture("package_full_utf16le.xml").substr(0, 600)},
        {"empty text", "\xFF\xFE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::write_bytes(path("package.xml"), c.bytes);
        auto loaded = load_package_xml(path("package.xml"));
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.is_broken());
        // At least one matching line; the exact total is checked after the loop.
        EXPECT_GE(count_debug("Error: " + loaded.broken_at()), 1u);
    }
    // Exactly one "Error: " line per case across the whole run, so no case logs twice.
    std::size_t error_lines = 0;
    for (const auto& m : debug_messages()) error_lines += m.starts_with("Error: ");
    EXPECT_EQ(error_lines, std::size(cases));
}

// Text that does not decode fails with illegal_byte_sequence, apart from broken documents, and
// never reaches the refresh.
TEST_F(DocPackageDescriptorTest, UndecodableFilesFailAsUnreadable) {
    // A single byte cannot form a whole UTF-16 unit.
    testing::write_bytes(path("one.xml"), "<");
    EXPECT_EQ(load_package_xml(path("one.xml")).error(), std::errc::illegal_byte_sequence);
    // The UTF-8 source saved as it is: no UTF-16 text, not a broken document.
    testing::write_bytes(path("utf8.xml"), fixture("package_full.utf8.xml"));
    EXPECT_EQ(load_package_xml(path("utf8.xml")).error(), std::errc::illegal_byte_sequence);
    // An unpaired high surrogate (D800) followed by "<".
    testing::write_bytes(path("surrogate.xml"), std::string("\xFF\xFE\x00\xD8<\x00", 6));
    EXPECT_EQ(load_package_xml(path("surrogate.xml")).error(), std::errc::illegal_byte_sequence);
    EXPECT_EQ(fake_.count("get_sebrand_details"), 0u);
}

// resize_file pads the file to 100 << 20 bytes; it is refused unread with file_too_large, so the
// refresh is never reached.
TEST_F(DocPackageDescriptorTest, HugeFileFailsUnreadAsTooLarge) {
    testing::write_bytes(path("huge.xml"), fixture("package_full_utf16le.xml"));
    std::filesystem::resize_file(path("huge.xml"), std::uintmax_t{100} << 20);
    EXPECT_EQ(load_package_xml(path("huge.xml")).error(), std::errc::file_too_large);
    EXPECT_EQ(fake_.count("get_sebrand_details"), 0u);
}

// The surrogate pair is joined into one four-byte UTF-8 sequence; the little-endian input has a
// ninth byte, which is dropped, while the big-endian input has eight bytes and no stray byte.
TEST_F(DocPackageDescriptorTest, DecodingJoinsSurrogatesAndDropsAnOddByte) {
    // U+1F600 as D83D DE00, then "A" and a stray byte.
    std::string le("\xFF\xFE\x3D\xD8\x00\xDE\x41\x00\x07", 9);
    EXPECT_EQ(decode_package_xml_bytes(le), std::optional<std::string>("\xF0\x9F\x98\x80"
                                                                       "A"));
    std::string be("\xFE\xFF\xD8\x3D\xDE\x00\x00\x41", 8);
    EXPECT_EQ(decode_package_xml_bytes(be), std::optional<std::string>("\xF0\x9F\x98\x80"
                                                                       "A"));
    // One byte with no mark decodes to nothing at all.
    EXPECT_EQ(decode_package_xml_bytes("\x01"), std::nullopt);
}

// Runs parse_software_component on text that is already decoded, with no file, decoding or refresh
// step.
SoftwareComponent parse_text(const std::string& text) {
    xml::PullReader reader(text);
    return parse_software_component(reader);
}

TEST_F(DocPackageDescriptorTest, ReaderEdgeCases) {
    // Character data is not a Display's text; a CDATA section is, the last one
    // winning. Sections that touch are one text: that is how "]]>" is written.
    auto p = parse_text(
        "<SoftwareComponent><Name><Display lang=\"en\">plain</Display>"
        "<Display lang=\"en\"><![CDATA[one]]> <![CDATA[two]]></Display>"
        "<Display lang=\"en\"><![CDATA[a]]]]><![CDATA[>b]]></Display></Name></SoftwareComponent>");
    // The first Display is kept although it has no CDATA, so a Display is recorded whether or not
    // it has text.
    ASSERT_EQ(p.name.displays.size(), 3u);
    EXPECT_EQ(p.name.displays[0].cdata, "");
    // The blank between the two sections is character data, so they do not touch and "two"
    // replaces "one".
    EXPECT_EQ(p.name.displays[1].cdata, "two");
    // The first section holds "a]]" and the second ">b"; because they touch they join into
    // "a]]>b".
    EXPECT_EQ(p.name.displays[2].cdata, "a]]>b");

    // The name text is the last Name/Display's, whatever its language.
    p = parse_text(
        "<SoftwareComponent><Name><Display lang=\"en\"><![CDATA[E]]></Display>"
        "<Display lang=\"de\"><![CDATA[D]]></Display><Display lang=\"fr\"><![CDATA[F]]></Display>"
        "</Name></SoftwareComponent>");
    EXPECT_EQ(p.name.displays.size(), 3u);
    EXPECT_EQ(p.name.text, "F");

    // Another root name: nothing is read, reading stops at the end of the document.
    p = parse_text("<Other releaseID=\"x\"><Name><Display><![CDATA[n]]></Display></Name></Other>");
    // A root of another name yields a record equal to the default one, and populated stays false.
    EXPECT_EQ(p, SoftwareComponent{});
    EXPECT_FALSE(p.populated);

    // size with a "+", an unknown root attribute is logged.
    p = parse_text("<SoftwareComponent size=\"+12\" colour=\"red\"/>");
    // "+12" converts to 12; the unknown colour attribute is logged once, and the record still
    // counts as populated.
    EXPECT_EQ(p.size, 12u);
    EXPECT_TRUE(p.populated);
    EXPECT_EQ(count_debug("default() colour"), 1u);

    // A namespace prefix is matched by the local name.
    p = parse_text(
        "<SoftwareComponent xmlns:q=\"urn:q\"><Name><q:Display lang=\"en\"><![CDATA[ns]]>"
        "</q:Display></Name></SoftwareComponent>");
    ASSERT_EQ(p.name.displays.size(), 1u);
    // The prefixed q:Display is matched as Display.
    EXPECT_EQ(p.name.text, "ns");

    // The descriptor ends where its root ends: a SoftwareComponent inside it is
    // an element like any other, and the sections after it are read.
    p = parse_text(
        "<SoftwareComponent><X><SoftwareComponent/></X><ComponentType value=\"BIOS\"/>"
        "</SoftwareComponent>");
    // The nested SoftwareComponent does not end the descriptor, so the ComponentType after it is
    // still read.
    EXPECT_EQ(p.component_type.value, "BIOS");
    // The same holds for a self-closing SoftwareComponent placed directly under the root.
    p = parse_text(
        "<SoftwareComponent><SoftwareComponent/><SupportedSystems><Brand key=\"3\"><Model "
        "systemID=\"0BB1\"/></Brand></SupportedSystems></SoftwareComponent>");
    ASSERT_EQ(p.supported_systems.brands.size(), 1u);
    ASSERT_EQ(p.supported_systems.brands[0].models.size(), 1u);
    EXPECT_EQ(p.supported_systems.brands[0].models[0].systemID, "0BB1");

    // Elements no rule lists are passed over silently, their children still examined.
    std::size_t before = debug_messages().size();
    p = parse_text(
        "<SoftwareComponent><RevisionHistory a=\"1\"><Display lang=\"en\"/></RevisionHistory>"
        "</SoftwareComponent>");
    // No line is added although RevisionHistory carries an unknown attribute a, so attributes of
    // unlisted elements are not checked; the Display inside still lands in revision_history.
    EXPECT_EQ(debug_messages().size(), before);
    EXPECT_EQ(p.revision_history.displays.size(), 1u);
}

TEST_F(DocPackageDescriptorTest, SectionEdgeCases) {
    auto p = parse_text(R"(<SoftwareComponent>
        <SupportedSystems display="yes" other="1">
          <Model systemID="stray"/>
          <Brand key="k" prefix="p" bogus="b"><Model systemID="m1" odd="o"/></Brand>
        </SupportedSystems>
        <UnsupportedOperatingSystems><OperatingSystem osCode="X"><Display lang="en"><![CDATA[n]]></Display></OperatingSystem></UnsupportedOperatingSystems>
        <SupportedDevices>
          <Device componentID="1"/>
          <Device componentID="2" embedded="TRUE">
            <PCIInfo vendorID="  " deviceID=" 10de"/>
            <Applicability maxVersion="9"/><Applicability minVersion="1"/><Applicability/>
            <PayloadConfiguration><Image type="T" id="I"/><Image filename="F" size="3"/><Display lang="x"/></PayloadConfiguration>
            <Dependency componentID="100" version="2.1.1" type="t">
              <DepPCIInfo vendorID="8086"/>
            </Dependency>
            <SoftDependency/><SoftDependency><PCIInfo vendorID="1"/></SoftDependency>
          </Device>
        </SupportedDevices></SoftwareComponent>)");
    // "yes" does not set display, which keeps its false default.
    EXPECT_FALSE(p.supported_systems.display);
    EXPECT_EQ(count_debug("default() other"), 1u);
    ASSERT_EQ(p.supported_systems.brands.size(), 1u);
    // The Model outside any Brand is not attached; only m1 inside the Brand counts.
    EXPECT_EQ(p.supported_systems.brands[0].models.size(), 1u);
    EXPECT_EQ(count_debug("default() bogus"), 1u);
    EXPECT_EQ(count_debug("default() odd"), 1u);
    ASSERT_EQ(p.unsupported_operating_systems.size(), 1u);
    // The OperatingSystem is kept, but its Display does not land in its displays.
    EXPECT_TRUE(p.unsupported_operating_systems[0].displays.empty());

    ASSERT_EQ(p.supported_devices.size(), 2u);
    EXPECT_TRUE(p.supported_devices[0].pci_infos.empty());
    const auto& d = p.supported_devices[1];
    // "TRUE" in upper case leaves embedded false.
    EXPECT_FALSE(d.embedded);
    EXPECT_EQ(d.componentID, 2u);
    ASSERT_EQ(d.pci_infos.size(), 1u);
    EXPECT_EQ(d.pci_infos[0].vendorID, "");        // blank: skipped
    EXPECT_EQ(d.pci_infos[0].deviceID, "0x0000");  // leading blank: does not convert
    // All three Applicability elements are kept, the empty one too, and a missing bound becomes an
    // empty string.
    ASSERT_EQ(d.applicability.size(), 3u);
    EXPECT_EQ(d.applicability[0], (Applicability{"", "9"}));
    EXPECT_EQ(d.applicability[1], (Applicability{"1", ""}));
    // Both Image elements fill the one payload_image: the second adds filename and keeps type and
    // id, while its size attribute is logged as unknown.
    EXPECT_EQ(d.payload_image.type, "T");
    EXPECT_EQ(d.payload_image.id, "I");
    EXPECT_EQ(d.payload_image.filename, "F");
    EXPECT_EQ(count_debug("default() size"), 1u);
    // The Display in PayloadConfiguration does not reach the device's displays.
    EXPECT_TRUE(d.displays.empty());
    ASSERT_EQ(d.dependencies.size(), 1u);
    EXPECT_EQ(d.dependencies[0].componentID, 100u);
    EXPECT_EQ(d.dependencies[0].version, "2.1.1");
    // DepPCIInfo sets has_pci_info and goes to dep_pci_infos, not pci_infos; the type attribute of
    // Dependency is logged as unknown.
    EXPECT_TRUE(d.dependencies[0].has_pci_info);
    EXPECT_TRUE(d.dependencies[0].pci_infos.empty());
    EXPECT_EQ(d.dependencies[0].dep_pci_infos.size(), 1u);
    EXPECT_EQ(count_debug("default() type"), 1u);
    // Both SoftDependency elements are kept; only the second carries PCI info.
    ASSERT_EQ(d.soft_dependencies.size(), 2u);
    EXPECT_TRUE(d.soft_dependencies[0].pci_infos.empty());
    EXPECT_EQ(d.soft_dependencies[1].pci_infos.size(), 1u);
}

TEST_F(DocPackageDescriptorTest, StrictValuesThatDoNotConvertKeepTheirDefaultAndAreLogged) {
    auto p = parse_text(
        "<SoftwareComponent rebootRequired=\"TRUE\" size=\"\" releaseID=\"r\">"
        "<SupportedOperatingSystems><OperatingSystem suiteMask=\"-1\"/></SupportedOperatingSystems>"
        "</SoftwareComponent>");
    // "TRUE" fails as ParseBoolError, the empty size as Empty and the "-1" suiteMask as
    // InvalidDigit; each keeps its default, while the string releaseID is still set.
    EXPECT_FALSE(p.rebootRequired);
    EXPECT_EQ(p.size, 0u);
    EXPECT_EQ(p.releaseID, "r");
    EXPECT_EQ(p.supported_operating_systems.at(0).suiteMask, 0u);
    EXPECT_EQ(count_debug("Failed with error : ParseBoolError"), 1u);
    EXPECT_EQ(count_debug("Failed with error : ParseIntError { kind: Empty }"), 1u);
    EXPECT_EQ(count_debug("Failed with error : ParseIntError { kind: InvalidDigit }"), 1u);
}

// The result is "0x" followed by upper-case hex padded to at least two digits, so "5" gives
// "0x05"; a value that fails gives "0x0000" and exactly one log line.
TEST_F(DocPackageDescriptorTest, HexIdentities) {
    struct Case {
        const char* in;
        const char* out;
        const char* logged;  // nullptr: no line
    };
    // "-1" wraps to all 64 bits set, and "-8000000000000000" is still accepted while one less
    // overflows; only a lower-case "0x" prefix is stripped, so "0X10DE" fails, and a bare "0x"
    // leaves nothing to convert.
    const Case cases[] = {
        {"0x8086", "0x8086", nullptr},
        {"10de", "0x10DE", nullptr},
        {"5", "0x05", nullptr},
        {"0", "0x00", nullptr},
        {"F", "0x0F", nullptr},
        {"-1", "0xFFFFFFFFFFFFFFFF", nullptr},
        {"+1a", "0x1A", nullptr},
        {"0X10DE", "0x0000", "InvalidDigit"},
        {"", "0x0000", "Empty"},
        {"0x", "0x0000", "Empty"},
        {"10000000000000000", "0x0000", "PosOverflow"},
        {"-8000000000000001", "0x0000", "NegOverflow"},
        {"-8000000000000000", "0x8000000000000000", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Snapshots the count so each case must add either no line or exactly one.
        std::size_t before = debug_messages().size();
        EXPECT_EQ(parse_hex_id(c.in), c.out);
        auto messages = debug_messages();
        if (c.logged == nullptr) {
            EXPECT_EQ(messages.size(), before);
        } else {
            ASSERT_EQ(messages.size(), before + 1);
            EXPECT_EQ(messages.back(),
                      std::string("Failed with error : ParseIntError { kind: ") + c.logged + " }");
        }
    }
}

// result becomes true only for the exact text "true"; with two result attributes the later "1"
// leaves it false, so a later attribute overrides an earlier one.
TEST_F(DocPackageDescriptorTest, StatusResultAndMessageIds) {
    VXStatus status;
    parse_status_result(status, {{"result", "true"}});
    EXPECT_TRUE(status.result);
    parse_status_result(status, {{"result", "TRUE"}});
    EXPECT_FALSE(status.result);
    parse_status_result(status, {{"result", "true"}, {"result", "1"}});
    EXPECT_FALSE(status.result);

    std::vector<StatusMessage> messages;
    // Every call appends exactly one message: "-5" is kept, while "40000" and a missing id both
    // give 0.
    parse_message_id(messages, {{"id", "-5"}});
    parse_message_id(messages, {{"id", "40000"}});
    parse_message_id(messages, {{"other", "3"}});
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].id, -5);
    EXPECT_EQ(messages[1].id, 0);
    EXPECT_EQ(messages[2].id, 0);
}

// debug_string escapes quotes, backslashes and newlines, joins the entries with ", " inside
// brackets, and gives "[]" for an empty list.
TEST(DocDisplayDebugForm, EscapesAndBrackets) {
    std::vector<Display> list = {{"en", "a \"b\"\n"}, {"", "c\\"}};
    EXPECT_EQ(debug_string(list),
              "[Display {lang: \"en\", cdata: \"a \\\"b\\\"\\n\"}, Display {lang: \"\", cdata: "
              "\"c\\\\\"}]");
    EXPECT_EQ(debug_string(std::vector<Display>{}), "[]");
}

}  // namespace
}  // namespace quon
