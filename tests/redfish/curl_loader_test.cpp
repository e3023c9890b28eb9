// Loading libcurl at run time: the soname first, the ldconfig listing (from
// ldconfig started by its absolute path) only when that fails, and a library
// that lacks one of the nine functions.
#include <dlfcn.h>
#include <link.h>

#include "redfish/curl_library.h"
#include "redfish/testing_hooks.h"
#include "redfish_test_support.h"

namespace quon::redfish_test {
namespace {

constexpr char kNoSuchLibrary[] = "libquon-no-such-curl.so.9";

class CurlLoaderTest : public RedfishHost {
  protected:
    void TearDown() override {
        quon::redfish::testing::set_curl_library_name_for_testing(std::nullopt);
        RedfishHost::TearDown();
    }

    int run(const std::vector<std::string>& argv, std::string* output) override {
        if (fs::path(argv[0]).filename() == "ldconfig") {
            if (output != nullptr) *output = listing;
            return ldconfig_status;
        }
        return platform_test::SimulatedHost::run(argv, output);
    }

    std::string listing;
    int ldconfig_status = 0;
};

TEST_F(CurlLoaderTest, LoadsTheSonameWithoutAskingLdconfig) {
    EXPECT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    EXPECT_TRUE(commands.empty());
    // A second start while started changes nothing.
    EXPECT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0xE000);
    IWYRRedfishBasicAuthMethod* basic = nullptr;
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF("u", "p", &basic), 0);
    delete basic;
}

TEST_F(CurlLoaderTest, ALibraryWithoutCurlFormfreeFailsToLoad) {
    quon::redfish::testing::set_curl_library_name_for_testing(QUON_FAKE_CURL);
    TraceMark mark;
    EXPECT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0xE001);
    const std::string text = mark.text();
    EXPECT_NE(text.find(std::string("CURL_LIB_NAME = ") + QUON_FAKE_CURL), std::string::npos);
    EXPECT_NE(text.find("Unable to Get Address of function = curl_formfree"), std::string::npos)
        << text;
    // The library stays uninitialised: factories refuse.
    IWYRRedfishBasicAuthMethod* basic = nullptr;
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF("u", "p", &basic), 0xE00A);
    EXPECT_EQ(basic, nullptr);
}

TEST_F(CurlLoaderTest, FallsBackToTheAbsolutePathLdconfigLists) {
    quon::redfish::testing::set_curl_library_name_for_testing(kNoSuchLibrary);
    // Where the host's libcurl really is, as ldconfig would list it.
    std::string real;
    if (void* handle = ::dlopen("libcurl.so.4", RTLD_NOW)) {
        link_map* map = nullptr;
        if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) real = map->l_name;
    }
    ASSERT_FALSE(real.empty());
    listing =
        "4 libs found in cache `/etc/ld.so.cache'\n"
        "\tlibcurl.so.4 (libc6,x86-64) => " +
        real + "\n";
    TraceMark mark;
    EXPECT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].size(), 2u);
    EXPECT_TRUE(fs::path(commands[0][0]).is_absolute());
    EXPECT_EQ(fs::path(commands[0][0]).filename(), "ldconfig");
    EXPECT_EQ(commands[0][1], "-p");
    EXPECT_NE(mark.text().find("CURL_LIB_NAME = " + real), std::string::npos);
}

TEST_F(CurlLoaderTest, NothingLoadsWhenLdconfigFailsOrListsNoCurl) {
    quon::redfish::testing::set_curl_library_name_for_testing(kNoSuchLibrary);
    ldconfig_status = 256;
    TraceMark mark;
    EXPECT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0xE001);
    EXPECT_NE(mark.text().find("ldconfig -p :Failed(256)"), std::string::npos) << mark.text();
    ldconfig_status = 0;
    listing = "\tlibz.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libz.so.1\n";
    EXPECT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0xE001);
    EXPECT_NE(mark.text().find(std::string("Unable to load library = ") + kNoSuchLibrary),
              std::string::npos);
}

TEST(CurlPathFromLdconfigListing, TakesTheAbsolutePathOfTheSoname) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\tlibcurl.so.4 (libc6,x86-64) => /lib64/libcurl.so.4\n", "/lib64/libcurl.so.4"},
        {"\tlibcurl-gnutls.so.4 (libc6,x86-64) => /lib/libcurl-gnutls.so.4\n"
         "\tlibcurl.so (libc6,x86-64) => /lib/libcurl.so\n"
         "\tlibcurl.so.4 (libc6,x86-64) => /usr/lib/libcurl.so.4\n",
         "/usr/lib/libcurl.so.4"},
        {"\tlibcurl.so (libc6,x86-64) => /lib/libcurl.so\n", "/lib/libcurl.so"},
        {"\tlibcurl.so.4 (libc6,x86-64) => libcurl.so.4\n", ""},
        {"\tlibcurl.so.4 (libc6,x86-64) => $(reboot)\n", ""},
        {"", ""},
    };
    for (const auto& [listing, path] : cases)
        EXPECT_EQ(curl_library::CurlPathFromLdconfigListing(listing), path) << listing;
}

}  // namespace
}  // namespace quon::redfish_test
