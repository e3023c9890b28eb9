// Every document reader on documents cut short or broken before their root
// element ends: a failure that says where, never a record made of what came
// before. Text after a complete root element stays tolerated.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>

#include "documents/execution.h"
#include "documents/inventory.h"
#include "documents/package_descriptor.h"
#include "documents/pieconfig.h"
#include "documents_test_util.h"
#include "support/fake_library_side.h"

namespace quon {
namespace {

using testing::DocumentsTest;

enum class Reader { Inventory, Execution, Package, PieConfig };

const std::string kInventory =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVInventory lang=\"en\">\n"
    "  <Device componentID=\"104711\" display=\"Quon Test Controller\" vendorID=\"FFF1\" "
    "deviceID=\"00A1\">\n"
    "    <Application componentType=\"FRMW\" version=\"2.0.0\" display=\"Firmware\" />\n"
    "  </Device>\n  <VXStatus result=\"false\"><Message id=\"3\">No device.</Message>"
    "</VXStatus>\n</RXVInventory>\n";

const std::string kExecution =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVExecution lang=\"en\">\n"
    "  <VXStatus result=\"true\"><Message id=\"0\">Applied.</Message></VXStatus>\n"
    "</RXVExecution>\n";

const std::string kPackage =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<SoftwareComponent releaseID=\"QT7N2\" "
    "vendorVersion=\"1.0.0\">\n<Name><Display lang=\"en\"><![CDATA[Quon Test]]></Display></Name>\n"
    "<SupportedDevices><Device componentID=\"104711\"><PCIInfo deviceID=\"00A1\" "
    "vendorID=\"FFF1\" /></Device></SupportedDevices>\n</SoftwareComponent>\n";

const std::string kPieConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig><Plugins><Plugin "
    "description=\"Inventory\" timeout=\"60\"><Startfile>./inv</Startfile></Plugin></Plugins>"
    "</PIEConfig>\n";

std::string before(const std::string& text, const std::string& mark, std::size_t extra = 0) {
    return text.substr(0, text.find(mark) + extra);
}

std::string after(const std::string& text, const std::string& mark) {
    return text.substr(0, text.find(mark) + mark.size());
}

std::string with_nul_in(const std::string& text, const std::string& value) {
    std::string out = text;
    out.insert(out.find(value) + 1, 1, '\0');
    return out;
}

struct Row {
    const char* label;
    Reader reader;
    std::string text;  // package.xml rows: ASCII, saved as UTF-16 with its mark
    bool whole;
    friend std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.label; }
};

const Row kRows[] = {
    {"inventory whole", Reader::Inventory, kInventory, true},
    {"inventory cut right after the Device tag", Reader::Inventory,
     after(kInventory, "deviceID=\"00A1\">"), false},
    {"inventory cut inside Application", Reader::Inventory,
     after(kInventory, "<Application componentType"), false},
    {"inventory with status false cut before its VXStatus", Reader::Inventory,
     before(kInventory, "<VXStatus"), false},
    {"inventory cut before its root end tag", Reader::Inventory,
     before(kInventory, "</RXVInventory>"), false},
    {"inventory with a NUL byte inside the version", Reader::Inventory,
     with_nul_in(kInventory, "2.0.0"), false},
    {"inventory with garbage inside", Reader::Inventory,
     before(kInventory, "  <VXStatus") + "<<&&\n" + kInventory.substr(kInventory.find("  <VXS")),
     false},
    {"empty inventory", Reader::Inventory, "", false},
    {"inventory followed by other text", Reader::Inventory, kInventory + "<garbage & more", true},
    {"inventory of another root, well formed", Reader::Inventory, "<Other><Device/></Other>", true},
    {"execution whole", Reader::Execution, kExecution, true},
    {"execution cut after its true status", Reader::Execution,
     after(kExecution, "<VXStatus result=\"true\">"), false},
    {"execution cut after its message", Reader::Execution, after(kExecution, "</VXStatus>"), false},
    {"execution with a NUL byte inside the result", Reader::Execution,
     with_nul_in(kExecution, "true"), false},
    {"execution followed by other text", Reader::Execution, kExecution + "</RXVExecution>", true},
    {"package whole", Reader::Package, kPackage, true},
    {"package cut inside SupportedDevices", Reader::Package, before(kPackage, "</Device>"), false},
    {"package cut before its root end tag", Reader::Package, before(kPackage, "</Software"), false},
    {"package with a NUL byte inside an attribute", Reader::Package, with_nul_in(kPackage, "QT7N2"),
     false},
    {"package followed by other text", Reader::Package, kPackage + "<<", true},
    {"configuration whole", Reader::PieConfig, kPieConfig, true},
    {"configuration cut inside Plugins", Reader::PieConfig, before(kPieConfig, "</Plugin>"), false},
};

class CutDocuments : public DocumentsTest, public ::testing::WithParamInterface<Row> {
  protected:
    testing::FakeLibrarySide fake_;
    testing::ScopedLibrarySide scoped_{fake_};
};

// Whole: nullopt; broken: where it broke.
template <typename T>
std::optional<std::string> broken_at(const LoadResult<T>& loaded) {
    if (loaded.has_value()) return std::nullopt;
    EXPECT_TRUE(loaded.is_broken()) << loaded.error_text();
    EXPECT_EQ(loaded.error_text(), "the document is cut short or broken at " + loaded.broken_at());
    return loaded.broken_at();
}

TEST_P(CutDocuments, BrokenBeforeTheRootEndsFailsAndSaysWhere) {
    const Row& row = GetParam();
    ::testing::internal::CaptureStdout();  // the execution reader prints its syntax errors
    std::optional<std::string> where;
    switch (row.reader) {
        case Reader::Inventory:
            testing::write_bytes(path("inv.xml"), row.text);
            where = broken_at(parse_inventory_xml(path("inv.xml")));
            break;
        case Reader::Execution:
            testing::write_bytes(path("update.xml"), row.text);
            where = broken_at(load_update_xml(path("update.xml")));
            break;
        case Reader::Package:
            testing::write_bytes(path("package.xml"), testing::utf8_to_utf16le_with_mark(row.text));
            where = broken_at(load_package_xml(path("package.xml")));
            break;
        case Reader::PieConfig: {
            testing::write_bytes(path("PIEConfig.xml"), row.text);
            std::string at;
            if (!parse_pieconfig_xml(dir_, &at)) where = at;
            break;
        }
    }
    (void)::testing::internal::GetCapturedStdout();
    if (row.whole) {
        EXPECT_EQ(where, std::nullopt);
    } else {
        ASSERT_TRUE(where.has_value());
        // libxml2's position and message.
        EXPECT_TRUE(where->starts_with("line ")) << *where;
        EXPECT_NE(where->find(", column "), std::string::npos) << *where;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CutDocuments, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (const char* c = info.param.label; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// The event readers keep what they recognised before the break (the fuzzer and
// the loaders' logs rely on it) and say where it broke.
TEST_F(DocumentsTest, EventReadersKeepWhatCameBeforeTheBreak) {
    const std::string cut = before(kInventory, "<VXStatus");
    xml::PullReader inventory_reader(cut);
    std::string at;
    const RXVInventory inventory = parse_inventory_events(inventory_reader, &at);
    ASSERT_EQ(inventory.devices.size(), 1u);
    EXPECT_EQ(inventory.devices[0].version, "2.0.0");
    EXPECT_TRUE(inventory.status.result);  // what the old reader took as a good inventory
    EXPECT_TRUE(at.starts_with("line ")) << at;

    xml::PullReader whole_reader(kInventory + "trailing");
    at = "unset";
    (void)parse_inventory_events(whole_reader, &at);
    EXPECT_EQ(at, "");
}

}  // namespace
}  // namespace quon
