// Every document reader on documents cut short or broken before their root
// element ends (a cut at any byte, a byte their encoding does not allow): a
// failure that says where, never a record made of what came before, nor one
// read from bytes that were changed. Text after a complete root element stays
// tolerated, whatever it is and however long.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "core/run_stop.h"
#include "documents/execution.h"
#include "documents/inventory.h"
#include "documents/package_descriptor.h"
#include "documents/pieconfig.h"
#include "documents/text_files.h"
#include "documents_test_util.h"
#include "stop_at_first_touch.h"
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

std::string with_byte_in(const std::string& text, const std::string& value, char byte) {
    std::string out = text;
    out.insert(out.find(value) + 1, 1, byte);
    return out;
}

std::string with_nul_in(const std::string& text, const std::string& value) {
    return with_byte_in(text, value, '\0');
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
    {"inventory cut inside its root's start tag", Reader::Inventory,
     after(kInventory, "<RXVInventory lang=\"en\" "), false},
    {"inventory with a 0xFF byte inside the version", Reader::Inventory,
     with_byte_in(kInventory, "2.0.0", '\xFF'), false},
    {"inventory with a 0xFF byte inside an element name", Reader::Inventory,
     with_byte_in(kInventory, "<Application", '\xFF'), false},
    {"inventory with a byte-order mark", Reader::Inventory, "\xEF\xBB\xBF" + kInventory, true},
    {"inventory followed by bytes that are not UTF-8", Reader::Inventory,
     kInventory + "\xFF\xFE<\x80", true},
    {"inventory followed by other text", Reader::Inventory, kInventory + "<garbage & more", true},
    {"inventory of another root, well formed", Reader::Inventory, "<Other><Device/></Other>", true},
    {"execution whole", Reader::Execution, kExecution, true},
    {"execution cut after its true status", Reader::Execution,
     after(kExecution, "<VXStatus result=\"true\">"), false},
    {"execution cut after its message", Reader::Execution, after(kExecution, "</VXStatus>"), false},
    {"execution with a NUL byte inside the result", Reader::Execution,
     with_nul_in(kExecution, "true"), false},
    {"execution followed by other text", Reader::Execution, kExecution + "</RXVExecution>", true},
    {"execution cut inside its root's start tag", Reader::Execution,
     after(kExecution, "<RXVExecution lang=\"en\""), false},
    {"execution with a 0xFF byte inside its message", Reader::Execution,
     with_byte_in(kExecution, "Applied", '\xFF'), false},
    {"execution with a 0xFF byte inside the result", Reader::Execution,
     with_byte_in(kExecution, "true", '\xFF'), false},
    {"execution with a byte-order mark", Reader::Execution, "\xEF\xBB\xBF" + kExecution, true},
    {"execution followed by bytes that are not UTF-8", Reader::Execution, kExecution + "\xFF\xFF",
     true},
    {"package whole", Reader::Package, kPackage, true},
    {"package cut inside SupportedDevices", Reader::Package, before(kPackage, "</Device>"), false},
    {"package cut before its root end tag", Reader::Package, before(kPackage, "</Software"), false},
    {"package with a NUL byte inside an attribute", Reader::Package, with_nul_in(kPackage, "QT7N2"),
     false},
    {"package followed by other text", Reader::Package, kPackage + "<<", true},
    {"package cut inside its root's start tag", Reader::Package,
     after(kPackage, "<SoftwareComponent "), false},
    {"configuration whole", Reader::PieConfig, kPieConfig, true},
    {"configuration cut inside Plugins", Reader::PieConfig, before(kPieConfig, "</Plugin>"), false},
    {"configuration cut inside its root's start tag", Reader::PieConfig,
     after(kPieConfig, "<PIEConfig"), false},
    {"configuration with a 0xFF byte inside the start file", Reader::PieConfig,
     with_byte_in(kPieConfig, "./inv", '\xFF'), false},
};

class ReadDocuments : public DocumentsTest {
  protected:
    testing::FakeLibrarySide fake_;
    testing::ScopedLibrarySide scoped_{fake_};
};

class CutDocuments : public ReadDocuments, public ::testing::WithParamInterface<Row> {};

// Whole: nullopt; broken: where it broke.
template <typename T>
std::optional<std::string> broken_at(const LoadResult<T>& loaded) {
    if (loaded.has_value()) return std::nullopt;
    EXPECT_TRUE(loaded.is_broken()) << loaded.error_text();
    EXPECT_EQ(loaded.error_text(),
              "the document " + describe_break(loaded.break_kind(), loaded.broken_at()));
    EXPECT_NE(loaded.break_kind(), BreakKind::OverLimit);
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
            where = broken_at(load_update_text(row.text));
            break;
        case Reader::Package:
            testing::write_bytes(path("package.xml"), testing::utf8_to_utf16le_with_mark(row.text));
            where = broken_at(load_package_xml(path("package.xml")));
            break;
        case Reader::PieConfig: {
            testing::write_bytes(path("PIEConfig.xml"), row.text);
            std::string fault;
            if (!parse_pieconfig_xml(dir_, &fault)) {
                const std::string said =
                    fault.starts_with("is cut short at ") ? "is cut short at " : "is broken at ";
                EXPECT_TRUE(fault.starts_with(said)) << fault;
                where = fault.substr(std::min(fault.size(), said.size()));
            }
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

// How many bytes of a sample document hold it: through its root's end tag.
std::size_t root_end_of(const std::string& text) { return text.rfind('>') + 1; }

// What a load says of a document it did not read: its fault, as it follows
// the document's name; the system's error when it was no document at all.
template <typename T>
std::optional<std::string> fault_of(const LoadResult<T>& loaded) {
    if (loaded.has_value()) return std::nullopt;
    return loaded.is_broken() ? loaded.fault(loaded.broken_at()) : loaded.error_text();
}

// Loads `bytes` with one reader: nullopt when it read a document, else what
// it says the document is.
std::optional<std::string> reads(const std::string& folder, Reader reader,
                                 const std::string& bytes) {
    switch (reader) {
        case Reader::Inventory:
            testing::write_bytes(folder + "/inv.xml", bytes);
            return fault_of(parse_inventory_xml(folder + "/inv.xml"));
        case Reader::Execution:
            return fault_of(load_update_text(bytes));
        case Reader::Package:
            testing::write_bytes(folder + "/package.xml", bytes);
            return fault_of(load_package_xml(folder + "/package.xml"));
        case Reader::PieConfig: {
            testing::write_bytes(folder + "/PIEConfig.xml", bytes);
            std::string fault;
            if (parse_pieconfig_xml(folder, &fault)) return std::nullopt;
            return fault;
        }
    }
    return "unknown reader";
}

// Each sample document cut at every byte: refused wherever the cut falls
// before its root element's end (inside the root's start tag too), and said
// to be cut short, read wherever it falls after.
TEST_F(ReadDocuments, EveryCutBeforeTheRootEndsIsRefused) {
    struct Sample {
        const char* name;
        Reader reader;
        std::string bytes;
        std::size_t root_end;
    };
    const std::string package = testing::utf8_to_utf16le_with_mark(kPackage);
    const Sample samples[] = {
        {"inventory", Reader::Inventory, kInventory, root_end_of(kInventory)},
        {"execution", Reader::Execution, kExecution, root_end_of(kExecution)},
        // Two bytes of mark, two bytes a character.
        {"package.xml", Reader::Package, package, 2 + 2 * root_end_of(kPackage)},
        {"PIEConfig.xml", Reader::PieConfig, kPieConfig, root_end_of(kPieConfig)},
    };
    ::testing::internal::CaptureStdout();  // the execution reader prints its syntax errors
    for (const Sample& sample : samples) {
        std::string wrong;
        for (std::size_t cut = 0; cut <= sample.bytes.size(); ++cut) {
            const bool whole = cut >= sample.root_end;
            const std::optional<std::string> fault =
                reads(dir_, sample.reader, sample.bytes.substr(0, cut));
            // package.xml shorter than its mark is no text at all.
            const bool no_text = sample.reader == Reader::Package && cut < 2;
            if (fault.has_value() == whole ||
                (fault && !no_text && !fault->starts_with("is cut short at line "))) {
                wrong += ' ';
                wrong += std::to_string(cut);
                if (fault) {
                    wrong += " (";
                    wrong += *fault;
                    wrong += ')';
                }
            }
        }
        EXPECT_EQ(wrong, "") << sample.name << " of " << sample.bytes.size()
                             << " bytes, root ends at " << sample.root_end << "; wrong at:";
    }
    (void)::testing::internal::GetCapturedStdout();
}

// A byte-order mark is no part of the document: the same record as without it.
TEST_F(ReadDocuments, AByteOrderMarkReadsAsTheSameDocument) {
    testing::write_bytes(path("plain.xml"), kInventory);
    testing::write_bytes(path("marked.xml"), "\xEF\xBB\xBF" + kInventory);
    const auto plain = parse_inventory_xml(path("plain.xml"));
    const auto marked = parse_inventory_xml(path("marked.xml"));
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(marked.has_value()) << marked.error_text();
    EXPECT_EQ(*marked, *plain);
    EXPECT_EQ(marked->devices.at(0).version, "2.0.0");
    ASSERT_TRUE(load_update_text("\xEF\xBB\xBF" + kExecution).has_value());
    EXPECT_EQ(*load_update_text("\xEF\xBB\xBF" + kExecution), *load_update_text(kExecution));
}

// A byte that is not UTF-8 is where the document broke, said so: the reader
// never reads the document it would be with the byte replaced.
TEST_F(ReadDocuments, AByteThatIsNotUtf8IsWhereItBroke) {
    const std::string inventory = with_byte_in(kInventory, "2.0.0", '\xFF');
    testing::write_bytes(path("inv.xml"), inventory);
    const auto loaded = parse_inventory_xml(path("inv.xml"));
    ASSERT_TRUE(loaded.is_broken()) << loaded.error_text();
    EXPECT_EQ(loaded.broken_at(), "line 4, column 49: the text is not valid UTF-8");

    ::testing::internal::CaptureStdout();
    const auto execution = load_update_text(with_byte_in(kExecution, "Applied", '\xFF'));
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(execution.is_broken()) << execution.error_text();
    EXPECT_EQ(execution.broken_at(), "line 3, column 44: the text is not valid UTF-8");

    // In a UTF-16 result, an unpaired surrogate.
    std::string utf16 = testing::utf8_to_utf16le_with_mark(kExecution);
    const std::size_t at = 2 + 2 * kExecution.find("Applied");
    utf16[at] = '\x00';
    utf16[at + 1] = '\xD8';
    ::testing::internal::CaptureStdout();
    const auto surrogate = load_update_text(utf16);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(surrogate.is_broken()) << surrogate.error_text();
    EXPECT_EQ(surrogate.broken_at(), "line 3, column 43: the text is not valid UTF-16");

    testing::write_bytes(path("PIEConfig.xml"), with_byte_in(kPieConfig, "./inv", '\xFF'));
    std::string fault;
    EXPECT_FALSE(parse_pieconfig_xml(dir_, &fault).has_value());
    EXPECT_EQ(fault, "is broken at line 2, column 78: the text is not valid UTF-8");
}

// PIEConfig.xml with text after its whole root is refused, and said as what it is.
TEST_F(ReadDocuments, ConfigurationWithTextAfterItsRootSaysSo) {
    testing::write_bytes(path("PIEConfig.xml"), kPieConfig + "<more/>");
    std::string fault;
    EXPECT_FALSE(parse_pieconfig_xml(dir_, &fault).has_value());
    EXPECT_TRUE(fault.starts_with("has text after its root element at line 3, column ")) << fault;
}

// A document whose root ends within the bound is read whatever follows it,
// past the bound too; one whose root does not end within it is too large.
TEST_F(ReadDocuments, OnlyARootThatDoesNotEndWithinTheBoundIsTooLarge) {
    const std::string more(textfile::kMaxDocumentBytes + (std::size_t{1} << 20), 'x');
    testing::write_bytes(path("inv.xml"), kInventory + more);
    const auto inventory = read_inventory_document(path("inv.xml"));
    ASSERT_TRUE(inventory.has_value()) << inventory.error_text();
    EXPECT_EQ(inventory->record.devices.at(0).version, "2.0.0");
    // The document, without what followed it.
    EXPECT_EQ(inventory->text.substr(0, root_end_of(kInventory)),
              kInventory.substr(0, root_end_of(kInventory)));
    EXPECT_LE(inventory->text.size(), kInventory.size());

    const std::string execution = kExecution + more;
    const auto result = load_update_text(execution.substr(0, textfile::kMaxDocumentBytes + 1));
    ASSERT_TRUE(result.has_value()) << result.error_text();
    EXPECT_TRUE(result->status.result);

    // The root's end tag past the bound.
    const std::string open_root = before(kInventory, "  <VXStatus");
    testing::write_bytes(path("long.xml"), open_root + more + "</RXVInventory>\n");
    const auto long_inventory = parse_inventory_xml(path("long.xml"));
    EXPECT_FALSE(long_inventory.has_value());
    EXPECT_FALSE(long_inventory.is_broken());
    EXPECT_EQ(long_inventory.error(), std::errc::file_too_large);

    ::testing::internal::CaptureStdout();
    const std::string long_execution =
        before(kExecution, "</RXVExecution>") + more + "</RXVExecution>\n";
    const auto long_result =
        load_update_text(long_execution.substr(0, textfile::kMaxDocumentBytes + 1));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(long_result.has_value());
    EXPECT_EQ(long_result.error(), std::errc::file_too_large);
}

// An inventory read from bytes the run already holds is the inventory read
// from a file of those bytes: the same record and text, the same break, the
// same bound. Once the run is ending neither is read.
TEST_F(ReadDocuments, AnInventoryFromBytesReadsAsFromItsFile) {
    const std::string more(textfile::kMaxDocumentBytes + 16, 'x');
    const std::string samples[] = {
        kInventory,
        kInventory + "<trailing & garbage\xFF",
        with_byte_in(kInventory, "2.0.0", '\xFF'),
        before(kInventory, "</Device>"),
        before(kInventory, "  <VXStatus") + more + "</RXVInventory>\n",
        "",
    };
    for (const std::string& bytes : samples) {
        SCOPED_TRACE(bytes.substr(0, 120));
        testing::write_bytes(path("inv.xml"), bytes);
        const auto from_file = read_inventory_document(path("inv.xml"));
        const auto from_bytes =
            read_inventory_bytes(bytes.substr(0, textfile::kMaxDocumentBytes + 1));
        EXPECT_EQ(fault_of(from_bytes), fault_of(from_file));
        ASSERT_EQ(from_bytes.has_value(), from_file.has_value());
        if (from_file.has_value()) {
            EXPECT_EQ(from_bytes->record, from_file->record);
            EXPECT_EQ(from_bytes->text, from_file->text);
        } else if (!from_file.is_broken()) {
            EXPECT_EQ(from_bytes.error(), from_file.error());
        }
    }
    // The stop cannot be taken back: in a child process.
    EXPECT_EXIT(
        {
            note_run_ending();
            const auto stopped = read_inventory_bytes(kInventory);
            std::_Exit(stopped.is_broken() && stopped.break_kind() == BreakKind::Stopped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A stop that comes while the inventory's look for bytes that are not UTF-8
// goes on, at a byte that is not (after the root's end), before the look
// looks at the stop again: the scan for the root's end that follows gives up
// at once, and the inventory is said not read because the run is ending, not
// broken there.
TEST_F(ReadDocuments, AStopThatTheUtf8LookMissedIsSaidAsAStop) {
    std::string bytes = kInventory + std::string(std::size_t{1} << 20, ' ');
    const std::size_t page = testing::first_of_page(bytes, bytes.size() / 2);
    bytes[page] = '\xFF';
    ASSERT_TRUE(read_inventory_bytes(bytes).has_value()) << "what follows the root is no part";
    EXPECT_EXIT(
        {
            testing::stop_the_run_at_first_touch(bytes, page);
            const auto stopped = read_inventory_bytes(std::move(bytes));
            std::_Exit(!run_ending()                                                       ? 2
                       : stopped.is_broken() && stopped.break_kind() == BreakKind::Stopped ? 0
                                                                                           : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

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
