// The inventory document reader against fixture files.
#include "documents/inventory.h"

#include <gtest/gtest.h>

#include "documents_test_util.h"
#include "support/fake_library_side.h"

namespace quon {
namespace {

using testing::DocumentsTest;
using testing::fixture_path;

// parse_inventory_xml reads from a path, so inline documents are first written to a scratch file.
// Each test also installs a fake library side for its whole length.
class DocInventoryTest : public DocumentsTest {
  protected:
    LoadResult<RXVInventory> parse(const std::string& text) {
        // write_bytes truncates, so each looped case replaces the previous document completely.
        testing::write_bytes(path("inv.xml"), text);
        return parse_inventory_xml(path("inv.xml"));
    }
    // fake_ is declared before scoped_, so it is constructed first and destroyed last, and it
    // outlives the scope that refers to it.
    testing::FakeLibrarySide fake_;
    testing::ScopedLibrarySide scoped_{fake_};
};

TEST_F(DocInventoryTest, FixtureGivesTheRecord) {
    auto loaded = parse_inventory_xml(fixture_path("inv.xml"));
    ASSERT_TRUE(loaded.has_value());
    const RXVInventory& inv = *loaded;
    EXPECT_EQ(inv.lang, "en");
    EXPECT_EQ(inv.schema_version, "1.0");
    EXPECT_EQ(inv.time_stamp, "2024-05-05T10:11:12");
    EXPECT_EQ(inv.inventory_collector_version, "4.2");
    EXPECT_EQ(inv.inventory_collector_name, "invcol");
    EXPECT_EQ(inv.system,
              (InventorySystem{"0A1B", "Quon Server QS-40", "BIOS", "ABC1234", "QS-40", "host"}));
    ASSERT_EQ(inv.operating_systems.size(), 1u);
    EXPECT_EQ(inv.operating_systems[0].osCode, "LIN64");
    EXPECT_EQ(inv.operating_systems[0].suiteMask, 3u);

    ASSERT_EQ(inv.devices.size(), 2u);  // the one inside <Devices> is not recognised
    InventoryDevice d;
    // Both device Displays are expected to keep their languages with empty text.
    d.displays = {{"en", ""}, {"de", ""}};
    d.component_type = "FRMW";
    d.version = "2.1.5";  // the second Application carries only the version
    d.application_display = "Adapter firmware";
    d.subcomponent_id = "sub-1";
    d.application_context = "app";
    d.impacts_tpm_measurements = true;
    d.display = "Quon 25GbE Adapter";
    d.vendor_id = "0x8086";
    d.device_id = "0x1572";
    d.subdevice_id = "0x01";
    d.subvendor_id = "0xFFFF";
    d.acpi_id = "ACPI0004";
    d.pnp_id = "PNP0A03";
    d.pnp_product_id = "QP01";
    d.unique_identifier = "u-1";
    d.fqdd = "NIC.Slot.1-1-1";
    d.enum_value = "1";
    d.context = "slot1";
    d.component_category = "NIC";
    d.component_id = 159;
    // A negative bus is expected exactly as the fixture gives it.
    d.bus = -3;
    d.device = 0;
    d.function = 1;
    d.component_instance = 2;
    EXPECT_EQ(inv.devices[0], d);
    // The second device's componentID is expected to be 0. A single ParseIntError line is also
    // expected in the debug log further down.
    EXPECT_EQ(inv.devices[1].component_id, 0u);
    EXPECT_EQ(inv.devices[1].vendor_id, "0x14E4");
    EXPECT_EQ(inv.devices[1].device_id, "0x0000");

    // Both message texts land on the first message (as stored inventories expect).
    EXPECT_TRUE(inv.status.result);
    // The second message keeps code 0 and an empty text.
    EXPECT_EQ(inv.status.messages, (std::vector<StatusMessage>{{5, "B"}, {0, ""}}));

    // Unknown attributes of the root, System, Device and Application are logged.
    for (const char* name : {"locale", "rack", "colour", "unknown"}) {
        // Each unknown attribute is logged exactly once with the "default() " prefix, so one
        // reported twice fails too.
        EXPECT_EQ(count_debug(std::string("default() ") + name), 1u) << name;
    }
    EXPECT_EQ(count_debug("Failed with error : ParseIntError { kind: InvalidDigit }"), 1u);
    // One successful parse calls the branding lookup exactly once.
    EXPECT_EQ(fake_.count("get_sebrand_details"), 1u);
}

TEST_F(DocInventoryTest, StatusResultCases) {
    struct Case {
        const char* doc;
        bool result;
    };
    // Only the exact lowercase "true" counts as true. A document with no VXStatus parses to true,
    // while a default-constructed record holds false.
    const Case cases[] = {
        {"<RXVInventory><VXStatus result=\"true\"/></RXVInventory>", true},
        {"<RXVInventory><VXStatus result=\"TRUE\"/></RXVInventory>", false},
        {"<RXVInventory/>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto loaded = parse(c.doc);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->status.result, c.result);
    }
    EXPECT_FALSE(RXVInventory{}.status.result);
}

// The inventory ends where its root ends: an element named like a root
// (its own or the descriptor's) inside it is an element like any other, and
// what comes after it is read.
TEST_F(DocInventoryTest, ARootNamedElementInsideIsAnElementLikeAnyOther) {
    // The shared device has an application version, which shows that reading went on past the
    // inner root-named element.
    const std::string device = "<Device display=\"d\"><Application version=\"2.0.0\"/></Device>";
    struct Case {
        const char* label;
        std::string doc;
        std::size_t devices;
        const char* version;  // of the first device
        bool result;
    };
    const Case cases[] = {
        {"inside the device, before its application",
         "<RXVInventory><Device display=\"d\"><RXVInventory/><Application "
         "version=\"2.0.0\"/></Device></RXVInventory>",
         1, "2.0.0", true},
        {"before a failed status",
         "<RXVInventory>" + device + "<RXVInventory/><VXStatus result=\"false\"/></RXVInventory>",
         1, "2.0.0", false},
        {"a descriptor's root before a failed status",
         "<RXVInventory>" + device +
             "<SoftwareComponent/><VXStatus result=\"false\"/></RXVInventory>",
         1, "2.0.0", false},
        {"closed inside the device, before a failed status",
         "<RXVInventory><Device display=\"d\"><RXVInventory></RXVInventory><Application "
         "version=\"2.0.0\"/></Device><VXStatus result=\"false\"/></RXVInventory>",
         1, "2.0.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto loaded = parse(c.doc);
        ASSERT_TRUE(loaded.has_value()) << loaded.error_text();
        // Checking the size first keeps devices[0] in range.
        ASSERT_EQ(loaded->devices.size(), c.devices);
        EXPECT_EQ(loaded->devices[0].version, c.version);
        EXPECT_EQ(loaded->status.result, c.result);
    }
}

TEST_F(DocInventoryTest, TruncatedDocumentFailsAsBroken) {
    std::string full = testing::fixture("inv.xml");
    // Cutting 20 characters into the 24-character tag leaves `<Device display="Sec`, which ends
    // inside an attribute value.
    std::string cut = full.substr(0, full.find("<Device display=\"Second\"") + 20);
    auto loaded = parse(cut);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.is_broken());
    EXPECT_EQ(loaded.break_kind(), BreakKind::CutShort);
    EXPECT_TRUE(debug_starts_with("Error: "));
    // The break position is logged exactly once, after the "Error: " prefix.
    EXPECT_EQ(count_debug("Error: " + loaded.broken_at()), 1u);
}

TEST_F(DocInventoryTest, UnreadableFileIsAFailureAndSkipsTheRefresh) {
    // A missing file is a failure with an error text rather than a broken document, and that text
    // is logged after the "Failed to read inventory " prefix.
    auto missing = parse_inventory_xml(path("none.xml"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(count_debug("Failed to read inventory " + missing.error_text()), 1u);

    // Not UTF-8: broken at its first byte, as a document cut short is.
    auto utf16 = parse(testing::utf8_to_utf16le_with_mark("<RXVInventory/>"));
    ASSERT_FALSE(utf16.has_value());
    EXPECT_TRUE(utf16.is_broken());
    EXPECT_EQ(utf16.broken_at(), "line 1, column 1: the text is not valid UTF-8");
    // Neither failed read reaches the branding lookup.
    EXPECT_EQ(fake_.count("get_sebrand_details"), 0u);
}

TEST_F(DocInventoryTest, OtherEventsAreNotedAndOtherRootsEnd) {
    auto loaded = parse(
        "<?xml version=\"1.0\"?><!-- c --><RXVInventory><?pi x?><![CDATA[ignored]]>"
        "<Device display=\"d\"/></RXVInventory>");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->devices.size(), 1u);
    // Start of document, the comment and the processing instruction.
    EXPECT_EQ(count_debug("default() --"), 3u);
    // The CDATA section logs an empty message. An exact match on the empty string counts exactly
    // that one message.
    EXPECT_EQ(count_debug(""), 1u);  // the CDATA section

    // A root of another name reads to the end of the document and stops there.
    auto other = parse("<Other><Device display=\"x\"/></Other>");
    // Reading a document with another root still succeeds, but none of its contents is taken.
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->devices.empty());
}

TEST_F(DocInventoryTest, ExternalEntityContentNeverAppears) {
    auto loaded = parse_inventory_xml(fixture_path("xxe_inventory.xml"));
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->devices.size(), 1u);
    ASSERT_EQ(loaded->status.messages.size(), 1u);
    // The entity reference yields an empty message text.
    EXPECT_EQ(loaded->status.messages[0].text, "");
    std::string passwd = testing::slurp("/etc/passwd");
    std::string first_line = passwd.substr(0, passwd.find('\n'));
    // This guards the search below, because searching for an empty string always matches at
    // position 0.
    ASSERT_FALSE(first_line.empty());
    // The whole debug log is searched, so the check also covers file content that reached only the
    // logger.
    EXPECT_EQ(debug_text().find(first_line), std::string::npos);
}

TEST_F(DocInventoryTest, BrandingRewriteIsParsed) {
    // The hook replaces the first four characters of the matched text with "Acme". The parsed
    // display then shows that the rewritten text is what got parsed.
    fake_.rewrite = [](std::string& text) {
        auto at = text.find("Quon Server");
        if (at != std::string::npos) text.replace(at, 4, "Acme");
    };
    auto loaded = parse_inventory_xml(fixture_path("inv.xml"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->system.display, "Acme Server QS-40");
}

}  // namespace
}  // namespace quon
