// The SMBIOS reader and smbios_inv.xml: the fixture tables through each of the
// three sources (the kernel's files, physical memory, the ESXi device), checked
// against dmidecode reading the same table; entry points that must be refused;
// the system ID from the OEM structure, from memory, or none; strings that must
// not break the document; and the structure walk on malformed tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

#include "platform/SMBIOSInventory.h"
#include "platform/platform_hooks.h"
#include "platform/smbios_xml.h"
#include "platform/testing_hooks.h"
#include "quon/library_side.h"
#include "support/smbios_tables.h"

namespace quon::platform_test {
namespace {

// Each fixture directory holds an smbios_entry_point file and a DMI table file, which are fed to
// the reader either directly or rebuilt into a memory or ESXi image.
const fs::path kFixtures = fs::path(QUON_FIXTURES_DIR) / "platform" / "smbios";
// Every expected document is this declaration followed by the body, so tests compare whole files
// as kDeclaration plus one of the constants below.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Reads the whole file in binary mode so bytes such as U+FFFD sequences arrive unchanged; a file
// that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a real tool and returns its standard output.
std::string tool(const std::vector<std::string>& argv) {
    std::string out;
    // The expectation is non-fatal, so a failing tool still returns whatever it printed and the
    // failure message carries the command line.
    int status = quon::platform::run_program(argv, &out);
    EXPECT_EQ(status, 0) << quon::platform::command_text(argv);
    return out;
}

// Tool output ends in a newline, so "2.14.1\n" becomes "2.14.1"; only trailing newlines and spaces
// go, leading ones stay.
std::string trim_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

enum class Source { KernelFiles, Memory, Esxi };

class SmbiosTest : public ::testing::Test {
  protected:
    // Each test gets its own directory, named by process ID and test name, so concurrent runs and
    // earlier leftovers (removed first) cannot mix.
    void SetUp() override {
        original_ = fs::current_path();
        dir_ = fs::temp_directory_path() /
               ("quon-smbios-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The document and the trace log are read from dir_ afterwards, so the working directory
        // is moved there for the code under test to write into.
        fs::current_path(dir_);
        // All four sources start at paths that do not exist, so no source is available until a
        // test supplies one and calls apply.
        sources_.entry_point_file = (dir_ / "no-entry-point").string();
        sources_.table_file = (dir_ / "no-table").string();
        sources_.memory_device = (dir_ / "no-mem").string();
        sources_.esxi_device = (dir_ / "no-esxi").string();
        apply();
    }
    void TearDown() override {
        // The hooks are reset before the directory is deleted, so they never point at removed
        // paths once the test is over.
        quon::testing::reset_smbios_sources_for_testing();
        fs::current_path(original_);
        fs::remove_all(dir_);
    }

    // Changes to sources_ only take effect here; tests that edit sources_ directly must reach
    // apply, either directly or through one of the use_ helpers.
    void apply() { quon::testing::set_smbios_sources_for_testing(sources_); }

    void use_kernel_files(const fs::path& entry_point, const fs::path& table) {
        sources_.entry_point_file = entry_point.string();
        sources_.table_file = table.string();
        apply();
    }
    void use_fixture_files(const std::string& name) {
        use_kernel_files(kFixtures / name / "smbios_entry_point", kFixtures / name / "DMI");
    }
    // Builds an image file with the entry point at physical offset at (0xF0010 by default, inside
    // the 0xF0000 BIOS area) and the table after it.
    void use_memory(const Bytes& ep, const Bytes& table, std::uint64_t at = 0xF0010) {
        make_memory_image(dir_ / "mem", ep, table, at);
        sources_.memory_device = (dir_ / "mem").string();
        apply();
    }
    void use_esxi(const Bytes& ep, const Bytes& table) {
        make_esxi_image(dir_ / "esxi", ep, table);
        sources_.esxi_device = (dir_ / "esxi").string();
        apply();
    }
    // Kernel files from a table built in the test (64-bit entry point).
    void use_table(const Bytes& table) {
        // The 64-bit entry point is sized from the table, so an empty table gives an entry point
        // claiming length 0.
        write_bytes(dir_ / "ep", entry_point_3(table.size()));
        write_bytes(dir_ / "dmi", table);
        use_kernel_files(dir_ / "ep", dir_ / "dmi");
    }

    // Returns the file as written even when the call did not return 1, so a failing test still
    // shows what was left on disk.
    std::string inventory() {
        EXPECT_EQ(getsmbiosinventory(), 1);
        return read_text(dir_ / "smbios_inv.xml");
    }

    // The name is heap-allocated and released with std::free; a null result is turned into
    // "(null)" so it can be compared like any other string.
    std::string manufacturer() {
        char* text = getsmbiosmanufacturername();
        if (text == nullptr) return "(null)";
        std::string copy = text;
        std::free(text);
        return copy;
    }

    const fs::path& dir() const { return dir_; }

    // Left protected so a test can change one source and then call apply.
    quon::platform::SmbiosSources sources_;

  private:
    fs::path original_;
    fs::path dir_;
};

// ---- the three sources against dmidecode ------------------------------------

struct SourceCase {
    const char* fixture;
    Source source;
    const char* document;  // after the declaration
};
// Lets googletest print a case by its fixture name alone instead of its raw bytes.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.fixture; }

// Supplies the suffix of the generated test names, such as quon_server_memory; the final return is
// reached only for values outside the enum.
std::string source_name(Source source) {
    switch (source) {
        case Source::KernelFiles:
            return "kernel_files";
        case Source::Memory:
            return "memory";
        case Source::Esxi:
            return "esxi";
    }
    return "";
}

class SmbiosSourceTest : public SmbiosTest, public ::testing::WithParamInterface<SourceCase> {};

// The attribute values dmidecode reads from the same table.
std::map<std::string, std::string> dmidecode_values(const fs::path& dump) {
    // Each value comes from a separate dmidecode run against the same dump, using the -s keyword
    // for that string; the map keys are the document's attribute names.
    const std::string d = dump.string();
    const std::string dmidecode = quon::platform::system_program("dmidecode");
    std::map<std::string, std::string> values;
    values["BiosVersion"] = trim_line(tool({dmidecode, "--from-dump", d, "-s", "bios-version"}));
    values["ServiceTag"] =
        trim_line(tool({dmidecode, "--from-dump", d, "-s", "system-serial-number"}));
    values["ProductName"] =
        trim_line(tool({dmidecode, "--from-dump", d, "-s", "system-product-name"}));
    values["VendorName"] = trim_line(tool({dmidecode, "--from-dump", d, "-s", "bios-vendor"}));
    std::smatch m;
    // Type 11 holds the OEM strings; the first one becomes OEMName.
    const std::string oem = tool({dmidecode, "--from-dump", d, "-t", "11"});
    if (std::regex_search(oem, m, std::regex("String 1: ([^\n]*)"))) values["OEMName"] = m[1];
    // The maker's OEM structure, raw: byte 6, or the word at 8 when byte 6 is FE.
    const std::string raw = tool({dmidecode, "--from-dump", d, "-t", "208", "-u"});
    // The operator[] lookup adds an empty OEMName entry even when type 11 has none, so expected
    // always counts that key. Only on "Quon System" tables is the raw type 208 dump parsed.
    if (values["OEMName"] == "Quon System" &&
        std::regex_search(raw, m, std::regex("Header and Data:\\s*\\n\\s*((?:[0-9A-F]{2} ?)+)"))) {
        std::istringstream hex(m[1].str());
        std::vector<int> bytes;
        // The hex bytes include the 4-byte header, so index 6 is formatted offset 6. For
        // quon_server, byte 6 is FE and bytes 8 and 9 are F9 and 0A, giving "0x0AF9".
        for (std::string b; hex >> b;) bytes.push_back(std::stoi(b, nullptr, 16));
        // Sixteen bytes is enough for the longest result, "0x" plus four hex digits plus the
        // terminator.
        char id[16];
        if (bytes.at(6) != 0xFE) {
            std::snprintf(id, sizeof id, "0x%02X", bytes.at(6));
        } else {
            std::snprintf(id, sizeof id, "0x%04X", bytes.at(8) | (bytes.at(9) << 8));
        }
        values["SystemId"] = id;
    }
    return values;
}

TEST_P(SmbiosSourceTest, InventoryMatchesTheTableAsDmidecodeReadsIt) {
    const SourceCase& c = GetParam();
    const Bytes ep = read_bytes(kFixtures / c.fixture / "smbios_entry_point");
    const Bytes table = read_bytes(kFixtures / c.fixture / "DMI");
    switch (c.source) {
        case Source::KernelFiles:
            use_fixture_files(c.fixture);
            break;
        case Source::Memory:
            use_memory(ep, table);
            break;
        case Source::Esxi:
            use_esxi(ep, table);
            break;
    }
    const std::string document = inventory();
    // The whole document must match exactly, which fixes attribute order and spacing as well as
    // values.
    EXPECT_EQ(document, std::string(kDeclaration) + c.document);

    // The oracle: every attribute holds what dmidecode reads from the table.
    write_bytes(dir() / "dump", make_dmidecode_dump(ep, table));
    const auto expected = dmidecode_values(dir() / "dump");
    std::smatch m;
    std::string rest = document;
    std::map<std::string, std::string> written;
    // Collects every name= "value" pair, including the space before the quote that the document's
    // format uses, to compare against the dmidecode values.
    while (std::regex_search(rest, m, std::regex(" (\\w+)= \"([^\"]*)\""))) {
        written[m[1]] = m[2];
        rest = m.suffix();
    }
    for (const auto& [name, value] : expected) {
        // Values dmidecode reports as empty or "Not Specified" are not checked by value.
        if (value.empty() || value == "Not Specified") continue;
        EXPECT_EQ(written[name], value) << name;
    }
    // Sizes match unless ServiceTag is "Not Specified", which the document leaves out. For
    // other_vendor, both sides have five keys; SystemId is absent because the OEM name is not
    // "Quon System".
    EXPECT_EQ(written.size(), expected.size() - (expected.count("ServiceTag") &&
                                                 expected.at("ServiceTag") == "Not Specified"));
}

// Expected bodies in the document's fixed order: BiosVersion, SystemId, ServiceTag, ProductName,
// VendorName, OEMName.
const char kQuonServer[] =
    "<SMBIOSInventory BiosVersion= \"2.14.1\" SystemId= \"0x0AF9\" ServiceTag= \"QF7X2B3\" "
    "ProductName= \"QuonServer QS-50\" VendorName= \"Quon Inc.\" OEMName= \"Quon System\" >"
    "</SMBIOSInventory>\n";
// No SystemId here: the OEM string is not "Quon System", so neither the OEM structure nor memory
// is consulted.
const char kOtherVendor[] =
    "<SMBIOSInventory BiosVersion= \"F.42\" ServiceTag= \"EX-0001\" ProductName= \"Model 9\" "
    "VendorName= \"Example Firmware Ltd.\" OEMName= \"Example OEM\" ></SMBIOSInventory>\n";
// A one-byte system ID, printed with two uppercase digits.
const char kSmbios3[] =
    "<SMBIOSInventory BiosVersion= \"1.2.3\" SystemId= \"0x8E\" ServiceTag= \"QV9K4M1\" "
    "ProductName= \"QuonServer QS-70\" VendorName= \"Quon Inc.\" OEMName= \"Quon System\" >"
    "</SMBIOSInventory>\n";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SmbiosSourceTest,
    ::testing::Values(SourceCase{"quon_server", Source::KernelFiles, kQuonServer},
                      SourceCase{"quon_server", Source::Memory, kQuonServer},
                      SourceCase{"quon_server", Source::Esxi, kQuonServer},
                      SourceCase{"other_vendor", Source::KernelFiles, kOtherVendor},
                      SourceCase{"other_vendor", Source::Memory, kOtherVendor},
                      SourceCase{"other_vendor", Source::Esxi, kOtherVendor},
                      SourceCase{"smbios3", Source::KernelFiles, kSmbios3}),
    [](const auto& info) {
        return std::string(info.param.fixture) + "_" + source_name(info.param.source);
    });

// ---- sources refused and fall-through ---------------------------------------

TEST_F(SmbiosTest, NoReadableTableWritesTheEmptyDocument) {
    // A stale 500-byte file must be replaced entirely; appending to it would leave the x bytes in
    // front of the declaration.
    write_bytes(dir() / "smbios_inv.xml", Bytes(500, 'x'));  // replaced, not appended to
    // With no readable table the body has no attributes at all, and the manufacturer name is null.
    EXPECT_EQ(inventory(), std::string(kDeclaration) + "<SMBIOSInventory ></SMBIOSInventory>\n");
    EXPECT_EQ(manufacturer(), "(null)");
}

// A document that cannot be written is reported, with the system's cause:
// nothing else would tell an empty or missing one from a server without
// identity. A later one that is written clears the cause.
TEST_F(SmbiosTest, ADocumentThatCannotBeWrittenIsReportedWithItsCause) {
    // A directory at the output path makes the write fail, and the reported cause is the system's
    // message for that error.
    fs::create_directory(dir() / "smbios_inv.xml");
    EXPECT_EQ(getsmbiosinventory(), 0);
    // The cause is heap-allocated and released by the caller with std::free.
    char* cause = getsmbiosinventory_failure();
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(cause, "Is a directory");
    std::free(cause);

    // Once the path is free, the next call succeeds and the stored cause is cleared, so the
    // failure query returns null.
    fs::remove(dir() / "smbios_inv.xml");
    EXPECT_EQ(getsmbiosinventory(), 1);
    EXPECT_EQ(getsmbiosinventory_failure(), nullptr);
}

// A broken entry point fixture, paired with the trace line its refusal should log.
struct RefusedCase {
    const char* fixture;
    const char* trace;
};

TEST_F(SmbiosTest, BrokenEntryPointFilesFallThroughToMemory) {
    const RefusedCase cases[] = {
        {"bad_checksum", "Entry point buffer checksum validation failed."},
        {"bad_anchor", "Failed to find intermediate anchor string as _DMI_"},
    };
    // An empty qafdebuglog in the working directory comes before the first reader; the check at
    // the end then expects baseutils.log to exist and hold the trace.
    write_bytes(dir() / "qafdebuglog", {});
    const Bytes ep = read_bytes(kFixtures / "quon_server" / "smbios_entry_point");
    const Bytes table = read_bytes(kFixtures / "quon_server" / "DMI");
    // Memory holds a valid copy of quon_server, so after refusing each broken kernel file the
    // reader must still succeed from memory.
    use_memory(ep, table);
    for (const RefusedCase& c : cases) {
        use_fixture_files(c.fixture);
        CSMBIOSInventory reader;
        ASSERT_TRUE(reader.Initialize()) << c.fixture;
        // The memory table is used in place, inside its mapping.
        EXPECT_EQ(reader.GetTableLength(), static_cast<std::int32_t>(table.size()));
        EXPECT_EQ(reader.GetBiosVersion(), "2.14.1");
        reader.Terminate();
    }
    // The first reader opened the trace; its lines name the refusals.
    const std::string log = read_text(dir() / "baseutils.log");
    EXPECT_NE(log.find(cases[0].trace), std::string::npos);
    EXPECT_NE(log.find("Found Linux System"), std::string::npos);
}

// A 2.x entry point placed at 0xF0008 is found, so the memory scan steps by 8 bytes rather than
// 16.
TEST_F(SmbiosTest, MemoryEntryPointAtEightByteStepAndWithoutChecksumLength) {
    const Bytes table = read_bytes(kFixtures / "quon_server" / "DMI");
    Bytes ep = entry_point_2(table.size());
    use_memory(ep, table, 0xF0008);  // a multiple of 8, not of 16
    EXPECT_EQ(inventory(), std::string(kDeclaration) + kQuonServer);

    Bytes unchecked = ep;
    // Byte 5 of the 2.x entry point is its length; with length 0 the checksum is not tested, so
    // the corrupted checksum byte 4 is accepted.
    unchecked[5] = 0;      // length 0: no checksum test
    unchecked[4] ^= 0xFF;  // and a wrong checksum
    use_memory(unchecked, table, 0xF0000);
    EXPECT_EQ(inventory(), std::string(kDeclaration) + kQuonServer);

    // With the real length kept, the same wrong checksum makes memory fail, and with no other
    // source the empty document is written.
    Bytes wrong = ep;
    wrong[4] ^= 0xFF;
    use_memory(wrong, table, 0xF0000);
    EXPECT_EQ(inventory(), std::string(kDeclaration) + "<SMBIOSInventory ></SMBIOSInventory>\n");
}

TEST_F(SmbiosTest, EsxiDeviceIsUsedOnlyWithoutMemoryDevice) {
    const Bytes table = read_bytes(kFixtures / "other_vendor" / "DMI");
    const Bytes ep = entry_point_2(table.size());
    // Only the ESXi device is set here; the memory device path does not exist.
    use_esxi(ep, table);
    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Initialize());
    EXPECT_TRUE(reader.IsESXiDevice());
    EXPECT_EQ(reader.GetProductName(), "Model 9");

    // With a memory device present the ESXi device is not tried.
    write_bytes(dir() / "mem", Bytes(16, 0));
    sources_.memory_device = (dir() / "mem").string();
    apply();
    CSMBIOSInventory second;
    EXPECT_FALSE(second.Initialize());
    EXPECT_FALSE(second.IsESXiDevice());
}

TEST_F(SmbiosTest, EmptyTableFileGivesATableOfLengthZero) {
    // An empty table with a zero-length entry point still initialises; every getter then finds
    // nothing and no structures are counted.
    use_table({});
    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Initialize());
    EXPECT_EQ(reader.GetTableLength(), 0);
    EXPECT_EQ(reader.GetBiosVersion(), "");
    EXPECT_EQ(reader.GetDeviceCountMatchingStructNumber(1), 0);
}

// ---- system ID --------------------------------------------------------------

struct MemoryIdCase {
    const char* name;
    // The memory image is written only when byte is 0 or more.
    int byte;               // at 0xFE845; -1: no memory device
    // Stored low byte first, so 0x0AF9 is written as F9 0A.
    int word;               // at 0xFE840
    const char* system_id;  // empty: attribute left out
};
void PrintTo(const MemoryIdCase& c, std::ostream* os) { *os << c.name; }

class SystemIdFromMemoryTest : public SmbiosTest,
                               public ::testing::WithParamInterface<MemoryIdCase> {};

TEST_P(SystemIdFromMemoryTest, WithoutOemStructureTheIdComesFromMemory) {
    const MemoryIdCase& c = GetParam();
    use_fixture_files("quon_no208");
    if (c.byte >= 0) {
        // One byte is written and the file is extended to 1 MiB, so offsets 0xFE840 to 0xFE845
        // exist and everything else reads as zero.
        write_at(dir() / "mem", 0, Bytes(1));
        fs::resize_file(dir() / "mem", 0x100000);
        write_at(dir() / "mem", 0xFE845, {static_cast<std::uint8_t>(c.byte)});
        write_at(
            dir() / "mem", 0xFE840,
            {static_cast<std::uint8_t>(c.word & 0xFF), static_cast<std::uint8_t>(c.word >> 8)});
        sources_.memory_device = (dir() / "mem").string();
        apply();
    }
    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Initialize());
    EXPECT_EQ(reader.GetSystemID(), c.system_id);
}

// Byte 0x21 gives "0x21". Byte 0xFE selects the word, printed lowercase as "0x0af9", unlike the
// uppercase ID from the OEM structure. A zero byte with word 0x1234 gives "0x1234". Zero for both,
// or no device, leaves the ID empty.
INSTANTIATE_TEST_SUITE_P(Memory, SystemIdFromMemoryTest,
                         ::testing::Values(MemoryIdCase{"single_byte", 0x21, 0, "0x21"},
                                           MemoryIdCase{"two_bytes", 0xFE, 0x0AF9, "0x0af9"},
                                           MemoryIdCase{"zero_byte_two_bytes", 0x00, 0x1234,
                                                        "0x1234"},
                                           MemoryIdCase{"nothing", 0x00, 0x0000, ""},
                                           MemoryIdCase{"no_memory_device", -1, 0, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmbiosTest, SystemIdFromOemStructureAndOnlyOnTheMakersSystems) {
    struct Case {
        const char* oem;
        // Formatted bytes start at offset 4, so index 2 is offset 6 and indexes 4 and 5 are
        // offsets 8 and 9.
        Bytes oem_structure;  // type 208 formatted area, empty: none
        const char* id;
    } cases[] = {
        {"Quon System", {0x01, 0x00, 0x8E, 0x00, 0x00, 0x00}, "0x8E"},
        {"Quon System", {0x01, 0x00, 0xFE, 0x00, 0xF9, 0x0A}, "0x0AF9"},
        {"Quon System", {0x01, 0x00, 0x00}, "0x00"},
        // The two-byte value lies beyond the formatted area: not read.
        {"Quon System", {0x01, 0x00, 0xFE, 0x00, 0xF9}, ""},
        {"quon system", {0x01, 0x00, 0x8E}, ""},
        {"Quon System ", {0x01, 0x00, 0x8E}, ""},
    };
    // A memory image whose ID must never be used here.
    write_at(dir() / "mem", 0xFE845, {0x77});
    // No apply here; the use_table call in the loop applies it together with the kernel files.
    sources_.memory_device = (dir() / "mem").string();
    for (const Case& c : cases) {
        TableBuilder t;
        // Type 11 with a string count of 1 and the OEM name as its only string; the exact text
        // decides whether type 208 is read at all.
        t.add(11, {1}, {c.oem});
        if (!c.oem_structure.empty()) t.add(208, c.oem_structure, {});
        // end() appends the end-of-table structure after the structures added above.
        use_table(t.end().bytes());
        CSMBIOSInventory reader;
        ASSERT_TRUE(reader.Initialize());
        EXPECT_EQ(reader.GetSystemID(), c.id) << c.oem;
    }
}

// ---- escaping ---------------------------------------------------------------

TEST_F(SmbiosTest, CraftedStringsStayInsideTheirAttributes) {
    use_fixture_files("tricky_strings");
    const std::string document = inventory();
    // The apostrophe becomes &apos;, the newline &#xA;, &, <, " and > become entities, and each of
    // three invalid bytes becomes U+FFFD; ServiceTag is absent and SystemId is 0x00.
    EXPECT_EQ(document,
              std::string(kDeclaration) +
                  "<SMBIOSInventory BiosVersion= \"1.0&apos;beta\" SystemId= \"0x00\" "
                  "ProductName= \"Frame&#xA;X\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\" "
                  "VendorName= \"Vendor &amp; Sons &lt;&quot;A&quot;&gt;\" OEMName= \"Quon "
                  "System\" ></SMBIOSInventory>\n");

    // A real XML reader gets the strings back (invalid bytes as U+FFFD).
    const std::string xmllint = quon::platform::system_program("xmllint");
    const std::string file = (dir() / "smbios_inv.xml").string();
    // xmllint exits non-zero on a document that is not well formed, and tool turns that into a
    // failed expectation.
    tool({xmllint, "--noout", file});
    EXPECT_EQ(tool({xmllint, "--xpath", "string(/SMBIOSInventory/@VendorName)", file}),
              "Vendor & Sons <\"A\">\n");
    EXPECT_EQ(tool({xmllint, "--xpath", "string(/SMBIOSInventory/@ProductName)", file}),
              "Frame\nX\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n");
    // Exactly five attributes: no crafted string produced an extra one.
    EXPECT_EQ(tool({xmllint, "--xpath", "count(/SMBIOSInventory/@*)", file}), "5\n");
}

// The kernel's entry point file: its own checksum always, and for the 32-bit
// form the intermediate "_DMI_" anchor and checksum as well.
TEST_F(SmbiosTest, KernelEntryPointFileIsCheckedWhole) {
    write_bytes(dir() / "qafdebuglog", {});
    CSMBIOSInventory reader;  // opens the trace
    // Returns only the log text added since the previous call; std::min keeps substr in range if
    // the log is shorter than before or missing.
    auto new_trace = [&, seen = std::size_t{0}]() mutable {
        const std::string log = read_text(dir() / "baseutils.log");
        const std::string added = log.substr(std::min(seen, log.size()));
        seen = log.size();
        return added;
    };
    // Zeroing byte 4 before computing the sum over the whole buffer makes the overall checksum
    // valid again, so only the deliberate intermediate fault remains.
    auto repaired = [](Bytes ep) {  // the overall checksum made right again
        ep[4] = 0;
        ep[4] = checksum_byte(ep, 0, ep.size());
        return ep;
    };
    Bytes badIntermediateSum = entry_point_2(100);
    // Byte 21 (0x15) is the intermediate checksum; bumping it by one breaks only that sum.
    badIntermediateSum[21] = static_cast<std::uint8_t>(badIntermediateSum[21] + 1);
    Bytes badIntermediateAnchor = entry_point_2(100);
    // The _DMI_ anchor occupies bytes 16 to 20, so byte 19 turns it into _DMX_; the intermediate
    // checksum over bytes 16 to 30 is then recomputed so only the anchor is wrong.
    badIntermediateAnchor[19] = 'X';
    badIntermediateAnchor[21] = 0;
    badIntermediateAnchor[21] = checksum_byte(badIntermediateAnchor, 16, 15);
    Bytes badOverallSum = entry_point_2(100);
    badOverallSum[4] = static_cast<std::uint8_t>(badOverallSum[4] + 1);
    // The 64-bit entry point keeps its checksum at byte 5; padding to 40 bytes of 0xAA and
    // recomputing keeps it valid with no _DMI_ anywhere.
    Bytes sm3WithNoDmi = entry_point_3(100);
    sm3WithNoDmi.resize(40, 0xAA);
    sm3WithNoDmi[5] = 0;
    sm3WithNoDmi[5] = checksum_byte(sm3WithNoDmi, 0, sm3WithNoDmi.size());

    const char kAnchorLine[] = "Failed to find intermediate anchor string as _DMI_";
    const char kChecksumLine[] = "Entry point buffer checksum validation failed.";
    const struct {
        const char* name;
        Bytes ep;
        bool valid;
        const char* trace;  // the refusal's line, or none
    } cases[] = {
        {"entry point 2", entry_point_2(100), true, nullptr},
        {"entry point 3", entry_point_3(100), true, nullptr},
        {"entry point 3 needs no intermediate part", sm3WithNoDmi, true, nullptr},
        {"bad intermediate checksum", repaired(badIntermediateSum), false, kChecksumLine},
        {"bad intermediate anchor", repaired(badIntermediateAnchor), false, kAnchorLine},
        {"bad overall checksum", badOverallSum, false, kChecksumLine},
        {"too short for an anchor", Bytes{0x01, 0xFF, 0x00}, false, nullptr},
    };
    // Discards anything the constructor logged, so each case sees only its own lines.
    new_trace();
    for (const auto& c : cases) {
        // Each refusal must log exactly its own line; valid buffers and the three-byte buffer too
        // short to hold an anchor must log nothing.
        EXPECT_EQ(ValidateEntryPointBuffer(c.ep.data(), c.ep.size()), c.valid) << c.name;
        const std::string trace = new_trace();
        if (c.trace != nullptr) {
            EXPECT_NE(trace.find(c.trace), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(trace, "") << c.name;
        }
    }

    // The intermediate part alone: 16 bytes, the last one past the 31-byte
    // entry point and so zero here.
    auto intermediate = [](const Bytes& ep) {
        Bytes part(ep.begin() + 16, ep.end());
        part.resize(16, 0);
        return part;
    };
    // The member check takes the 16-byte intermediate part on its own and logs the same two
    // refusal lines as the whole-buffer check.
    EXPECT_TRUE(reader.ValidateIntermediateEntryPoint(intermediate(entry_point_2(100)).data()));
    EXPECT_EQ(new_trace(), "");
    EXPECT_FALSE(reader.ValidateIntermediateEntryPoint(intermediate(badIntermediateSum).data()));
    EXPECT_NE(new_trace().find(kChecksumLine), std::string::npos);
    EXPECT_FALSE(reader.ValidateIntermediateEntryPoint(intermediate(badIntermediateAnchor).data()));
    EXPECT_NE(new_trace().find(kAnchorLine), std::string::npos);
}

TEST(SmbiosXmlText, InvalidSequencesAndDisallowedCharacters) {
    using quon::platform::xml_safe_utf8;
    // Each invalid byte is replaced separately: the surrogate ED A0 80 gives three U+FFFD and the
    // overlong C0 AF gives two, while the truncated E2 82 gives one. Tab, LF and CR are kept, but
    // BEL and U+FFFE are replaced.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {"bell\x07", "bell\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(xml_safe_utf8(in), out) << in;
    // Tab is escaped as &#x9; inside attributes, and the apostrophe as &apos;.
    EXPECT_EQ(quon::platform::escape_xml_attribute("<a href=\"x\">&'\t"),
              "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&#x9;");
}

// ---- manufacturer name --------------------------------------------------------

TEST_F(SmbiosTest, ManufacturerNameOfTheMakerIsShortened) {
    // Only the exact text "Quon Inc." is shortened, and it keeps its trailing space; any
    // difference in case, punctuation or spacing leaves the name unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"Quon Inc.", "Quon "},
        {"Quon Inc", "Quon Inc"},
        {"Quon Inc. ", "Quon Inc. "},
        {"quon inc.", "quon inc."},
        {"Example Systems", "Example Systems"},
    };
    for (const auto& [name, result] : cases) {
        use_table(TableBuilder().add(1, system_info(), {name, "P", "S"}).end().bytes());
        EXPECT_EQ(manufacturer(), result) << name;
    }
    // With manufacturer string number 0, or an empty manufacturer string, the name is null rather
    // than empty.
    use_table(TableBuilder().add(1, system_info(0), {"P", "S"}).end().bytes());
    EXPECT_EQ(manufacturer(), "(null)");
    use_table(TableBuilder().add(1, system_info(), {"", "P"}).end().bytes());
    EXPECT_EQ(manufacturer(), "(null)");
}

// ---- the structure walk -------------------------------------------------------

TEST_F(SmbiosTest, WalkFindsInstancesInTableOrderAndStopsAtTheEnd) {
    // The third type 1 structure sits after the end marker and must never be seen.
    TableBuilder t;
    t.add(1, system_info(), {"First", "One", "S1"})
        .add(1, system_info(), {"Second", "Two", "S2"})
        .end()
        .add(1, system_info(), {"After end", "Three", "S3"});
    use_table(t.bytes());
    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Initialize());
    EXPECT_EQ(reader.GetManufacturerName(), "First");
    char* text = nullptr;
    // Reads the string at offset 4 of type 1 instance 1, counting from zero, so the second
    // structure's "Second" comes back; the text is allocated with new[].
    ASSERT_TRUE(reader.getDataFromTable(1, 4, 0, &text, 1));
    EXPECT_STREQ(text, "Second");
    delete[] text;
    // Instance 2 would be the structure after the end marker, so it is not found, and only two
    // structures are counted.
    EXPECT_FALSE(reader.getDataFromTable(1, 4, 0, &text, 2));
    EXPECT_EQ(reader.GetDeviceCountMatchingStructNumber(1), 2);
}

TEST_F(SmbiosTest, FirstStructureEndOfTableHidesEverything) {
    // An end-of-table structure first means the type 0 after it is never reached.
    use_table(TableBuilder().end().add(0, {1, 2}, {"V", "1.0"}).bytes());
    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Initialize());
    EXPECT_EQ(reader.GetBiosVersion(), "");
    EXPECT_EQ(reader.GetVendorName(), "");
    EXPECT_EQ(reader.GetDeviceCountMatchingStructNumber(0), 0);
}

TEST_F(SmbiosTest, StringNumbersZeroMissingOrBeyondTheSetGiveNothing) {
    TableBuilder t;
    // The serial number's string number is 0, which means no string.
    t.add(1, system_info(1, 2, 0), {"Maker", "Product"})  // serial string number 0
        .add(0, {1, 2}, {})                               // no strings at all
        .add(11, {3}, {"only one"});                      // claims three strings
    use_table(t.end().bytes());
    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Initialize());
    EXPECT_EQ(reader.GetSerialNumber(), "");
    // A type 0 with no strings: string 1 reads as empty and string 2 as missing, and both give an
    // empty result.
    EXPECT_EQ(reader.GetVendorName(), "");   // string 1 of an empty set: empty
    EXPECT_EQ(reader.GetBiosVersion(), "");  // string 2 of an empty set: none
    std::vector<std::string> strings;
    // The type 11 claims three strings but holds one, so only the existing string is returned.
    EXPECT_TRUE(reader.getOEMStringsFromTable(strings, 0));
    EXPECT_EQ(strings, std::vector<std::string>{"only one"});
}

TEST_F(SmbiosTest, LongStringsAreReturnedWhole) {
    // Three hundred characters, longer than a one-byte length could describe, must come back in
    // full.
    const std::string name(300, 'L');
    use_table(TableBuilder().add(1, system_info(), {"M", name, "S"}).end().bytes());
    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Initialize());
    EXPECT_EQ(reader.GetProductName(), name);
}

TEST_F(SmbiosTest, TruncatedTablesStopTheWalk) {
    // No end marker is added, so each cut table simply stops mid-structure.
    const Bytes full = TableBuilder().add(1, system_info(), {"Maker", "Product", "Serial"}).bytes();
    // Cut inside the formatted area, inside the strings and after the header.
    for (std::size_t cut :
         {std::size_t{1}, std::size_t{3}, std::size_t{10}, full.size() - 8, full.size() - 1}) {
        use_table(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
        CSMBIOSInventory reader;
        ASSERT_TRUE(reader.Initialize());
        const std::string serial = reader.GetSerialNumber();
        // A cut string is either dropped or returned whole, never partly or with embedded NULs.
        EXPECT_TRUE(serial.empty() || serial == "Serial") << cut;
        EXPECT_EQ(reader.GetProductName().find('\0'), std::string::npos);
    }
    // A formatted length shorter than the header ends the walk too.
    use_table(
        TableBuilder().raw({1, 2, 0, 0, 0, 0}).add(1, system_info(), {"M", "P", "S"}).bytes());
    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Initialize());
    EXPECT_EQ(reader.GetManufacturerName(), "");
}

TEST_F(SmbiosTest, TokensOfTheOemTokenStructure) {
    // Entries from offset 12: token (LE), unused, AND mask, OR value; FFFF ends.
    Bytes tokens(8, 0);
    const Bytes entries[] = {{0x10, 0x00, 0, 0xFF, 0x00},
                             {0x5C, 0x00, 0, 0x0F, 0x30},
                             {0xFF, 0xFF, 0, 0, 0},
                             {0x99, 0x00, 0, 0, 0}};
    for (const auto& e : entries) tokens.insert(tokens.end(), e.begin(), e.end());
    use_table(TableBuilder().add(212, tokens, {}).end().bytes());
    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Initialize());
    EXPECT_TRUE(reader.findToken(0x10));
    EXPECT_TRUE(reader.findToken(0x5C));
    // 0x99 follows the FFFF entry, so the search never reaches it.
    EXPECT_FALSE(reader.findToken(0x99));  // after the end marker
    EXPECT_TRUE(reader.GetCMOSEqEFIVarData());
    // 0x30 is the OR value of the 0x5C entry.
    EXPECT_EQ(reader.GetFlagValue(), 0x30);
}

TEST_F(SmbiosTest, SlotMatchedByBusAndDeviceFunction) {
    // Type 9 slots: designation string 1, bus at 0x0E, device/function at 0x0F,
    // slot ID word at 0x09.
    auto slot = [](std::uint8_t bus, std::uint8_t devfn, std::uint16_t id) {
        // A formatted area running to offset 0x10 (13 bytes after the header); each field sits at
        // its offset minus 4.
        Bytes f(0x11 - 4, 0);
        f[0] = 1;
        f[0x09 - 4] = static_cast<std::uint8_t>(id & 0xFF);
        f[0x0A - 4] = static_cast<std::uint8_t>(id >> 8);
        f[0x0E - 4] = bus;
        f[0x0F - 4] = devfn;
        return f;
    };
    use_table(TableBuilder()
                  .add(9, slot(0x3B, 0x00, 1), {"SLOT1"})
                  .add(9, slot(0x5E, 0x08, 2), {"SLOT2"})
                  .end()
                  .bytes());
    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Initialize());
    SMBIOSFieldRequest request{9, 0x09, 0x04, nullptr, 0};
    // Matches bus 0x5E at offset 0x0E and device/function 0x08 at 0x0F, which is only the second
    // slot; its ID word 2 and designation string come back, the string allocated with new[].
    ASSERT_TRUE(reader.GetDataWithMatchingBDF({0x5E, 0x08, 0x0E, 0x0F}, request));
    EXPECT_EQ(request.value, 2);
    EXPECT_STREQ(request.string, "SLOT2");
    delete[] request.string;
    // Offset 0x40 lies past the end of the slot's formatted area, so the call fails even though
    // SLOT1 matches the bus and device/function.
    SMBIOSFieldRequest outside{9, 0x40, 0x04, nullptr, 0};
    EXPECT_FALSE(reader.GetDataWithMatchingBDF({0x3B, 0x00, 0x0E, 0x0F}, outside));
}

TEST_F(SmbiosTest, NvmeRaidModeFromOemStrings) {
    use_fixture_files("quon_server");
    // No Initialize call is made; the reader loads the table itself.
    CSMBIOSInventory reader;  // fetches its table itself
    EXPECT_TRUE(reader.getNVMERAIDMode());
    use_fixture_files("other_vendor");
    CSMBIOSInventory other;
    EXPECT_FALSE(other.getNVMERAIDMode());
}

TEST_F(SmbiosTest, PhysicalReadsNeverCrossAPage) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    write_at(dir() / "mem", 0, Bytes(1));
    fs::resize_file(dir() / "mem", 4 * page);
    // Two bytes straddling the boundary between pages 1 and 2, at offset 8191 when the page size
    // is 4096.
    write_at(dir() / "mem", 2 * page - 1, {0xAB, 0xCD});
    sources_.memory_device = (dir() / "mem").string();
    apply();
    std::uint8_t out[2] = {};
    // A two-byte read across that boundary is refused, while the one-byte read from the same
    // offset succeeds.
    EXPECT_FALSE(GetValueByOffset(2 * page - 1, 2, out));
    EXPECT_TRUE(GetValueByOffset(2 * page - 1, 1, out));
    EXPECT_EQ(out[0], 0xAB);
    // Past the end of a file standing in for memory: refused, not a fault.
    EXPECT_FALSE(GetValueByOffset(8 * page, 1, out));
}

TEST_F(SmbiosTest, FreeingAnEmptyReaderWritesOneLine) {
    write_bytes(dir() / "qafdebuglog", {});
    {
        CSMBIOSInventory reader;
        // With nothing loaded the call still succeeds, logging its entry line but not its exit
        // line.
        EXPECT_TRUE(reader.FreeRawBIOSTable());
    }
    const std::string log = read_text(dir() / "baseutils.log");
    EXPECT_NE(log.find("Entered FreeRawBIOSTable"), std::string::npos);
    EXPECT_EQ(log.find("Exiting FreeRawBIOSTable"), std::string::npos);
    // "[%Y-%m-%dT%H:%M:%S] : " + file name right-aligned in 25 columns + ":" + line.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\\] :       SMBIOSInventory.cpp: *[0-9]+: Entered FreeRawBIOSTable\n")))
        << log;
}

}  // namespace
}  // namespace quon::platform_test
