// parse_package_xml and populate_pieinfo_struct: straight from a real package
// file (an executable with a zip archive appended) and from the current
// directory.
#include "documents/selfextractable_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/package_file.h"
#include "documents/package_descriptor.h"
#include "documents/text_files.h"
#include "documents_test_util.h"
#include "full_package_expectation.h"
#include "support/fake_library_side.h"

namespace quon {
namespace {

using testing::expect_same_package;
using testing::expected_full_package;
using testing::fixture;

const std::string kPieInfo = "Package: Network Firmware\nVersion: 2.1.7\n";

class DocControllerTest : public testing::DocumentsTest {
  protected:
    void SetUp() override {
        DocumentsTest::SetUp();
        std::filesystem::create_directories(path("stage"));
    }
    void TearDown() override {
        if (!saved_cwd_.empty()) {
            ASSERT_EQ(::chdir(saved_cwd_.c_str()), 0);
        }
        DocumentsTest::TearDown();
    }

    // Builds a package file: an executable image, then a zip archive of the
    // given members made by the zip tool, offsets adjusted with zip -A.
    // `archiver` is the command line that packs the archive, its name and the
    // members' names appended.
    std::string make_package(const std::vector<std::pair<std::string, std::string>>& members,
                             std::vector<std::string> archiver = {"/usr/bin/zip", "-q", "-X"}) {
        std::vector<std::string> argv = std::move(archiver);
        argv.push_back(path("archive.zip"));
        for (const auto& [name, bytes] : members) {
            testing::write_bytes(path("stage/" + name), bytes);
            argv.push_back(name);
        }
        std::filesystem::remove(path("archive.zip"));
        EXPECT_EQ(testing::run_tool(argv, path("stage")), 0);
        std::string package = path("Network_Firmware.BIN");
        testing::write_bytes(package,
                             testing::slurp("/bin/true") + testing::slurp(path("archive.zip")));
        EXPECT_EQ(testing::run_tool({"/usr/bin/zip", "-q", "-A", package}), 0);
        for (const auto& [name, bytes] : members) std::filesystem::remove(path("stage/" + name));
        return package;
    }

    void enter(const std::string& folder) {
        saved_cwd_ = std::filesystem::current_path().string();
        ASSERT_EQ(::chdir(folder.c_str()), 0);
    }

    testing::FakeLibrarySide fake_;
    testing::ScopedLibrarySide scoped_{fake_};
    std::string saved_cwd_;
};

TEST_F(DocControllerTest, FullDescriptorFromThePackageArchiveInBothByteOrders) {
    for (const char* name : {"package_full_utf16le.xml", "package_full_utf16be.xml"}) {
        SCOPED_TRACE(name);
        bind_package_file(
            make_package({{"package.xml", fixture(name)}, {"PIEInfo.txt", kPieInfo}}));
        std::size_t refreshes = fake_.count("get_sebrand_details");
        SelfExtractableController c = parse_package_xml(PackageInfoSource::Archive);
        expect_same_package(c.package, expected_full_package());
        EXPECT_EQ(c.pie_info, kPieInfo);
        EXPECT_TRUE(c.payload_files.empty());
        EXPECT_TRUE(c.extraction_dir.empty());
        EXPECT_FALSE(c.pre_install_done);
        EXPECT_EQ(fake_.count("get_sebrand_details"), refreshes + 1);
    }
    // Each parse appended the decoded text to the logger.
    std::string kept = get_package_xml_text();
    EXPECT_NE(kept.find("<SoftwareComponent schemaVersion=\"2.4\""), std::string::npos);
    EXPECT_NE(kept.find("</SoftwareComponent>", kept.find("</SoftwareComponent>") + 1),
              std::string::npos);
    EXPECT_EQ(count_debug("parse_package_xml() - Build mode is release."), 2u);
    EXPECT_EQ(count_debug("parse_package_xml() - Successully read package.xml"), 2u);
    EXPECT_EQ(count_debug("populate_pieinfo_struct() - Successfully read PIEInfo.txt"), 2u);
}

TEST_F(DocControllerTest, FullDescriptorFromTheCurrentDirectoryInBothByteOrders) {
    enter(path("stage"));
    testing::write_bytes(path("stage/PIEInfo.txt"), kPieInfo);
    for (const char* name : {"package_full_utf16le.xml", "package_full_utf16be.xml"}) {
        SCOPED_TRACE(name);
        testing::write_bytes(path("stage/package.xml"), fixture(name));
        SelfExtractableController c = parse_package_xml(PackageInfoSource::CurrentDirectory);
        expect_same_package(c.package, expected_full_package());
        EXPECT_EQ(c.pie_info, kPieInfo);
    }
    EXPECT_EQ(get_temp_dir_path(), std::filesystem::current_path().string());
    EXPECT_EQ(count_debug("parse_package_xml() - Package.xml path is: " +
                          std::filesystem::current_path().string() + "/package.xml"),
              2u);
    EXPECT_EQ(fake_.count("get_sebrand_details"), 2u);
}

TEST_F(DocControllerTest, MissingMembersAndFiles) {
    // An archive without PIEInfo.txt still gives the descriptor.
    bind_package_file(make_package({{"package.xml", fixture("package_full_utf16le.xml")}}));
    SelfExtractableController c = parse_package_xml(PackageInfoSource::Archive);
    EXPECT_TRUE(c.package.populated);
    EXPECT_EQ(c.pie_info, "");
    EXPECT_EQ(count_debug("populate_pieinfo_struct() - Failed to read PIEInfo.txt from ziparchive"),
              1u);

    // No package.xml in the archive: default record, no refresh, and the
    // missing member named.
    bind_package_file(make_package({{"PIEInfo.txt", kPieInfo}}));
    std::size_t refreshes = fake_.count("get_sebrand_details");
    c = parse_package_xml(PackageInfoSource::Archive);
    EXPECT_EQ(c.package, SoftwareComponent{});
    EXPECT_EQ(c.package_xml_failure, "The package holds no package.xml");
    EXPECT_EQ(c.pie_info, kPieInfo);
    EXPECT_EQ(count_debug("parse_package_xml() - Filed to read package.xml from ziparchive"), 1u);
    EXPECT_EQ(fake_.count("get_sebrand_details"), refreshes);

    // A file that carries no archive at all.
    testing::write_bytes(path("plain.BIN"), testing::slurp("/bin/true"));
    bind_package_file(path("plain.BIN"));
    c = parse_package_xml(PackageInfoSource::Archive);
    EXPECT_EQ(c.package, SoftwareComponent{});
    EXPECT_TRUE(c.package_xml_failure.starts_with("The package's archive cannot be read: "))
        << c.package_xml_failure;
    EXPECT_TRUE(debug_starts_with("parse_package_xml() - ZipArchive error: "));
    EXPECT_EQ(count_debug("parse_package_xml() - Buffered Reader failed to open file"), 1u);
    EXPECT_EQ(count_debug("populate_pieinfo_struct() - Buffered Reader failed to open file"), 1u);

    // Nothing in the current directory.
    enter(path("stage"));
    c = parse_package_xml(PackageInfoSource::CurrentDirectory);
    EXPECT_EQ(c.package, SoftwareComponent{});
    EXPECT_EQ(count_debug("parse_package_xml() - Failed to open package.xml"), 1u);
    EXPECT_EQ(count_debug("populate_pieinfo_struct() - Failed to open PIEInfo.txt"), 1u);
    EXPECT_EQ(fake_.count("get_sebrand_details"), refreshes);
}

// Members that are there but cannot be opened (encrypted by `zip -P`, or
// compressed by 7z with a method the reader does not decode) are no missing
// members: the failure names the reader's cause, the words extraction gives.
TEST_F(DocControllerTest, MembersThatCannotBeOpenedAreSaidByTheirCause) {
    struct Row {
        const char* name;
        std::vector<std::string> archiver;
        const char* cause;  // with "%s" for the member's name
    };
    const Row rows[] = {
        {"Encrypted",
         {"/usr/bin/zip", "-q", "-X", "-P", "secret"},
         "unsupported Zip archive: '%s' is encrypted"},
        {"Deflate64",
         {"/usr/bin/7z", "a", "-tzip", "-mm=Deflate64"},
         "unsupported Zip archive: '%s' uses compression method 9 (Deflate64)"},
        {"Lzma",
         {"/usr/bin/7z", "a", "-tzip", "-mm=LZMA"},
         "unsupported Zip archive: '%s' uses compression method 14 (LZMA)"},
        {"Ppmd",
         {"/usr/bin/7z", "a", "-tzip", "-mm=PPMd"},
         "unsupported Zip archive: '%s' uses compression method 98 (PPMd)"},
    };
    // Long enough that 7z compresses it rather than storing it.
    std::string pie_info;
    for (int i = 0; i < 64; ++i) pie_info += kPieInfo;
    const auto cause = [](const char* format, const std::string& member) {
        std::string text = format;
        if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, member);
        return text;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bind_package_file(make_package(
            {{"package.xml", fixture("package_full_utf16le.xml")}, {"PIEInfo.txt", pie_info}},
            row.archiver));
        const std::size_t refreshes = fake_.count("get_sebrand_details");
        const std::size_t missing =
            count_debug("parse_package_xml() - Filed to read package.xml from ziparchive");
        const SelfExtractableController c = parse_package_xml(PackageInfoSource::Archive);
        EXPECT_EQ(c.package, SoftwareComponent{});
        EXPECT_EQ(c.package_xml_failure,
                  "The package's archive cannot be read: " + cause(row.cause, "package.xml"));
        EXPECT_EQ(count_debug("parse_package_xml() - Filed to read package.xml from ziparchive"),
                  missing);
        EXPECT_EQ(fake_.count("get_sebrand_details"), refreshes);
        EXPECT_EQ(c.pie_info, "");
        EXPECT_EQ(count_debug("populate_pieinfo_struct() - ZipArchive error: " +
                              cause(row.cause, "PIEInfo.txt")),
                  1u);
    }
    EXPECT_EQ(count_debug("populate_pieinfo_struct() - Failed to read PIEInfo.txt from ziparchive"),
              0u);
}

// Members stored as symbolic links (zip -y) hold a target's name, no content
// of the package: refused as extraction refuses them, never read as text.
TEST_F(DocControllerTest, MembersStoredAsSymbolicLinksAreRefused) {
    testing::write_bytes(path("stage/real.xml"), fixture("package_full_utf16le.xml"));
    testing::write_bytes(path("stage/real.txt"), kPieInfo);
    std::filesystem::create_symlink("real.xml", path("stage/package.xml"));
    std::filesystem::create_symlink("real.txt", path("stage/PIEInfo.txt"));
    ASSERT_EQ(testing::run_tool({"/usr/bin/zip", "-q", "-X", "-y", path("archive.zip"),
                                 "package.xml", "PIEInfo.txt", "real.xml"},
                                path("stage")),
              0);
    const std::string package = path("Linked.BIN");
    testing::write_bytes(package,
                         testing::slurp("/bin/true") + testing::slurp(path("archive.zip")));
    ASSERT_EQ(testing::run_tool({"/usr/bin/zip", "-q", "-A", package}), 0);
    bind_package_file(package);

    const std::size_t refreshes = fake_.count("get_sebrand_details");
    const SelfExtractableController c = parse_package_xml(PackageInfoSource::Archive);
    EXPECT_EQ(c.package, SoftwareComponent{});
    EXPECT_EQ(c.package_xml_failure,
              "The package's package.xml cannot be read: symbolic link refused");
    EXPECT_EQ(c.pie_info, "");
    EXPECT_EQ(count_debug("parse_package_xml() - Filed to read package.xml from ziparchive"), 1u);
    EXPECT_EQ(count_debug("populate_pieinfo_struct() - Failed to read PIEInfo.txt content"), 1u);
    EXPECT_EQ(fake_.count("get_sebrand_details"), refreshes);
    EXPECT_EQ(get_package_xml_text(), "");
}

TEST_F(DocControllerTest, RunningFileNotOpenSkipsBothMembers) {
    SelfExtractableController c = parse_package_xml(PackageInfoSource::Archive);
    EXPECT_EQ(c.package, SoftwareComponent{});
    EXPECT_EQ(c.pie_info, "");
    EXPECT_EQ(fake_.count("get_sebrand_details"), 0u);
    EXPECT_EQ(count_debug("parse_package_xml() - End"), 2u);
    EXPECT_FALSE(debug_starts_with("parse_package_xml() - File open success."));
}

TEST_F(DocControllerTest, MalformedDescriptorIsLoggedButStillHandedToTheLogger) {
    std::string broken =
        testing::utf8_to_utf16le_with_mark("<SoftwareComponent releaseID=\"X\"><Name>");
    bind_package_file(make_package({{"package.xml", broken}, {"PIEInfo.txt", "\xFF\xFE"}}));
    SelfExtractableController c = parse_package_xml(PackageInfoSource::Archive);
    // What was read before the error is no descriptor: the package is damaged.
    EXPECT_EQ(c.package, SoftwareComponent{});
    EXPECT_TRUE(c.package_xml_failure.starts_with(
        "The package's package.xml is cut short at line 1, column "))
        << c.package_xml_failure;
    EXPECT_TRUE(debug_starts_with("Error: "));
    EXPECT_EQ(get_package_xml_text(), "<SoftwareComponent releaseID=\"X\"><Name>");
    // PIEInfo.txt that is not UTF-8.
    EXPECT_EQ(c.pie_info, "");
    EXPECT_EQ(count_debug("populate_pieinfo_struct() - Failed to read PIEInfo.txt content"), 1u);

    // Text that does not decode as UTF-16 is never parsed nor logged.
    bind_package_file(make_package({{"package.xml", std::string("\xFF\xFE\x00\xDC", 4)}}));
    std::size_t refreshes = fake_.count("get_sebrand_details");
    c = parse_package_xml(PackageInfoSource::Archive);
    EXPECT_EQ(c.package, SoftwareComponent{});
    EXPECT_EQ(c.package_xml_failure, "The package's package.xml is not UTF-16 text");
    EXPECT_EQ(count_debug("parse_package_xml() - Failed to parse package xml"), 2u);
    EXPECT_EQ(fake_.count("get_sebrand_details"), refreshes);
}

// The descriptor saved as UTF-8 (with its declaration, with the UTF-8 mark, or
// plain ASCII) instead of UTF-16: said to be no UTF-16 text, never parsed as
// the other characters its bytes would decode into.
TEST_F(DocControllerTest, ADescriptorInUtf8IsSaidToBeNoUtf16Text) {
    const std::string utf8 = decode_package_xml_bytes(fixture("package_full_utf16le.xml")).value();
    ASSERT_TRUE(utf8.starts_with("<?xml")) << utf8.substr(0, 40);
    const std::string rows[] = {utf8, "\xEF\xBB\xBF" + utf8,
                                "<SoftwareComponent releaseID=\"X\"></SoftwareComponent>"};
    for (const std::string& bytes : rows) {
        SCOPED_TRACE(bytes.substr(0, 40));
        bind_package_file(make_package({{"package.xml", bytes}, {"PIEInfo.txt", kPieInfo}}));
        const std::size_t refreshes = fake_.count("get_sebrand_details");
        const SelfExtractableController c = parse_package_xml(PackageInfoSource::Archive);
        EXPECT_EQ(c.package, SoftwareComponent{});
        EXPECT_EQ(c.package_xml_failure, "The package's package.xml is not UTF-16 text");
        EXPECT_EQ(fake_.count("get_sebrand_details"), refreshes);
        EXPECT_EQ(c.pie_info, kPieInfo);
    }
    // UTF-16 still decodes, with its mark or without (its first unit is then
    // taken for the mark, as ever).
    EXPECT_TRUE(decode_package_xml_bytes(std::string("\xFF\xFE<\0a\0", 6)).has_value());
    EXPECT_TRUE(decode_package_xml_bytes(std::string(" \0<\0a\0", 6)).has_value());
}

// UTF-16 saved without its byte-order mark: the first character is taken for
// one, and the descriptor is said to have no mark rather than where the rest
// of it broke. A lost white space loses nothing: the document still reads, or
// is said by its own break.
TEST_F(DocControllerTest, ADescriptorWithoutItsByteOrderMarkIsSaidToHaveNone) {
    const auto unmarked = [](const std::string& marked) { return marked.substr(2); };
    const std::string little = fixture("package_full_utf16le.xml");
    const std::string big = fixture("package_full_utf16be.xml");
    const std::string no_mark = "The package's package.xml has no byte-order mark";
    struct Row {
        const char* name;
        std::string bytes;
        std::string failure;  // the start of it; empty: read whole
    };
    const Row rows[] = {
        {"LittleEndianWithDeclaration", unmarked(little), no_mark},
        {"BigEndianWithDeclaration", unmarked(big), no_mark},
        {"LittleEndianRootFirst",
         unmarked(testing::utf8_to_utf16le_with_mark(
             "<SoftwareComponent releaseID=\"X\"></SoftwareComponent>")),
         no_mark},
        {"LittleEndianAfterALineFeed",
         unmarked(
             testing::utf8_to_utf16le_with_mark("\n" + decode_package_xml_bytes(little).value())),
         ""},
        {"LittleEndianAfterALineFeedCutShort",
         unmarked(testing::utf8_to_utf16le_with_mark("\n<SoftwareComponent releaseID=\"X\">")),
         "The package's package.xml is cut short at line 1, column "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bind_package_file(make_package({{"package.xml", row.bytes}, {"PIEInfo.txt", kPieInfo}}));
        const SelfExtractableController c = parse_package_xml(PackageInfoSource::Archive);
        EXPECT_TRUE(c.package_xml_failure.starts_with(row.failure)) << c.package_xml_failure;
        if (row.failure.empty()) {
            EXPECT_EQ(c.package_xml_failure, "");
            expect_same_package(c.package, expected_full_package());
        } else {
            EXPECT_EQ(c.package, SoftwareComponent{});
        }
        EXPECT_EQ(c.pie_info, kPieInfo);
    }
}

// UTF-16LE with mark: a small descriptor whose root holds a comment of `pad`
// blanks, so that its size is chosen by the caller.
std::string padded_descriptor(std::size_t pad) {
    std::string text = "<SoftwareComponent releaseID=\"X\"><!--" + std::string(pad, ' ') +
                       "--></SoftwareComponent>";
    return testing::utf8_to_utf16le_with_mark(text);
}

TEST_F(DocControllerTest, OversizedDescriptorIsRefusedThroughTheParseFailurePath) {
    const std::string too_large_line = "parse_package_xml() - package.xml is larger than " +
                                       std::to_string(textfile::kMaxDocumentBytes) + " bytes";
    const std::string logged_before = get_package_xml_text();
    // Just above the bound, in the archive (the declared size refuses it) ...
    bind_package_file(
        make_package({{"package.xml", padded_descriptor(textfile::kMaxDocumentBytes / 2)},
                      {"PIEInfo.txt", kPieInfo}}));
    SelfExtractableController c = parse_package_xml(PackageInfoSource::Archive);
    EXPECT_EQ(c.package, SoftwareComponent{});
    EXPECT_EQ(c.package_xml_failure, "The package's package.xml is larger than " +
                                         std::to_string(textfile::kMaxDocumentBytes) + " bytes");
    EXPECT_EQ(c.pie_info, kPieInfo);
    // ... and a 100 MB file in the current directory.
    enter(path("stage"));
    testing::write_bytes(path("stage/package.xml"), padded_descriptor(16));
    std::filesystem::resize_file(path("stage/package.xml"), std::uintmax_t{100} << 20);
    c = parse_package_xml(PackageInfoSource::CurrentDirectory);
    EXPECT_EQ(c.package, SoftwareComponent{});

    EXPECT_EQ(count_debug(too_large_line), 2u);
    EXPECT_EQ(count_debug("parse_package_xml() - Failed to parse package xml"), 2u);
    EXPECT_EQ(count_debug("parse_package_xml() - Failed to open package.xml"), 0u);
    EXPECT_EQ(fake_.count("get_sebrand_details"), 0u) << "never decoded nor parsed";
    EXPECT_EQ(get_package_xml_text(), logged_before) << "nothing of it goes to the support log";
}

TEST_F(DocControllerTest, LoggerKeepsOnlyABoundedPrefixOfALargeDescriptor) {
    const std::string logged_before = get_package_xml_text();
    const std::size_t pad = 3 * textfile::kLoggedDocumentPrefix;
    bind_package_file(make_package({{"package.xml", padded_descriptor(pad)}}));
    SelfExtractableController c = parse_package_xml(PackageInfoSource::Archive);
    EXPECT_EQ(c.package.releaseID, "X") << "a large descriptor within the bound is still read";
    const std::string logged = get_package_xml_text().substr(logged_before.size());
    EXPECT_EQ(logged.size(), textfile::kLoggedDocumentPrefix);
    EXPECT_TRUE(logged.starts_with("<SoftwareComponent releaseID=\"X\"><!--   "));
}

}  // namespace
}  // namespace quon
