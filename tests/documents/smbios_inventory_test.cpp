// smbios_inv.xml: the six values, unknown content noted in the debug log.
#include "documents/smbios_inventory.h"

#include <gtest/gtest.h>

#include "documents_test_util.h"

namespace quon {
namespace {

using testing::DocumentsTest;

class DocSmbiosInventoryTest : public DocumentsTest {
  protected:
    // Writes the text to the test folder's smbios_inv.xml and parses that path, so each call
    // overwrites the file left by the one before.
    LoadResult<SMBIOSInventory> parse(const std::string& text) {
        testing::write_bytes(path("smbios_inv.xml"), text);
        return parse_smbios_inventory(path("smbios_inv.xml"));
    }
};

TEST_F(DocSmbiosInventoryTest, FixtureGivesAllSixValues) {
    auto loaded = parse_smbios_inventory(testing::fixture_path("smbios_inv.xml"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, (SMBIOSInventory{"2.19.1", "0x0A1B", "ABC1234", "Quon Server QS-40",
                                        "Quon Inc.", "Quon"}));
    // A whole fixture with only the six known attributes leaves no line starting with "default() "
    // and none starting with "Error: ".
    EXPECT_FALSE(debug_starts_with("default() "));
    EXPECT_FALSE(debug_starts_with("Error: "));
}

TEST_F(DocSmbiosInventoryTest, Cases) {
    struct Case {
        const char* label;
        std::string doc;
        SMBIOSInventory want;
        const char* line;  // a debug line the case must write, or nullptr
    };
    // Every case still loads a value: a cut root start tag or a root of another name gives the
    // all-empty inventory, and only attributes of the root element fill fields, never those of a
    // child.
    const Case cases[] = {
        {"two values",
         "<SMBIOSInventory SystemId=\"0A1B\" BiosVersion=\"1.2\"/>",
         {"1.2", "0A1B", "", "", "", ""},
         nullptr},
        {"extra attribute",
         "<SMBIOSInventory BiosVersion=\"b\" SystemId=\"s\" ServiceTag=\"t\" ProductName=\"p\" "
         "VendorName=\"v\" OEMName=\"o\" Extra=\"e\"/>",
         {"b", "s", "t", "p", "v", "o"},
         "default() Extra"},
        {"child element",
         "<SMBIOSInventory SystemId=\"s\"><Child SystemId=\"x\"/></SMBIOSInventory>",
         {"", "s", "", "", "", ""},
         "Invalid node"},
        {"cut inside the root start tag", "<SMBIOSInventory SystemId=\"s\" Bios", {}, nullptr},
        {"UTF-16 by its declaration",
         testing::utf8_to_utf16le_with_mark(
             "<?xml version=\"1.0\" encoding=\"UTF-16\"?><SMBIOSInventory SystemId=\"w\"/>"),
         {"", "w", "", "", "", ""},
         nullptr},
        {"other root reads to the end", "<Other SystemId=\"s\"/>", {}, "Invalid node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto loaded = parse(c.doc);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(*loaded, c.want);
        if (c.line != nullptr) {
            // At least once rather than exactly once, because the debug log is shared by every
            // case in the loop.
            EXPECT_GE(count_debug(c.line), 1u);
        }
    }
    // Checked after the loop because the log gathers lines from all cases; at least one of them
    // writes a line starting with "Error: ".
    EXPECT_TRUE(debug_starts_with("Error: "));
}

TEST_F(DocSmbiosInventoryTest, MissingFileFailsSilently) {
    // No file is written first, so the load fails with no_such_file_or_directory and writes
    // nothing to the debug log.
    auto loaded = parse_smbios_inventory(path("smbios_inv.xml"));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(debug_messages().empty());
}

}  // namespace
}  // namespace quon
