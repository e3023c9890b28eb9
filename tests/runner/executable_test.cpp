// The package runs on other distributions: at run time the executable may need
// only the C library, zlib, libxml2 and cJSON.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <regex>
#include <set>
#include <string>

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

// What packages carry: the sample package, assembled as scripts/demo does, stays
// small (the runner goes in stripped) and its runner needs what the built one needs.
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
    struct stat st {};
    ASSERT_EQ(::stat(package.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 5 * 1000 * 1000);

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
