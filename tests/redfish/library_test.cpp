// The library's state and factories against the simulated controller: start
// and stop, the factories' checks in their order, the token offer, the host
// address check and the generation query.
#include <sys/utsname.h>

#include <cstring>

#include "base/testing_hooks.h"
#include "redfish/WYRImplRedfishOAuthMethod.h"
#include "redfish/testing_hooks.h"
#include "redfish_test_support.h"

namespace quon::redfish_test {
namespace {

using API_WYR_REDFISH::CreateRedfishBasicAuthIF;
using API_WYR_REDFISH::CreateRedfishOAuthAuthIF;
using API_WYR_REDFISH::CreateUsbnicInterface;

class LibraryTest : public RedfishHost {
  protected:
    // The uname hook and the ESXi flag are reset before the base teardown so that neither carries
    // into the next test.
    void TearDown() override {
        quon::base::testing::set_uname_for_testing({});
        quon::redfish::testing::reset_esxi_flag_for_testing();
        RedfishHost::TearDown();
    }

    void SetOAuth(bool supported) {
        // The simulator's state is read as a copy, changed and written back whole, so its other
        // fields keep their values.
        auto state = sim.state();
        state.oauth_supported = supported;
        sim.set_state(state);
    }

    // The token-length request 30 D6 01 06.
    int TokenLengthRequests() {
        // rfind with position 0 is a prefix test on the hex dump; the trailing 02 byte narrows the
        // match beyond the four bytes named above.
        int count = 0;
        for (const auto& r : sim.requests())
            if (r.hex().rfind("30 d6 01 06 02", 0) == 0) ++count;
        return count;
    }
};

TEST_F(LibraryTest, FactoriesRefuseBeforeInitializeAndLeaveTheOutPointer) {
    // The sentinel is never dereferenced; it is only compared afterwards to show that a refused
    // factory does not write the out pointer.
    auto* const sentinel = reinterpret_cast<IWYRUsbnicInterface*>(0x1);
    IWYRUsbnicInterface* usbnic = sentinel;
    EXPECT_EQ(CreateUsbnicInterface(&usbnic), 0xE00A);
    EXPECT_EQ(usbnic, sentinel);
    IWYRRedfishOAuthMethod* oauth = nullptr;
    EXPECT_EQ(CreateRedfishOAuthAuthIF(&oauth), 0xE00A);
    IWYRRedfishBasicAuthMethod* basic = nullptr;
    EXPECT_EQ(CreateRedfishBasicAuthIF("u", "p", &basic), 0xE00A);
    EXPECT_EQ(oauth, nullptr);
    EXPECT_EQ(basic, nullptr);
    // Before Initialize no factory sends anything to the simulated controller.
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(LibraryTest, ANullOutPointerCreatesNoIpmiHelper) {
    ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    TraceMark mark;
    // The trace prints codes in decimal: 0xE00B is 57344 + 11 = 57355, the number searched for
    // below.
    EXPECT_EQ(CreateUsbnicInterface(nullptr), 0xE00B);
    EXPECT_EQ(CreateRedfishOAuthAuthIF(nullptr), 0xE00B);
    EXPECT_EQ(CreateRedfishBasicAuthIF("u", "p", nullptr), 0xE00B);
    // With every out pointer null, no IPMI helper is left behind.
    EXPECT_EQ(WYRUsbnicIPMIHelper::Current(), nullptr);
    EXPECT_TRUE(sim.requests().empty());
    const std::string text = mark.text();
    EXPECT_NE(text.find("CreateUsbnicInterface Ret Code = 57355"), std::string::npos);
    EXPECT_NE(text.find("CreateRedfishOAuthAuthIF Ret Code = 57355"), std::string::npos);
    EXPECT_NE(text.find("CreateRedfishBasicAuthIF Ret Code = 57355"), std::string::npos);
}

TEST_F(LibraryTest, FactoriesHandOutObjectsOverTheHelper) {
    ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    IWYRUsbnicInterface* usbnic = nullptr;
    EXPECT_EQ(CreateUsbnicInterface(&usbnic), 0);
    ASSERT_NE(usbnic, nullptr);
    // Starting from 9 shows that GetStatus really wrote the value it reports.
    std::uint8_t enabled = 9;
    EXPECT_EQ(usbnic->GetStatus(&enabled), 0);
    EXPECT_EQ(enabled, 0);
    IWYRRedfishOAuthMethod* oauth = nullptr;
    EXPECT_EQ(CreateRedfishOAuthAuthIF(&oauth), 0);
    ASSERT_NE(oauth, nullptr);
    // Creating the OAuth object costs exactly one token-length request.
    EXPECT_EQ(TokenLengthRequests(), 1);
    // Each call reads a new token over IPMI; nothing is kept.
    const std::string first = oauth->GetToken();
    const std::string second = oauth->GetToken();
    EXPECT_EQ(first.size(), 130u);
    EXPECT_NE(first, second);
    // The simulator counts both reads, so neither GetToken answered from a cache.
    EXPECT_EQ(sim.state().token_handouts, 2);
    IWYRRedfishBasicAuthMethod* basic = nullptr;
    // An empty password is accepted and returned unchanged.
    EXPECT_EQ(CreateRedfishBasicAuthIF("operator", "", &basic), 0);
    ASSERT_NE(basic, nullptr);
    EXPECT_EQ(basic->GetUserName(), "operator");
    EXPECT_EQ(basic->GetPassword(), "");
    delete basic;
    delete oauth;
    delete usbnic;
}

TEST_F(LibraryTest, TokenObjectsKeepTheirHelperAfterFinalize) {
    ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    IWYRRedfishOAuthMethod* oauth = nullptr;
    ASSERT_EQ(CreateRedfishOAuthAuthIF(&oauth), 0);
    EXPECT_EQ(API_WYR_REDFISH::Finalize(), 0);
    // Finalize clears the current helper, yet the next line still reads a full 130-character token
    // through the OAuth object created before it.
    EXPECT_EQ(WYRUsbnicIPMIHelper::Current(), nullptr);
    EXPECT_EQ(oauth->GetToken().size(), 130u);
    delete oauth;
}

TEST_F(LibraryTest, AControllerWithoutTokensGetsNoOAuthObject) {
    SetOAuth(false);
    ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    IWYRRedfishOAuthMethod* oauth = nullptr;
    TraceMark mark;
    // 0xE010 is 57344 + 16 = 57360 in the trace.
    EXPECT_EQ(CreateRedfishOAuthAuthIF(&oauth), 0xE010);
    EXPECT_EQ(oauth, nullptr);
    EXPECT_NE(mark.text().find("CreateRedfishOAuthAuthIF Ret Code = 57360"), std::string::npos);
}

TEST_F(LibraryTest, OnEsxiTheTokenOfferIsNotAsked) {
    SetOAuth(false);
    ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    // The hook zeroes the whole struct and sets only sysname, so every other uname field reads as
    // empty.
    quon::base::testing::set_uname_for_testing([](struct utsname& name) {
        std::memset(&name, 0, sizeof name);
        std::strcpy(name.sysname, "VMkernel");
        return 0;
    });
    // The flag is reset after the hook is installed, so the next check reads the hooked uname
    // rather than a value decided earlier.
    quon::redfish::testing::reset_esxi_flag_for_testing();
    IWYRRedfishOAuthMethod* oauth = nullptr;
    // Although the controller offers no tokens, creation succeeds here and no token-length request
    // is sent.
    EXPECT_EQ(CreateRedfishOAuthAuthIF(&oauth), 0);
    EXPECT_NE(oauth, nullptr);
    EXPECT_EQ(TokenLengthRequests(), 0);
    delete oauth;
}

TEST_F(LibraryTest, FinalizeWithoutInitializeDropsTheHelper) {
    // Instance creates a helper without Initialize; Finalize must still drop it, and the library
    // must then start and stop again.
    ASSERT_NE(WYRUsbnicIPMIHelper::Instance(), nullptr);
    EXPECT_EQ(API_WYR_REDFISH::Finalize(), 0);
    EXPECT_EQ(WYRUsbnicIPMIHelper::Current(), nullptr);
    // Start, stop, start again.
    EXPECT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    EXPECT_EQ(API_WYR_REDFISH::Finalize(), 0);
    EXPECT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
}

TEST_F(LibraryTest, HostSystemGenerationComesFromTheController) {
    TraceMark mark;
    // The simulated controller answers generation 6, and the same value shows in the trace.
    EXPECT_EQ(API_WYR_REDFISH::GetHostSystemGeneration(), 6);
    EXPECT_NE(mark.text().find("Get Host SystemGeneration Ret Code = 6"), std::string::npos);
}

TEST(ValidateHostAddress, AcceptsAddressLiteralsWithAnAuthObjectOnly) {
    int object = 0;
    struct Case {
        std::string host;
        bool withObject;
        bool valid;
        std::int32_t family;
    };
    // Each case lists the host, whether an auth object is set, the expected verdict and the
    // address family expected to be stored.
    const std::vector<Case> cases = {
        {"169.254.0.17", true, true, AF_INET},
        {"fe80::1", true, true, AF_INET6},
        {"127.0.0.1", false, false, AF_INET},  // family stored, still refused
        {"[fe80::1]", true, false, 0},
        {"localhost", true, false, 0},  // no name is looked up
        {"", true, false, 0},
    };
    for (const Case& c : cases) {
        RedfishConnectionInfo connection;
        connection.socket.host = c.host;
        connection.auth.authObject = c.withObject ? &object : nullptr;
        // The host is streamed into each failure message to name the case that broke.
        EXPECT_EQ(API_WYR_REDFISH::ValidateHostAddress(connection), c.valid) << c.host;
        // A loopback literal without an auth object is refused yet still has AF_INET stored;
        // bracketed, named and empty hosts leave the family at 0.
        EXPECT_EQ(connection.socket.family, c.family) << c.host;
    }
}

}  // namespace
}  // namespace quon::redfish_test
