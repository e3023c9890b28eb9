// The ZIP reader and the extraction against archives made by real tools, with
// bsdtar and 7z as oracles, and the hostile corpus as one table.
#include "extractor/zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/package_file.h"
#include "extractor/package_extractor.h"
#include "extractor_test_util.h"

namespace quon {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;

// One way of making the test package from the payload tree. The label names the test instance,
// through operator<< and the name generator below. The kind picks the tool. For the zip, 7z and
// bsdtar kinds, adjusted runs zip -A on the finished package; for the make-package kinds, it
// leaves out --unadjusted.
struct Builder {
    const char* label;
    // How the archive is made from the tree; `adjusted` runs zip -A on the package.
    enum Kind {
        ZipDeflate,
        ZipStored,
        SevenZipBzip2,
        Bsdtar,
        // The two make-package kinds write the package themselves, runner image included, so build
        // returns before the image is prepended.
        MakePackageZstd,
        MakePackageBzip2
    } kind;
    bool adjusted;
};

// Lets gtest print a Builder by its label in failure messages instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const Builder& b) { return os << b.label; }

// Each instance makes the payload tree and a fake executable image, then builds the package by its
// Builder. The tests then set the reader and the extraction against bsdtar and 7z reading that
// same package.
class RealArchiveTest : public ::testing::TestWithParam<Builder> {
  protected:
    // The order matters: build reads both the tree and the image. A fatal ASSERT inside build
    // makes SetUp fail, and gtest then skips the test body.
    void SetUp() override {
        make_payload_tree(tree);
        write_file(image, fake_image());
        build(GetParam());
    }

    // Every kind except make-package first writes dir/archive.zip. That archive is then put behind
    // the fake image to form the package.
    void build(const Builder& b) {
        const std::string archive = dir / "archive.zip";
        switch (b.kind) {
            case Builder::ZipDeflate:
                // -X leaves out the extra file attributes. The tree is given as "." from inside
                // it, so member names are relative to the tree.
                ASSERT_EQ(run({"zip", "-q", "-r", "-X", archive, "."}, tree).status, 0);
                break;
            case Builder::ZipStored:
                // -0 stores every member uncompressed, so the reader's stored path is exercised.
                ASSERT_EQ(run({"zip", "-q", "-r", "-X", "-0", archive, "."}, tree).status, 0);
                break;
            case Builder::SevenZipBzip2:
                // -tzip keeps the ZIP container while -mm=BZip2 compresses the members with bzip2
                // instead of deflate.
                ASSERT_EQ(run({"7z", "a", "-tzip", "-mm=BZip2", archive, "."}, tree).status, 0);
                break;
            case Builder::Bsdtar:
                // Its first member is "./", the tree's folder itself, with a
                // mode no destination may take; every name begins with "./".
                ::chmod(tree.c_str(), 0777);
                ASSERT_EQ(run({"bsdtar", "--format", "zip", "-cf", archive, "."}, tree).status, 0);
                break;
            case Builder::MakePackageZstd:
            case Builder::MakePackageBzip2: {
                std::vector<std::string> args = {
                    source_dir() + "/tools/make-package",
                    tree,
                    package,
                    "--runner",
                    image,
                    "--method",
                    b.kind == Builder::MakePackageZstd ? "zstd" : "bzip2"};
                // Without --unadjusted, make-package gives the adjusted layout, matching the
                // adjusted flag of the other kinds.
                if (!b.adjusted) args.push_back("--unadjusted");
                ASSERT_EQ(run(args, "", true).status, 0);
                // Returning skips both the concatenation and zip -A below; make-package has
                // already written the package.
                return;
            }
        }
        // The archive's offsets still count from its own start, now behind the image, until zip -A
        // shifts them to count from the start of the file.
        write_file(package, fake_image() + read_file(archive));
        if (b.adjusted) {
            // zip -A adjusts the offsets of a self-extracting archive so that they count from the
            // start of the whole file. The reader must take packages either way.
            ASSERT_EQ(run({"zip", "-q", "-A", package}).status, 0);
        }
    }

    // Members are initialised in declaration order, so dir exists before tree, image and package
    // are derived from it. Moving dir below them would build paths from an uninitialised TempDir.
    TempDir dir;
    std::string tree = dir / "tree";
    std::string image = dir / "image";
    std::string package = dir / "package.BIN";
};

TEST_P(RealArchiveTest, ListsMembersInBsdtarOrder) {
    const int fd = ::open(package.c_str(), O_RDONLY);
    auto archive = zip::Archive::open(fd);
    ASSERT_TRUE(archive) << archive.error().text();
    std::vector<std::string> names;
    for (const auto& e : archive->entries()) names.push_back(e.name);
    // bsdtar lists the members one per line, in the order the archive stores them. Our
    // central-directory order must match it exactly.
    auto oracle = run({"bsdtar", "-tf", package});
    ASSERT_EQ(oracle.status, 0);
    EXPECT_EQ(names, lines_of(oracle.out));
    // Guards against two empty listings comparing equal.
    EXPECT_GE(names.size(), 10u);
    ::close(fd);
}

// Our extraction and bsdtar's are done into sibling folders, and their snapshots must be equal.
TEST_P(RealArchiveTest, ExtractsTheSameTreeAsBsdtar) {
    const std::string ours = dir / "ours";
    const std::string theirs = dir / "theirs";
    fs::create_directories(ours);
    fs::create_directories(theirs);
    ::chmod(ours.c_str(), 0700);
    // Sets the package file that extract_package reads.
    bind_package_file(package);
    ASSERT_EQ(extract_package(ours), ExtractResult::Success);
    EXPECT_EQ(file_mode(ours), 0700u) << "the destination keeps its own mode";
    ASSERT_EQ(run({"bsdtar", "-xf", package, "-C", theirs}).status, 0);
    const auto expected = snapshot(theirs);
    EXPECT_EQ(snapshot(ours), expected);
    // One deep file is also checked against the source tree, so two trees that are equally wrong
    // do not pass.
    EXPECT_EQ(expected.at("payload/deep/er/firmware.bin"),
              "file:" + read_file(tree + "/payload/deep/er/firmware.bin"));
    // The sevenzip builders are left out of the mode checks; their trees must still match
    // bsdtar's.
    if (GetParam().kind != Builder::SevenZipBzip2) {
        EXPECT_EQ(file_mode(ours + "/l64/installer"), 0755u);
        EXPECT_EQ(file_mode(ours + "/readonly.txt"), 0444u);
    }
}

// Compares the CRC-32 that the reader holds for each file member with the one 7z reports in its
// technical listing.
TEST_P(RealArchiveTest, MemberChecksumsMatch7z) {
    auto listing = run({"7z", "l", "-slt", package});
    ASSERT_EQ(listing.status, 0);
    std::map<std::string, std::string> crc_of;
    std::string path;
    // In the listing, a "Path = " line names the entry and a later "CRC = " line gives its
    // checksum. The path is kept until the next Path line. A CRC line with nothing after "CRC = "
    // is skipped, so entries without a CRC never enter the map.
    for (const auto& line : lines_of(listing.out)) {
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        if (line.rfind("CRC = ", 0) == 0 && line.size() > 6) crc_of[path] = line.substr(6);
    }
    const int fd = ::open(package.c_str(), O_RDONLY);
    auto archive = zip::Archive::open(fd);
    ASSERT_TRUE(archive);
    std::size_t compared = 0;
    for (const auto& e : archive->entries()) {
        auto it = crc_of.find(e.name);
        if (it == crc_of.end() || e.is_dir()) continue;
        char hex[9];
        // Eight upper-case hex digits, zero-padded, to match 7z's text; for example, 0x1A2B prints
        // as "00001A2B".
        std::snprintf(hex, sizeof hex, "%08X", e.crc32);
        EXPECT_EQ(it->second, hex) << e.name;
        ++compared;
    }
    // Guards against a pass in which no name matched and nothing was compared.
    EXPECT_GE(compared, 5u);
    ::close(fd);
}

// Members are found by the path their names stand for, whichever tool wrote them.
TEST_P(RealArchiveTest, FindsMembersByThePathTheirNamesStandFor) {
    const int fd = ::open(package.c_str(), O_RDONLY);
    auto archive = zip::Archive::open(fd);
    ASSERT_TRUE(archive) << archive.error().text();
    auto version = open_version_txt(archive.value());
    ASSERT_TRUE(version) << version.error().text();
    // A lookup with or without a leading "./" finds the member, whether the tool stored names as
    // "l64/installer" or as "./l64/installer".
    EXPECT_TRUE(archive->index_of("l64/installer"));
    EXPECT_TRUE(archive->index_of("./l64/installer"));
    ::close(fd);
}

// Eleven packages. zip, 7z and bsdtar each appear with and without zip -A. make-package zstd
// appears both ways, and bzip2 adjusted only.
INSTANTIATE_TEST_SUITE_P(
    Packages, RealArchiveTest,
    ::testing::Values(Builder{"zip_deflate", Builder::ZipDeflate, false},
                      Builder{"zip_deflate_adjusted", Builder::ZipDeflate, true},
                      Builder{"zip_stored", Builder::ZipStored, false},
                      Builder{"zip_stored_adjusted", Builder::ZipStored, true},
                      Builder{"sevenzip_bzip2", Builder::SevenZipBzip2, false},
                      Builder{"sevenzip_bzip2_adjusted", Builder::SevenZipBzip2, true},
                      Builder{"bsdtar", Builder::Bsdtar, false},
                      Builder{"bsdtar_adjusted", Builder::Bsdtar, true},
                      Builder{"make_package_zstd", Builder::MakePackageZstd, true},
                      Builder{"make_package_zstd_unadjusted", Builder::MakePackageZstd, false},
                      Builder{"make_package_bzip2", Builder::MakePackageBzip2, true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- hostile archives ----

struct HostileCase {
    // The fixture's name under fixtures_dir()/hostile.
    const char* file;
    // The result extract_package must return; FailToOpenArchive where the archive is refused
    // before any member is read.
    ExtractResult expected;
    const char* must_not_exist;  // inside the destination, after the refusal
    const char* said;            // how the refusal's line ends
};

// Each is refused for its own reason: a name given twice in another spelling
// ("./l64/x" beside "l64/x") is said as such, not left to fail when its file
// is found there already.
TEST(HostileArchiveTest, EveryCaseIsRefusedAndNothingLeavesTheDestination) {
    const HostileCase cases[] = {
        {"absolute_name.zip", ExtractResult::FailToExtract, nullptr,
         "at member /quon-hostile-absolute.txt: Invalid file path"},
        {"parent_escape.zip", ExtractResult::FailToExtract, nullptr,
         "at member ../quon-hostile-escape.txt: Invalid file path"},
        {"nested_escape.zip", ExtractResult::FailToExtract, nullptr,
         "at member a/../../quon-hostile-escape.txt: Invalid file path"},
        {"symlink.zip", ExtractResult::FailToExtract, "link",
         "at member link: symbolic link refused: link"},
        {"symlink_then_write.zip", ExtractResult::FailToExtract, "evil",
         "at member evil: symbolic link refused: evil"},
        {"duplicate_name.zip", ExtractResult::FailToExtract, nullptr,
         "at member ok.txt: path named twice: ok.txt"},
        {"duplicate_spelling.zip", ExtractResult::FailToExtract, nullptr,
         "at member a/./b.txt: path named twice: a/./b.txt"},
        {"dot_same_name.zip", ExtractResult::FailToExtract, nullptr,
         "at member l64/x: path named twice: l64/x"},
        {"dot_as_file.zip", ExtractResult::FailToExtract, nullptr,
         "at member .: Invalid file path"},
        {"nul_in_name.zip", ExtractResult::FailToExtract, "bad",
         "at member bad\\u{0}name.txt: Invalid file path"},
        {"truncated.zip", ExtractResult::FailToOpenArchive, "ok.txt",
         "invalid Zip archive: no end of central directory"},
        {"bad_crc.zip", ExtractResult::FailToExtract, "data.txt",
         "at member data.txt: corrupt data in 'data.txt': CRC-32 mismatch"},
        {"corrupt_deflate.zip", ExtractResult::FailToExtract, "data.bin",
         "at member data.bin: corrupt data in 'data.bin': invalid code lengths set"},
        {"bad_directory_offset.zip", ExtractResult::FailToOpenArchive, "ok.txt",
         "invalid Zip archive: central directory offset outside the file"},
        {"end_count_low.zip", ExtractResult::FailToOpenArchive, "ok.txt",
         "invalid Zip archive: the end record counts 1 member, its central directory holds 2"},
        {"bad_member_offset.zip", ExtractResult::FailToOpenArchive, "ok.txt",
         "invalid Zip archive: member 'ok.txt' points outside the archive"},
        {"bad_member_size.zip", ExtractResult::FailToOpenArchive, "data.bin",
         "invalid Zip archive: member 'data.bin' points outside the archive"},
        {"size_bomb.zip", ExtractResult::FailToExtract, "bomb.bin",
         "at member bomb.bin: corrupt data in 'bomb.bin': more data than the declared size"},
        {"size_short.zip", ExtractResult::FailToExtract, "short.bin",
         "at member short.bin: corrupt data in 'short.bin': size differs from the declared size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const std::string dest = dir / "dest";
        fs::create_directories(dest);
        bind_package_file(fixtures_dir() + "/hostile/" + c.file);
        // The umask is set to 022 before the extraction. umask returns the mask in place, so
        // reading 022 back shows that extraction left the process umask as it found it, failure
        // included.
        const mode_t before = ::umask(022);
        std::string why;
        EXPECT_EQ(extract_package(dest, &why), c.expected);
        EXPECT_TRUE(why.ends_with(c.said)) << why;
        EXPECT_EQ(::umask(before), 022u);
        // Only the destination is in the scratch folder, and nothing at the root.
        std::vector<std::string> beside;
        // Anything written beside dest, such as by an escape one level up, would show here.
        for (const auto& e : fs::directory_iterator(dir.path()))
            beside.push_back(e.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"dest"});
        // Where absolute_name.zip's member would land if its leading slash were followed.
        EXPECT_FALSE(exists("/quon-hostile-absolute.txt"));
        // Where a "../" escape out of dest would land: one level above the scratch folder.
        EXPECT_FALSE(exists(fs::path(dir.path()).parent_path() / "quon-hostile-escape.txt"));
        if (c.must_not_exist) {
            EXPECT_FALSE(exists(dest + "/" + c.must_not_exist));
        }
        // No refused link may have been created anywhere below the destination.
        for (const auto& e : fs::recursive_directory_iterator(dest)) EXPECT_FALSE(e.is_symlink());
    }
}

// ---- end records that disagree with their central directory ----

// A field of the end-of-central-directory record, by its offset in the record.
struct EndField {
    // Byte offset of the field from the start of the record, which is its "PK\x05\x06" signature.
    std::size_t at;
    std::size_t width;  // 2 or 4 bytes
};
// The standard end-of-central-directory layout: 4-byte signature, 2-byte disk numbers at 4 and 6,
// entries on this disk at 8, total entries at 10, directory size at 12, directory offset at 16,
// and comment length at 20. The whole record without a comment is 22 bytes.
constexpr EndField kDiskCount{8, 2}, kTotalCount{10, 2}, kDirectorySize{12, 4},
    kDirectoryOffset{16, 4};

struct EndPatch {
    const char* label;
    // Each amount is added to the field's current value, so -1 on a count of 2 gives 1.
    std::vector<std::pair<EndField, int>> changes;  // each field moved by this much
    // The cause, given the patched record's size and offset.
    std::function<std::string(std::uint32_t size, std::uint32_t offset)> cause;
};

std::ostream& operator<<(std::ostream& os, const EndPatch& p) { return os << p.label; }

// Reads a little-endian field by walking from its highest byte down. For example, bytes 0x34 0x12
// with width 2 give 0x1234. The at argument is the record's offset in the file.
std::uint32_t field_value(const std::string& bytes, std::size_t at, EndField f) {
    std::uint32_t value = 0;
    for (std::size_t i = f.width; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + f.at + i]);
    return value;
}

// Writes the value low byte first, width bytes in all; any higher bytes are dropped.
void set_field(std::string& bytes, std::size_t at, EndField f, std::uint32_t value) {
    for (std::size_t i = 0; i < f.width; ++i, value >>= 8)
        bytes[at + f.at + i] = static_cast<char>(value & 0xFF);
}

// The test archive always has two members, first.txt and second.txt, so the directory always holds
// 2.
std::string counted(const std::string& said) {
    return "invalid Zip archive: the end record counts " + said + ", its central directory holds 2";
}

// When both counts move, the message speaks of members. When only the disk count moves, it speaks
// of members on this disk. Size and offset patches name the patched value, which the test passes
// in.
const EndPatch kEndPatches[] = {
    {"CountLow",
     {{kDiskCount, -1}, {kTotalCount, -1}},
     [](auto, auto) { return counted("1 member"); }},
    {"CountHigh",
     {{kDiskCount, 1}, {kTotalCount, 1}},
     [](auto, auto) { return counted("3 members"); }},
    {"TotalCountLow", {{kTotalCount, -1}}, [](auto, auto) { return counted("1 member"); }},
    {"DiskCountLow",
     {{kDiskCount, -1}},
     [](auto, auto) { return counted("1 member on this disk"); }},
    {"DiskCountHigh",
     {{kDiskCount, 1}},
     [](auto, auto) { return counted("3 members on this disk"); }},
    {"SizeLarger",
     {{kDirectorySize, 1}},
     [](std::uint32_t size, auto) {
         return "invalid Zip archive: the end record's central directory size (" +
                std::to_string(size) + " bytes) does not lead to its central directory";
     }},
    {"SizeSmaller",
     {{kDirectorySize, -1}},
     [](std::uint32_t size, auto) {
         return "invalid Zip archive: the end record's central directory size (" +
                std::to_string(size) + " bytes) does not lead to its central directory";
     }},
    {"OffsetLarger",
     {{kDirectoryOffset, 1}},
     [](auto, std::uint32_t offset) {
         return "invalid Zip archive: the end record's central directory offset (" +
                std::to_string(offset) + ") does not match where its members are";
     }},
    {"OffsetSmaller",
     {{kDirectoryOffset, -1}},
     [](auto, std::uint32_t offset) {
         return "invalid Zip archive: the end record's central directory offset (" +
                std::to_string(offset) + ") does not match where its members are";
     }},
};

// Every patch is run on both the unadjusted and the zip -A layout.
class EndRecordTest : public ::testing::TestWithParam<std::tuple<EndPatch, bool>> {};

// Two members packed by zip behind an executable image, the offsets left as
// they are or adjusted to the whole file (zip -A), then one figure of the end
// record changed: the archive is refused, its cause said, and nothing is
// extracted. unzip or bsdtar finds each of them damaged as well.
TEST_P(EndRecordTest, ARecordThatDisagreesWithItsDirectoryIsRefused) {
    const auto& [patch, adjusted] = GetParam();
    TempDir dir;
    fs::create_directories(dir / "tree");
    write_file(dir / "tree/first.txt", "the first member\n");
    write_file(dir / "tree/second.txt", "the second member\n");
    ASSERT_EQ(run({"zip", "-q", "-X", dir / "archive.zip", "first.txt", "second.txt"}, dir / "tree")
                  .status,
              0);
    const std::string package = dir / "package.BIN";
    write_file(package, fake_image() + read_file(dir / "archive.zip"));
    if (adjusted) {
        ASSERT_EQ(run({"zip", "-q", "-A", package}).status, 0);
    }

    std::string bytes = read_file(package);
    // The last signature in the file is taken as the end record.
    const std::size_t end = bytes.rfind("PK\x05\x06");
    // The record must be the file's last 22 bytes, with no comment, so the fixed offsets land on
    // its fields.
    ASSERT_EQ(end + 22, bytes.size()) << "an end record without comment";
    // The sum is unsigned, so -1 wraps modulo 2^32. set_field then keeps only the field's width,
    // giving the original value less one.
    for (const auto& [field, by] : patch.changes)
        set_field(bytes, end, field, field_value(bytes, end, field) + by);
    write_file(package, bytes);

    // unzip exits 1 for warnings only, so 2 or more means an error. At least one of the two tools
    // must reject the patched archive.
    const auto unzip = run({"unzip", "-tq", package});
    const auto bsdtar = run({"bsdtar", "-tf", package});
    EXPECT_TRUE(unzip.status >= 2 || bsdtar.status != 0)
        << "both tools take it: unzip " << unzip.status << ", bsdtar " << bsdtar.status;

    // The cause is built from the patched values. For example, a directory size of 100 moved by +1
    // is reported as 101 bytes.
    const std::string cause = patch.cause(field_value(bytes, end, kDirectorySize),
                                          field_value(bytes, end, kDirectoryOffset));
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto archive = zip::Archive::open(fd);
    ::close(fd);
    ASSERT_FALSE(archive) << archive->size() << " members";
    EXPECT_EQ(archive.error().kind, zip::ZipErrorKind::InvalidArchive);
    EXPECT_EQ(archive.error().text(), cause);

    const std::string dest = dir / "dest";
    fs::create_directories(dest);
    bind_package_file(package);
    std::string why;
    EXPECT_EQ(extract_package(dest, &why), ExtractResult::FailToOpenArchive);
    // extract_package puts its own lead-in before the reader's message.
    EXPECT_EQ(why, "The package's archive cannot be read: " + cause);
    // The refusal comes before anything is created in dest.
    EXPECT_TRUE(fs::is_empty(dest));
}

// Instance names join the patch label with the layout, such as "CountLow_Adjusted".
INSTANTIATE_TEST_SUITE_P(Patches, EndRecordTest,
                         ::testing::Combine(::testing::ValuesIn(kEndPatches), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_Adjusted" : "_Unadjusted");
                         });

// ---- member names ----

// The path a stored name stands for, or none.
TEST(ZipMemberNamesTest, NamesStandForPathsInsideTheDestination) {
    using Parts = std::vector<std::string>;
    // Each name maps to its path components after "." and empty parts are dropped and ".." removes
    // the part before it. An empty name, an absolute name, a ".." that climbs above the
    // destination, and a name with a NUL byte map to none. The NUL case needs the length-5
    // constructor to keep its byte.
    const std::pair<std::string, std::optional<Parts>> cases[] = {
        {"a", Parts{"a"}},
        {"a/b/", Parts{"a", "b"}},
        {"./", Parts{}},
        {".", Parts{}},
        {".//./", Parts{}},
        {"./a", Parts{"a"}},
        {"././a/./b", Parts{"a", "b"}},
        {"a//b", Parts{"a", "b"}},
        {"a/../b", Parts{"b"}},
        {"a/..", Parts{}},
        {"", std::nullopt},
        {"/a", std::nullopt},
        {"/./", std::nullopt},
        {"..", std::nullopt},
        {"./../a", std::nullopt},
        {"a/../../b", std::nullopt},
        {std::string("./a\0b", 5), std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        // The name is quoted in the message so that empty and dot-only names stay visible.
        EXPECT_EQ(zip::member_components(name), expected) << "\"" << name << "\"";
    }
}

// The destination itself, stored as "./" with mode 0777, is accepted and
// left as it is; the names with "./" in them land where they stand for.
TEST(ZipMemberNamesTest, TheDestinationItselfIsAcceptedAndKeepsItsMode) {
    TempDir dir;
    const std::string dest = dir / "dest";
    fs::create_directories(dest);
    ::chmod(dest.c_str(), 0700);
    // Its root is stored as "./" with mode 0777, and other names carry "./" inside them.
    bind_package_file(fixtures_dir() + "/dot_destination.zip");
    ASSERT_EQ(extract_package(dest), ExtractResult::Success);
    EXPECT_EQ(file_mode(dest), 0700u);
    EXPECT_EQ(snapshot(dest),
              (std::map<std::string, std::string>{
                  {"ok.txt", "file:fine\n"}, {"sub", "dir"}, {"sub/inner.txt", "file:in\n"}}));
    // A folder inside keeps the mode stored for it, unlike the destination itself.
    EXPECT_EQ(file_mode(dest + "/sub"), 0750u);
}

// ---- modes ----

TEST(ZipEntryTest, DerivesModesFromStoredAndMsDosAttributes) {
    const int fd = ::open((fixtures_dir() + "/modes.zip").c_str(), O_RDONLY);
    auto archive = zip::Archive::open(fd);
    ASSERT_TRUE(archive) << archive.error().text();
    // The modes include the type bits, so 0100000 marks a file and 040000 a folder. The dos_
    // entries carry MS-DOS attributes: read-only gives 0444, plain gives 0664 and a folder gives
    // 0775.
    const std::pair<const char*, std::uint32_t> expected[] = {
        {"setuid", 0104755},    {"private", 0100640},          {"dir/", 040750},
        {"dir/inner", 0100755}, {"dos_readonly.txt", 0100444}, {"dos_plain.txt", 0100664},
        {"dos_dir/", 040775},
    };
    for (const auto& [name, mode] : expected) {
        auto index = archive->index_of(name);
        ASSERT_TRUE(index) << name;
        EXPECT_EQ(archive->entry(*index).unix_mode(), mode) << name;
    }
    EXPECT_TRUE(archive->entry(*archive->index_of("dos_dir/")).is_dir());
    // "Setuid" differs from "setuid" only in case, and must not be found.
    EXPECT_FALSE(archive->index_of("Setuid"));  // exact, case-sensitive
    ::close(fd);
}

TEST(ZipEntryTest, ExtractionMasksSpecialBitsAndIgnoresTheUmask) {
    TempDir dir;
    bind_package_file(fixtures_dir() + "/modes.zip");
    // A 0277 umask would strip bits from every mode below. The expected modes show it is not
    // applied, while setuid's 04755 still loses its set-ID bit to become 0755.
    const mode_t before = ::umask(0277);
    EXPECT_EQ(extract_package(dir.path()), ExtractResult::Success);
    EXPECT_EQ(::umask(before), 0277u);
    EXPECT_EQ(file_mode(dir / "setuid"), 0755u);
    EXPECT_EQ(file_mode(dir / "private"), 0640u);
    EXPECT_EQ(file_mode(dir / "dir"), 0750u);
    EXPECT_EQ(file_mode(dir / "dir/inner"), 0755u);
    EXPECT_EQ(file_mode(dir / "dos_readonly.txt"), 0444u);
    EXPECT_EQ(file_mode(dir / "dos_dir"), 0775u);
}

TEST(ZipReaderTest, OpenVersionTxtFindsTheExactNameOnly) {
    TempDir dir;
    make_payload_tree(dir / "tree");
    ASSERT_EQ(run({"zip", "-q", "-r", dir / "a.zip", "."}, dir / "tree").status, 0);
    const int fd = ::open((dir / "a.zip").c_str(), O_RDONLY);
    auto archive = zip::Archive::open(fd);
    ASSERT_TRUE(archive);
    auto member = open_version_txt(archive.value());
    ASSERT_TRUE(member);
    // 64 bytes is more than Version.txt holds, so one read returns all of it. The second read then
    // returns 0, marking the end of the member.
    std::string content(64, '\0');
    auto n = member->read(content);
    ASSERT_TRUE(n);
    EXPECT_EQ(content.substr(0, n.value()), "Version 1.2.3\nBuild 42\n");
    auto end = member->read(content);
    ASSERT_TRUE(end);
    EXPECT_EQ(end.value(), 0u);

    // The same tree with only the name's case changed. open_version_txt must not find
    // "version.txt" and reports FileNotFound.
    fs::rename(dir / "tree/Version.txt", dir / "tree/version.txt");
    ASSERT_EQ(run({"zip", "-q", "-r", dir / "b.zip", "."}, dir / "tree").status, 0);
    const int fd2 = ::open((dir / "b.zip").c_str(), O_RDONLY);
    auto other = zip::Archive::open(fd2);
    ASSERT_TRUE(other);
    auto missing = open_version_txt(other.value());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, zip::ZipErrorKind::FileNotFound);
    ::close(fd);
    ::close(fd2);
}

TEST(ZipReaderTest, AFileWithoutArchiveIsRefused) {
    TempDir dir;
    // Only the image, with no archive after it, so no end record can be found.
    write_file(dir / "plain", fake_image());
    const int fd = ::open((dir / "plain").c_str(), O_RDONLY);
    auto archive = zip::Archive::open(fd);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind, zip::ZipErrorKind::InvalidArchive);
    ::close(fd);
}

}  // namespace
}  // namespace quon
