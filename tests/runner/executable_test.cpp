// The package runs on other distributions: at run time the executable may need
// only the C library, zlib, libxml2 and cJSON.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

TEST(RunnerExecutable, NeedsOnlyLibcZlibLibxml2AndCjson) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds link their runtimes dynamically";
#endif
    const std::string exe = std::string(QUON_BINARY_DIR) + "/src/runner/SelfExtractable";
    const std::string dynamic = command_output("readelf -d '" + exe + "' 2>&1");
    ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;

    const std::set<std::string> allowed = {
        "libc.so.6",  "libm.so.6",    "libpthread.so.0",
        "libdl.so.2", "librt.so.1",   "ld-linux-x86-64.so.2",
        "libz.so.1",  "libxml2.so.2", "libcjson.so.1",
    };
    const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::set<std::string> found;
    for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), needed), end; it != end; ++it) {
        found.insert((*it)[1]);
    }
    for (const auto& lib : found) EXPECT_TRUE(allowed.count(lib)) << "needs " << lib;
    EXPECT_TRUE(found.count("libc.so.6"));
}

// The ELF file at the start of `bytes` (a runner, or a package that begins
// with one): the names of its sections and where the file ends (its last
// section or its section table, whichever comes last). Empty names and an
// end of 0 when it is no 64-bit ELF file whose tables lie within `bytes`.
struct ElfLayout {
    std::vector<std::string> sections;
    std::uint64_t end = 0;
};

ElfLayout elf_layout(const std::string& bytes) {
    ElfLayout layout;
    Elf64_Ehdr header{};
    if (bytes.size() < sizeof header) return layout;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return layout;
    const std::uint64_t table_end =
        header.e_shoff + std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
    if (header.e_shoff > bytes.size() || table_end > bytes.size()) return layout;
    std::vector<Elf64_Shdr> headers(header.e_shnum);
    std::memcpy(headers.data(), bytes.data() + header.e_shoff, headers.size() * sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = headers[header.e_shstrndx];
    if (names.sh_offset + names.sh_size > bytes.size()) return layout;
    std::uint64_t end = table_end;
    for (const Elf64_Shdr& section : headers) {
        if (section.sh_name >= names.sh_size) return {};
        layout.sections.emplace_back(bytes.c_str() + names.sh_offset + section.sh_name);
        if (section.sh_type != SHT_NOBITS)
            end = std::max<std::uint64_t>(end, section.sh_offset + section.sh_size);
    }
    layout.end = end;
    return layout;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What packages carry: the sample package, assembled as scripts/demo does,
// carries the runner stripped (no symbol table, no debug sections), and so a
// few megabytes whatever the build type made of it: with -O3 or -Os as with
// -O2, where the runner built with its debug information is tens. Its archive
// is the sample's few kilobytes, and its runner needs what the built one needs.
TEST(RunnerExecutable, SamplePackageCarriesASmallRunner) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds link their runtimes dynamically";
#endif
    const std::string exe = std::string(QUON_BINARY_DIR) + "/src/runner/SelfExtractable";
    const std::string dir =
        std::string(QUON_BINARY_DIR) + "/tests/runner/package-size-" + std::to_string(::getpid());
    const std::string package = dir + "/QUON_SAMPLE_FW_1.0.0_A00.BIN";
    const std::string made =
        command_output("mkdir -p '" + dir + "' && '" + QUON_SOURCE_DIR + "/tools/make-package' '" +
                       QUON_SOURCE_DIR + "/examples/sample-package' '" + package + "' --runner '" +
                       exe + "' 2>&1 && echo made");
    ASSERT_NE(made.find("made"), std::string::npos) << made;
    const std::string bytes = file_bytes(package);
    const ElfLayout runner = elf_layout(bytes);
    ASSERT_GT(runner.end, 0u) << "the package does not begin with a runner";
    for (const std::string& section : runner.sections) {
        EXPECT_FALSE(section.starts_with(".debug") || section.starts_with(".zdebug"))
            << "the runner carries " << section;
        EXPECT_NE(section, ".symtab") << "the runner carries its symbol table";
    }
    EXPECT_TRUE(std::find(runner.sections.begin(), runner.sections.end(), ".text") !=
                runner.sections.end());
    // Stripped, the runner of any build type is 4 to 5 MB; 8 MB leaves room
    // for a later compiler's optimiser, far below what debug information adds.
    EXPECT_LT(runner.end, std::uint64_t{8} << 20);
    EXPECT_LT(bytes.size() - runner.end, std::uint64_t{1} << 20) << "the archive";

    auto needed = [](const std::string& file) {
        const std::string dynamic = command_output("readelf -d '" + file + "' 2>&1");
        const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
        std::set<std::string> found;
        for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), entry), end; it != end; ++it)
            found.insert((*it)[1]);
        return found;
    };
    const std::set<std::string> carried = needed(package);
    EXPECT_TRUE(carried.count("libc.so.6"));
    EXPECT_EQ(carried, needed(exe));
    command_output("rm -rf '" + dir + "'");
}

// The loader resolves everything (libxml2 brings its own dependencies).
TEST(RunnerExecutable, LoaderFindsEverything) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds link their runtimes dynamically";
#endif
    const std::string exe = std::string(QUON_BINARY_DIR) + "/src/runner/SelfExtractable";
    const std::string ldd = command_output("ldd '" + exe + "' 2>&1");
    EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;
    EXPECT_NE(ldd.find("libc.so.6"), std::string::npos) << ldd;
}

}  // namespace
