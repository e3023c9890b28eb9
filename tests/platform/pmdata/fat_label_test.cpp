// The FAT label reader against volumes made by dosfstools: it must agree with
// fatlabel on FAT12, FAT16 and FAT32, find the label of a partitioned disk's
// first partition, follow the root-directory rules, and give no label (never a
// crash) for corrupt boot sectors.
#include "platform/pmdata/fat_label.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/pmdata_test_support.h"

namespace quon::pmdata_test {
namespace {

using quon::pmdata::DeviceReader;
using quon::pmdata::FatVolumeLabel;
using quon::pmdata::ReadDeviceBytes;

class FatLabelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');  // parameterised names
        dir_ = fs::temp_directory_path() / ("quon-fat-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path image(const std::string& name) const { return dir_ / name; }

    // Our reader's label of a file, read as a device is.
    static std::string label_of(const fs::path& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        std::string label = FatVolumeLabel(fd);
        ::close(fd);
        return label;
    }

    static std::vector<char> bytes_of(const fs::path& path) {
        std::vector<char> data(fs::file_size(path));
        std::ifstream(path, std::ios::binary)
            .read(data.data(), static_cast<std::streamsize>(data.size()));
        return data;
    }

    static void patch(const fs::path& path, std::uint64_t offset, const std::string& bytes) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // The offset of the root-directory entry holding `name` (11 bytes) with
    // the volume-label attribute.
    static std::uint64_t label_entry(const fs::path& path, const std::string& name) {
        std::vector<char> data = bytes_of(path);
        std::string wanted = name + '\x08';
        auto it = std::search(data.begin(), data.end(), wanted.begin(), wanted.end());
        EXPECT_NE(it, data.end());
        return static_cast<std::uint64_t>(it - data.begin());
    }

    fs::path dir_;
};

struct MkfsCase {
    const char* name;
    std::vector<std::string> options;
    int kib;
    const char* label;  // as fatlabel prints it
};
void PrintTo(const MkfsCase& c, std::ostream* os) { *os << c.name; }

class FatLabelAgreesWithFatlabel : public FatLabelTest,
                                   public ::testing::WithParamInterface<MkfsCase> {};

TEST_P(FatLabelAgreesWithFatlabel, OnImagesMadeByMkfsFat) {
    const MkfsCase& c = GetParam();
    const fs::path img = image("volume.img");
    make_fat_image(img, c.options, c.kib);
    const std::string ours = label_of(img);
    EXPECT_EQ(rstrip(ours), fatlabel_of(img));
    EXPECT_EQ(rstrip(ours), c.label);
    // The entry's 11 bytes are kept, blanks and all.
    EXPECT_EQ(ours.size(), 11u);
}

INSTANTIATE_TEST_SUITE_P(
    Mkfs, FatLabelAgreesWithFatlabel,
    ::testing::Values(
        MkfsCase{"Fat12", {"-F", "12", "-n", "SECUPD"}, 1440, "SECUPD"},
        MkfsCase{"Fat16", {"-F", "16", "-s", "1", "-n", "SECUPD"}, 16384, "SECUPD"},
        MkfsCase{"Fat16Sector2048",
                 {"-F", "16", "-S", "2048", "-s", "1", "-n", "SECUPD"},
                 32768,
                 "SECUPD"},
        MkfsCase{"Fat16BigRoot", {"-F", "16", "-r", "4096", "-n", "SECUPD"}, 65536, "SECUPD"},
        MkfsCase{"Fat32", {"-F", "32", "-s", "1", "-n", "SECUPD"}, 40000, "SECUPD"},
        MkfsCase{"Fat32Sector1024",
                 {"-F", "32", "-S", "1024", "-s", "1", "-n", "SECUPD2"},
                 80000,
                 "SECUPD2"},
        MkfsCase{
            "Fat32BigClusters", {"-F", "32", "-s", "8", "-n", "OTHER VOL"}, 300000, "OTHER VOL"}),
    [](const auto& info) { return std::string(info.param.name); });

// fatlabel writes a label entry behind the files already in the root directory.
TEST_F(FatLabelTest, LabelWrittenAfterAFileIsFoundBehindIt) {
    for (const char* fat : {"12", "16", "32"}) {
        SCOPED_TRACE(fat);
        const fs::path img = image(std::string("late") + fat + ".img");
        const int kib = std::string(fat) == "12" ? 1440 : std::string(fat) == "16" ? 16384 : 40000;
        make_fat_image(img, {"-F", fat, "-s", "1"}, kib);
        EXPECT_EQ(label_of(img), "");
        write_file(image("README.TXT"), "control files\n");
        ASSERT_EQ(run_tool({"/usr/bin/mcopy", "-i", img.string(), image("README.TXT").string(),
                            "::/README.TXT"})
                      .status,
                  0);
        ASSERT_EQ(run_tool({"/usr/sbin/fatlabel", img.string(), "SECUPD"}).status, 0);
        EXPECT_EQ(rstrip(label_of(img)), fatlabel_of(img));
        EXPECT_EQ(rstrip(label_of(img)), "SECUPD");

        // A plain entry with attribute 0 ahead of the label ends the walk.
        const std::uint64_t file = label_entry(img, "SECUPD     ") - 32;
        ASSERT_EQ(bytes_of(img)[file], 'R');
        patch(img, file + 11, std::string(1, '\0'));
        EXPECT_EQ(label_of(img), "");
    }
}

TEST_F(FatLabelTest, PartitionedDiskHasTheLabelInItsFirstPartition) {
    const fs::path disk = image("disk.img");
    write_file(disk, "");
    fs::resize_file(disk, 20 << 20);
    // One FAT16 partition from sector 2048; sfdisk reads the layout from standard input.
    write_file(image("layout"), "start=2048, type=c\n");
    ToolResult r = run_tool({"/usr/sbin/sfdisk", "-q", disk.string()}, image("layout"));
    ASSERT_EQ(r.status, 0) << r.output;
    r = run_tool({"/usr/sbin/mkfs.fat", "--offset=2048", "-n", "SECUPD", disk.string()});
    ASSERT_EQ(r.status, 0) << r.output;

    // The whole disk starts with the partition table: no label there.
    EXPECT_EQ(label_of(disk), "");
    // The first partition as its own device.
    const fs::path part = image("disk1.img");
    std::vector<char> data = bytes_of(disk);
    std::ofstream(part, std::ios::binary)
        .write(data.data() + 2048 * 512, static_cast<std::streamsize>(data.size() - 2048 * 512));
    EXPECT_EQ(rstrip(label_of(part)), fatlabel_of(part));
    EXPECT_EQ(rstrip(label_of(part)), "SECUPD");
}

TEST_F(FatLabelTest, TwoLabelEntriesLaterWinsOnFat16FirstOnFat32) {
    for (const char* fat : {"16", "32"}) {
        SCOPED_TRACE(fat);
        const fs::path img = image(std::string("two") + fat + ".img");
        make_fat_image(img, {"-F", fat, "-s", "1", "-n", "SECUPD"},
                       std::string(fat) == "32" ? 40000 : 16384);
        const std::uint64_t first = label_entry(img, "SECUPD     ");
        patch(img, first + 32, std::string("SECOND     \x08", 12));
        EXPECT_EQ(label_of(img), std::string(fat) == "16" ? "SECOND     " : "SECUPD     ");
    }
}

struct CorruptCase {
    const char* name;
    const char* fat;       // "16" or "32"
    std::uint64_t offset;  // in the boot sector
    std::string bytes;     // written there
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CorruptBootSector : public FatLabelTest, public ::testing::WithParamInterface<CorruptCase> {};

std::string le16(unsigned v) { return std::string{char(v & 0xFF), char(v >> 8 & 0xFF)}; }
std::string le32(std::uint32_t v) {
    return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF),
                       char(v >> 24 & 0xFF)};
}

TEST_P(CorruptBootSector, GivesNoLabel) {
    const CorruptCase& c = GetParam();
    const fs::path img = image("corrupt.img");
    make_fat_image(img, {"-F", c.fat, "-s", "1", "-n", "SECUPD"},
                   std::string(c.fat) == "32" ? 40000 : 16384);
    ASSERT_EQ(rstrip(label_of(img)), "SECUPD");  // sound before the damage
    patch(img, c.offset, c.bytes);
    EXPECT_EQ(label_of(img), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorruptBootSector,
    ::testing::Values(CorruptCase{"ZeroSectorsPerCluster16", "16", 0x0D, std::string(1, '\0')},
                      CorruptCase{"ZeroSectorsPerCluster32", "32", 0x0D, std::string(1, '\0')},
                      CorruptCase{"ZeroSectorSize", "16", 0x0B, le16(0)},
                      CorruptCase{"OddSectorSize", "32", 0x0B, le16(513)},
                      CorruptCase{"NoSectorsAtAll", "16", 0x13,
                                  le16(0)},  // and 0x20 holds 0 already
                      CorruptCase{"NoSectorsAtAll32", "32", 0x20, le32(0)},
                      CorruptCase{"ReservedBeyondVolume", "16", 0x0E, le16(0xFFFF)},
                      CorruptCase{"FatBeyondVolume", "16", 0x16, le16(0x4000)},
                      CorruptCase{"HugeFat32", "32", 0x24, le32(0xFFFFFFFF)},
                      CorruptCase{"RootBeyondVolume", "16", 0x11, le16(0xFFFF) + le16(64)},
                      CorruptCase{"VolumeOfOneSector", "32", 0x20, le32(1)},
                      CorruptCase{"RootClusterZero", "32", 0x2C, le32(0)},
                      CorruptCase{"RootClusterOne", "32", 0x2C, le32(1)},
                      CorruptCase{"RootClusterEndOfChain", "32", 0x2C, le32(0x0FFFFFFF)},
                      CorruptCase{"RootClusterBeyondVolume", "32", 0x2C, le32(0x00FFFFFF)}),
    [](const auto& info) { return std::string(info.param.name); });

// A root directory whose chain loops and holds no label: the walk ends.
TEST_F(FatLabelTest, LoopingRootChainEndsWithoutLabel) {
    const fs::path img = image("loop.img");
    make_fat_image(img, {"-F", "32", "-s", "1", "-n", "SECUPD"}, 40000);
    const std::uint64_t entry = label_entry(img, "SECUPD     ");
    // Fill the root cluster with plain file entries, no label, no end marker.
    std::string files;
    for (int i = 0; i < 16; ++i) files += std::string("FILE    TXT\x20", 12) + std::string(20, 'x');
    patch(img, entry, files);
    // FAT entry of cluster 2 (reserved sectors at 0x0E) points back to cluster 2.
    std::vector<char> boot = bytes_of(img);
    const unsigned reserved =
        static_cast<unsigned char>(boot[0x0E]) | static_cast<unsigned char>(boot[0x0F]) << 8;
    patch(img, reserved * 512 + 2 * 4, le32(2));
    EXPECT_EQ(label_of(img), "");
}

TEST_F(FatLabelTest, TruncatedDeviceGivesNoLabel) {
    const fs::path img = image("short.img");
    make_fat_image(img, {"-F", "32", "-s", "1", "-n", "SECUPD"}, 40000);
    for (std::uintmax_t size : {0u, 100u, 512u, 4096u}) {
        fs::resize_file(img, size);
        EXPECT_EQ(label_of(img), "") << size;
    }
}

TEST_F(FatLabelTest, NotFatGivesNoLabel) {
    const fs::path img = image("zero.img");
    write_file(img, std::string(1 << 16, '\0'));
    EXPECT_EQ(label_of(img), "");
    EXPECT_EQ(label_of("/dev/null"), "");
}

// The start of the device is cached and refilled from offset 0; reads beyond
// it go through one window of at most 4096 bytes.
TEST_F(FatLabelTest, DeviceReadsUseTheStartCacheAndTheWindow) {
    const fs::path file = image("device.bin");
    std::string content(0x30000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    write_file(file, content);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DeviceReader reader(fd);

    auto first = ReadDeviceBytes(reader, 100, 16);
    ASSERT_NE(first.data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data), first.size),
              content.substr(100, 16));
    // Changed on the device: a read within what the cache holds still sees the old bytes.
    patch(file, 100, "CHANGED");
    auto cached = ReadDeviceBytes(reader, 104, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cached.data), cached.size),
              content.substr(104, 4));
    // A read that reaches further refills from the start.
    auto refilled = ReadDeviceBytes(reader, 100, 1000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(refilled.data), 7), "CHANGED");

    auto window = ReadDeviceBytes(reader, 0x20000, 10000);
    ASSERT_NE(window.data, nullptr);
    EXPECT_EQ(window.size, 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(window.data), window.size),
              content.substr(0x20000, 4096));
    EXPECT_EQ(ReadDeviceBytes(reader, 0x2F000, 0x2000).size, 4096u);
    EXPECT_EQ(ReadDeviceBytes(reader, 0x2FF00, 0x200).data, nullptr);  // past the end
    EXPECT_EQ(ReadDeviceBytes(reader, 0x10F00, 0x200).size, 0x200u);   // straddles the cache end
    EXPECT_EQ(ReadDeviceBytes(reader, ~0ull - 10, 100).data, nullptr);
    ::close(fd);
}

}  // namespace
}  // namespace quon::pmdata_test
