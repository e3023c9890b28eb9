// tools/make-package: the archives it appends are read by real archivers (bsdtar, unzip,
// 7z), its offsets are the ones `zip -A` writes, and members use the chosen methods.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace quon::e2e {
namespace {

struct Member {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t local_offset = 0;
};

// Reads `bytes` bytes at `at` as a little-endian number, starting from the highest byte: 50 4B 03
// 04 gives 0x04034B50. It does no bounds check, so callers must make sure `at + bytes` is within
// `d`.
std::uint32_t le(const std::string& d, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
    return v;
}

// The central directory as the ZIP format defines it, independent of the tool's code.
// The directory lies right before the end record; `base` is what its stored offset must
// be increased by to get there (0 when offsets count from the file's start).
std::vector<Member> central_directory(const std::string& d, std::size_t* base = nullptr) {
    // The last end-record signature in the file is taken. A match with fewer than the record's
    // fixed 22 bytes after it counts as no archive and gives an empty list.
    std::size_t eocd = d.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos || eocd + 22 > d.size()) return {};
    // The directory's real position is the end record's position minus the directory size stored
    // at offset 12. Its stored offset at 16 is subtracted from that to give `base`: with a
    // 1000-byte runner in front and offsets counting from the archive's start, `base` is 1000.
    std::size_t at = eocd - le(d, eocd + 12, 4);
    if (base != nullptr) *base = at - le(d, eocd + 16, 4);
    std::vector<Member> members;
    // The entry count is read from offset 10 of the end record. A truncated entry or a missing
    // 0x02014B50 signature discards everything read so far, so callers see an empty list, never a
    // partial one.
    for (std::uint32_t i = 0, n = le(d, eocd + 10, 2); i < n; ++i) {
        if (at + 46 > d.size() || le(d, at, 4) != 0x02014B50) return {};
        Member m;
        // Within a central header, the method is at offset 10, the name length at 28 and the local
        // header's stored offset at 42. That offset is kept as written, without `base` added.
        m.method = static_cast<std::uint16_t>(le(d, at + 10, 2));
        m.local_offset = le(d, at + 42, 4);
        std::size_t name_len = le(d, at + 28, 2);
        m.name = d.substr(at + 46, name_len);
        members.push_back(m);
        // The next header starts after the 46 fixed bytes, the name, the extra field (length at
        // 30) and the comment (length at 32).
        at += 46 + name_len + le(d, at + 30, 2) + le(d, at + 32, 2);
    }
    return members;
}

// These are compared element by element with the directory and with the listings, so the tool must
// write members in exactly this order. Folder entries are the names ending in '/'.
const std::vector<std::string> kMembers = {
    "a.txt",
    "empty-folder/",
    "empty.dat",
    "l64/",
    "l64/inv.sh",
    "l64/seq.txt",
    "payload/",
    "payload/fw.bin",
    "payload/sub dir/",
    "payload/sub dir/name with space.txt",
};

// Splits on '\n' and keeps empty lines between two line feeds. A trailing line feed adds no empty
// last element, and empty text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class MakePackage : public ::testing::Test {
  protected:
    // Each test gets a fresh source tree: an executable script, an empty file, an empty folder, a
    // space in a folder and a file name, 20000 short lines that compress well, and 64 KiB of noise
    // that barely compresses.
    void SetUp() override {
        work_ = test_work_dir();
        src_ = work_ / "src";
        fs::create_directories(src_ / "l64");
        fs::create_directories(src_ / "payload" / "sub dir");
        fs::create_directories(src_ / "empty-folder");
        write_file(src_ / "a.txt", "hello\n");
        write_file(src_ / "empty.dat", "");
        write_file(src_ / "l64" / "inv.sh", "#!/bin/sh\necho inventory\n");
        fs::permissions(src_ / "l64" / "inv.sh", fs::perms(0755));
        std::string seq;
        for (int i = 0; i < 20000; ++i) seq += std::to_string(i) + "\n";
        write_file(src_ / "l64" / "seq.txt", seq);
        // The fixed seed makes the noise the same bytes on every run.
        std::mt19937 rng(7);
        std::string noise(65536, '\0');
        for (char& c : noise) c = static_cast<char>(rng());
        write_file(src_ / "payload" / "fw.bin", noise);
        write_file(src_ / "payload" / "sub dir" / "name with space.txt", "spaced\n");
        runner_ = fs::path(QUON_E2E_PROBE);
    }

    // The runner as binutils strips it of symbols and debug information: what a
    // package must start with.
    std::string stripped_runner() {
        const fs::path out = work_ / "runner.stripped";
        Result r = run_host({"strip", "--strip-all", "-o", out.string(), runner_.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_file(out).value_or("");
    }

    // The work folder is kept after a failure so its files can be inspected.
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(work_);
    }

    // Extracts with bsdtar and compares every file and its execute bit with the source.
    void expect_extracts_to_source(const fs::path& package) {
        // The output folder is named after the package, so several packages in one test do not
        // extract over each other.
        fs::path out = work_ / ("x-" + package.filename().string());
        fs::create_directories(out);
        Result r = run_host({"bsdtar", "-xf", package.string(), "-C", out.string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Only the source's entries are checked. Files that appear only in the extraction are not
        // noticed.
        for (const auto& entry : fs::recursive_directory_iterator(src_)) {
            fs::path rel = fs::relative(entry.path(), src_);
            fs::path copy = out / rel;
            ASSERT_TRUE(fs::exists(copy)) << rel;
            if (entry.is_directory()) continue;
            EXPECT_EQ(read_file(copy), read_file(entry.path())) << rel;
            auto exec = [](const fs::path& p) {
                return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
            };
            EXPECT_EQ(exec(copy), exec(entry.path())) << rel;
        }
    }

    fs::path work_, src_, runner_;
};

struct MethodCase {
    const char* name;
    std::uint16_t zip_method;
    friend std::ostream& operator<<(std::ostream& os, const MethodCase& c) { return os << c.name; }
};

class MakePackageMethod : public MakePackage, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(MakePackageMethod, ArchiveIsReadByRealToolsWithOffsetsFromFileStart) {
    fs::path package = work_ / "pkg.BIN";
    make_package(src_, package, {.method = GetParam().name, .runner = runner_});

    std::string bytes = *read_file(package);
    std::string runner = stripped_runner();
    ASSERT_FALSE(runner.empty());
    ASSERT_GT(bytes.size(), runner.size());
    EXPECT_EQ(bytes.compare(0, runner.size(), runner), 0) << "the runner is not the file's start";
    EXPECT_EQ(fs::status(package).permissions() & fs::perms(0777), fs::perms(0755));

    // `base` starts at 1 so that the check below fails if `central_directory` never sets it, and
    // not only when it sets a nonzero value.
    std::size_t base = 1;
    std::vector<Member> members = central_directory(bytes, &base);
    EXPECT_EQ(base, 0u);
    ASSERT_EQ(members.size(), kMembers.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].name, kMembers[i]);
        bool dir = members[i].name.back() == '/';
        EXPECT_EQ(members[i].method, dir ? 0 : GetParam().zip_method) << members[i].name;
        // Offsets count from the file's start: the local header is right there.
        ASSERT_LT(members[i].local_offset + 30u, bytes.size());
        EXPECT_EQ(le(bytes, members[i].local_offset, 4), 0x04034B50u) << members[i].name;
        EXPECT_EQ(bytes.substr(members[i].local_offset + 30, members[i].name.size()),
                  members[i].name);
    }

    Result list = run_host({"bsdtar", "-tf", package.string()});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(lines(list.out), kMembers);
    expect_extracts_to_source(package);

    // unzip knows no Zstandard members; it checks the others and the offsets.
    if (GetParam().zip_method != 93) {
        Result test = run_host({"unzip", "-tq", package.string()});
        EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
        EXPECT_EQ(test.out.find("extra bytes"), std::string::npos) << test.out;
        Result names = run_host({"unzip", "-Z1", package.string()});
        EXPECT_EQ(lines(names.out), kMembers);
    }

    // 7-Zip reads Zstandard members only in its newer releases.
    Result slt = run_host({"7z", "l", "-slt", package.string()});
    ASSERT_EQ(slt.exit_code, 0) << slt.out;
    // The test step is skipped only for Zstandard packages whose listing shows no "Method = zstd",
    // that is, where this 7z cannot decode them.
    if (GetParam().zip_method != 93 || slt.out.find("Method = zstd") != std::string::npos) {
        Result test = run_host({"7z", "t", package.string()});
        EXPECT_EQ(test.exit_code, 0) << test.out;
        EXPECT_NE(test.out.find("Everything is Ok"), std::string::npos) << test.out;
    }
}

// The same folder is packed twice, once with adjusted offsets and once without. Running `zip -A`
// on the unadjusted copy must yield a file byte-identical to the adjusted one.
TEST_P(MakePackageMethod, AdjustedOffsetsAreThoseOfZipMinusA) {
    fs::path adjusted = work_ / "adjusted.BIN";
    fs::path plain = work_ / "plain.BIN";
    make_package(src_, adjusted, {.method = GetParam().name, .runner = runner_});
    make_package(src_, plain, {.method = GetParam().name, .unadjusted = true, .runner = runner_});

    // Unadjusted, the archive is what `cat runner archive.zip` gives: readers notice.
    Result warn = run_host({"unzip", "-l", plain.string()});
    EXPECT_NE((warn.out + warn.err).find("extra bytes at beginning"), std::string::npos)
        << warn.out << warn.err;
    // In the unadjusted archive the first member's offset is 0 and `base` equals the stripped
    // runner's size. The offsets therefore count from the archive's own start.
    std::size_t base = 0;
    std::vector<Member> members = central_directory(*read_file(plain), &base);
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members.front().local_offset, 0u);
    EXPECT_EQ(base, stripped_runner().size());

    fs::path fixed = work_ / "zip-A.BIN";
    fs::copy_file(plain, fixed);
    Result zip = run_host({"zip", "-A", fixed.string()});
    ASSERT_EQ(zip.exit_code, 0) << zip.out << zip.err;
    EXPECT_TRUE(read_file(fixed) == read_file(adjusted)) << "zip -A adjusts differently";
}

INSTANTIATE_TEST_SUITE_P(Methods, MakePackageMethod,
                         ::testing::Values(MethodCase{"stored", 0}, MethodCase{"deflate", 8},
                                           MethodCase{"bzip2", 12}, MethodCase{"zstd", 93}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MakePackage, CarriesTheRunnerWithoutSymbolsOrDebugInformation) {
    auto sections = [](const fs::path& file) {
        Result r = run_host({"readelf", "-S", "-W", file.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    };
    // The built runner keeps its symbols for developers, and its debug
    // information where the build type gives it some (Debug, RelWithDebInfo;
    // not Release nor MinSizeRel).
    ASSERT_NE(sections(runner_).find(".symtab"), std::string::npos);

    fs::path package = work_ / "pkg.BIN";
    make_package(src_, package, {.runner = runner_});
    std::size_t base = 0;
    const std::string bytes = *read_file(package);
    // The first call only checks that the archive can be parsed at all. The second call supplies
    // the first member's local offset, which is where the runner ends.
    ASSERT_FALSE(central_directory(bytes, &base).empty());
    const std::vector<Member> members = central_directory(bytes);
    const fs::path head = work_ / "head.elf";
    // Everything before the first local header is the runner as the package carries it. It is
    // written out so readelf can list its sections.
    write_file(head, bytes.substr(0, members.front().local_offset));
    const std::string head_sections = sections(head);
    EXPECT_EQ(head_sections.find(".debug_"), std::string::npos) << head_sections;
    EXPECT_EQ(head_sections.find(".symtab"), std::string::npos) << head_sections;
    EXPECT_LT(fs::file_size(head), fs::file_size(runner_));
}

TEST_F(MakePackage, MethodRulesChooseMembersFirstMatchWinning) {
    fs::path package = work_ / "mixed.BIN";
    make_package(src_, package,
                 {.method = "stored",
                  .method_for = {"l64/*.txt=zstd", "*.txt=bzip2", "payload/*=deflate"},
                  .runner = runner_});
    // `at` throws for a name missing from this map, so any unexpected file member makes the test
    // fail.
    std::map<std::string, std::uint16_t> expected = {
        {"a.txt", 12},       {"empty.dat", 0},      {"l64/inv.sh", 0},
        {"l64/seq.txt", 93}, {"payload/fw.bin", 8}, {"payload/sub dir/name with space.txt", 12},
    };
    for (const Member& m : central_directory(*read_file(package))) {
        if (m.name.back() == '/') continue;
        EXPECT_EQ(m.method, expected.at(m.name)) << m.name;
    }
    expect_extracts_to_source(package);
}

TEST_F(MakePackage, WithoutFolderEntriesFilesStillExtractIntoTheirFolders) {
    fs::path package = work_ / "flat.BIN";
    // Without folder entries an empty folder cannot come back from extraction, and
    // `expect_extracts_to_source` would report it missing.
    fs::remove(src_ / "empty-folder");
    make_package(src_, package, {.dir_entries = false, .runner = runner_});
    for (const Member& m : central_directory(*read_file(package)))
        EXPECT_NE(m.name.back(), '/') << m.name;
    expect_extracts_to_source(package);
}

// A name that is not UTF-8 is stored by its bytes, not flagged as UTF-8, and
// extracts under the same bytes.
TEST_F(MakePackage, NamesThatAreNotUtf8AreStoredByTheirBytes) {
    // The bytes 0xFF and 0xFE never occur in UTF-8.
    const std::string bad = "bad\xff\xfename.bin";
    write_file(src_ / "payload" / bad, "bytes\n");
    fs::path package = work_ / "bytes.BIN";
    make_package(src_, package, {.runner = runner_});
    const std::string data = *read_file(package);
    bool found = false;
    for (const Member& m : central_directory(data)) found |= m.name == "payload/" + bad;
    EXPECT_TRUE(found);
    // The first occurrence of the name is in its local header, which comes before the central
    // directory. Stepping back 30 bytes reaches the header's start, and offset 6 holds the flags,
    // where bit 0x0800 marks a UTF-8 name.
    const std::size_t at = data.find("payload/" + bad);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(le(data, at - 30 + 6, 2) & 0x0800, 0u) << "flagged as UTF-8";
    expect_extracts_to_source(package);
}

struct Refusal {
    const char* name;
    std::vector<std::string> extra_args;
    const char* message;
    friend std::ostream& operator<<(std::ostream& os, const Refusal& c) { return os << c.name; }
};

class MakePackageRefusal : public MakePackage, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MakePackageRefusal, FailsWithoutWritingThePackage) {
    // Because src lies inside work, this link is also present in the cases that pack @WORK. Those
    // cases pass only if their own message still appears in stderr.
    fs::create_directory_symlink("../l64", src_ / "payload" / "link");
    std::vector<std::string> argv = {make_package_tool().string()};
    // Only the first occurrence of each placeholder in an argument is replaced.
    for (const auto& a : GetParam().extra_args) {
        std::string text = a;
        for (auto [key, value] : {std::pair<std::string, std::string>{"@SRC", src_.string()},
                                  {"@WORK", work_.string()},
                                  {"@RUNNER", runner_.string()}}) {
            if (auto at = text.find(key); at != std::string::npos)
                text.replace(at, key.size(), value);
        }
        argv.push_back(text);
    }
    Result r = run_host(argv);
    // On every refusal the tool must exit with 2 and leave neither the package nor its ".part"
    // file behind.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work_ / "out.BIN"));
    EXPECT_FALSE(fs::exists(work_ / "out.BIN.part"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakePackageRefusal,
    ::testing::Values(Refusal{"SymbolicLinkInFolder",
                              {"@SRC", "@WORK/out.BIN", "--runner", "@RUNNER"},
                              "symbolic links are not packed"},
                      Refusal{"MissingFolder",
                              {"@WORK/none", "@WORK/out.BIN", "--runner", "@RUNNER"},
                              "not a folder"},
                      Refusal{"MissingRunner",
                              {"@WORK", "@WORK/out.BIN", "--runner", "@WORK/none"},
                              "cannot read the runner"},
                      Refusal{"UnknownMethod",
                              {"@WORK", "@WORK/out.BIN", "--runner", "@RUNNER", "--method-for",
                               "*=lzma"},
                              "expected GLOB=METHOD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
