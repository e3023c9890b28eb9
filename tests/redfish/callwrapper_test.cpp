// The call wrapper: one whole Redfish call (library start, USB-NIC on, token,
// readiness, request, USB-NIC off, library stop) against the simulated
// controller and redfish-sim on loopback.
#include "callwrapper_test_support.h"
#include "platform/testing_hooks.h"
#include "redfish/WYRRedfishCRUDOperation.h"

namespace quon::redfish_test {
namespace {

constexpr char kResource[] = "/redfish/v1/Managers/Olvex.Embedded.1";
constexpr char kResourceBody[] = R"({"FirmwareVersion": "7.10.30"})";

class CallWrapperTest : public CallHost {};

class CallWrapperFamilyTest : public CallWrapperTest,
                              public ::testing::WithParamInterface<std::string> {};

// Runs once per loopback family. It checks that the request really came from that address, that
// the trace shows the address (IPv6 in brackets), and that the USB-NIC ends switched off.
TEST_P(CallWrapperFamilyTest, AGetReachesTheControllersAddress) {
    start_controller(GetParam(), {{kResource, kResourceBody}});
    TraceMark mark;
    std::string body = "untouched";
    {
        WYRRedfishCRUDOperation wrapper;
        // 1 is the kind the simulated controller reports unless a test calls set_kind.
        EXPECT_EQ(wrapper.GetBMCType(), 1u);
        EXPECT_EQ(wrapper.ExecuteRedfishCall(kRedfishOperationGet, kResource, body, "", ""), 200);
        EXPECT_EQ(wrapper.GetStatusCode(), 200);
        EXPECT_NE(wrapper.GetResponseHeader().find("HTTP/1.1 200"), std::string::npos);
    }
    EXPECT_EQ(body, kResourceBody);
    const auto gets = requests_to(kResource);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_NE(gets[0].remote_addr.find(GetParam()), std::string::npos) << gets[0].remote_addr;
    const std::string trace = mark.text();
    const std::string shown = GetParam() == "::1" ? "[::1]" : "127.0.0.1";
    EXPECT_NE(trace.find("USBNicInterfaceEnable :: " + shown), std::string::npos) << trace;
    EXPECT_NE(trace.find("RedfishLib Initiaze  error code 0"), std::string::npos);
    // The call's trace is framed by two separator lines.
    const std::string separator(91, '-');
    // The separator is 91 dashes; the second search starts 91 characters past the first match, so
    // the same line cannot be found twice.
    const auto first = trace.find(separator);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(trace.find(separator, first + 91), std::string::npos);
    EXPECT_FALSE(sim.state().usbnic_on);
}

INSTANTIATE_TEST_SUITE_P(Loopback, CallWrapperFamilyTest, ::testing::Values("127.0.0.1", "::1"),
                         family_name);

TEST_F(CallWrapperTest, APostCarriesItsBodyAndHandsBackTheAnswer) {
    const std::string target = "/redfish/v1/Systems/System.Embedded.1/Actions/Reset";
    // This drops the last '}' of the readiness script and appends a second entry before closing it
    // again, so redfish-sim answers both the readiness POST and this reset POST with 202.
    start_controller("127.0.0.1", {},
                     ready_script().substr(0, ready_script().size() - 1) + R"(, "POST )" + target +
                         R"(": [{"status": 202, "body": {"Accepted": true}}]})");
    WYRRedfishCRUDOperation wrapper;
    std::string body;
    EXPECT_EQ(wrapper.ExecuteRedfishCall(kRedfishOperationPost, target, body,
                                         R"({"ResetType": "On"})", ""),
              202);
    EXPECT_NE(body.find("Accepted"), std::string::npos);
    const auto posts = requests_to(target);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body.value_or(""), R"({"ResetType": "On"})");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
}

// Operation code 5 matches no known operation. No request reaches the resource and the call
// returns 0, yet the K17 switch requests show exactly one switch-on and one switch-off.
TEST_F(CallWrapperTest, AnUnknownOperationStillSwitchesTheUsbnicOnAndOff) {
    start_controller("127.0.0.1", {{kResource, kResourceBody}});
    TraceMark mark;
    WYRRedfishCRUDOperation wrapper;
    std::string body = "untouched";
    EXPECT_EQ(wrapper.ExecuteRedfishCall(5, kResource, body, "", ""), 0);
    EXPECT_EQ(body, "untouched");
    EXPECT_TRUE(requests_to(kResource).empty());
    EXPECT_EQ(k17_switches(1), 1);
    EXPECT_EQ(k17_switches(0), 1);
    EXPECT_NE(mark.text().find("ExecuteRedfishCall() CreateRedfishInterfaceObj Failed"),
              std::string::npos);
}

// With oauth_supported false and tokens false, the wrapper must still send the GET, just with no
// Authorization header.
TEST_F(CallWrapperTest, AControllerWithoutTokensGetsTheRequestWithoutAuthorization) {
    auto state = sim.state();
    state.oauth_supported = false;
    sim.set_state(state);
    start_controller("127.0.0.1", {{kResource, kResourceBody}}, ready_script(), false);
    WYRRedfishCRUDOperation wrapper;
    std::string body;
    EXPECT_EQ(wrapper.ExecuteRedfishCall(kRedfishOperationGet, kResource, body, "", ""), 200);
    const auto gets = requests_to(kResource);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_FALSE(gets[0].has_header("Authorization"));
}

// Kind 2 makes the readiness check a GET of /redfish/v1/Managers/bmc instead of the ZM service
// POST, so the ZM path must see no request.
TEST_F(CallWrapperTest, AnOpenBmcControllerIsAskedWhetherItIsReady) {
    set_kind(2);
    start_controller("127.0.0.1",
                     {{kResource, kResourceBody},
                      {"/redfish/v1/Managers/bmc", R"({"Oem": {"Quon": {"BMCReady": true}}})"}});
    WYRRedfishCRUDOperation wrapper;
    EXPECT_EQ(wrapper.GetBMCType(), 2u);
    std::string body;
    EXPECT_EQ(wrapper.ExecuteRedfishCall(kRedfishOperationGet, kResource, body, "", ""), 200);
    EXPECT_EQ(requests_to("/redfish/v1/Managers/bmc").size(), 1u);
    EXPECT_TRUE(requests_to(kZMServicePath).empty());
}

TEST_F(CallWrapperTest, AReadinessWaitThatGivesUpWithAnyCodeMeansNotReady) {
    // The OpenBMC-based controller's wait ends with the last query's code,
    // here 0xE006 for an answer that is not JSON, not 0xE000.
    set_kind(2);
    // The readiness resource answers with HTML, so every query fails to parse as JSON and the wait
    // never sees a ready answer.
    start_controller("127.0.0.1", {{kResource, kResourceBody},
                                   {"/redfish/v1/Managers/bmc", "<html>starting</html>"}});
    // A controller that answers at once, however fast this build's requests.
    quon::testing::hold_real_time_for_testing();
    TraceMark mark;
    WYRRedfishCRUDOperation wrapper;
    std::string body = "untouched";
    // A wait that ends on any code other than 0xE000 gives -1 with the body left alone and no
    // request to the resource.
    EXPECT_EQ(wrapper.ExecuteRedfishCall(kRedfishOperationGet, kResource, body, "", ""), -1);
    EXPECT_EQ(body, "untouched");
    EXPECT_TRUE(requests_to(kResource).empty());
    // Between the wait's 25 queries.
    EXPECT_EQ(count_sleeps(30000), 24);
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_NE(mark.text().find("device not ready"), std::string::npos);
}

TEST_F(CallWrapperTest, AUsbnicThatCannotBeEnabledSendsNothing) {
    start_controller("127.0.0.1", {{kResource, kResourceBody}});
    // The host-side flow still switches the USB-NIC on over IPMI, then returns 0xE003 before
    // naming the loopback interface.
    fail_host_side = true;
    TraceMark mark;
    WYRRedfishCRUDOperation wrapper;
    std::string body;
    EXPECT_EQ(wrapper.ExecuteRedfishCall(kRedfishOperationGet, kResource, body, "", ""), 0);
    EXPECT_TRUE(redfish_sim->requests().empty());
    // 57347 is 0xE003, the code the host-side flow returned.
    EXPECT_NE(mark.text().find("USB NIC enable:return:57347"), std::string::npos);
    // The USB-NIC object itself switched off what it had switched on.
    EXPECT_FALSE(sim.state().usbnic_on);
    // The shared IPMI helper is gone once the call ends.
    EXPECT_EQ(WYRUsbnicIPMIHelper::Current(), nullptr);
}

TEST_F(CallWrapperTest, AMissingUsbnetModuleEndsTheCallWithTheUsbnicOff) {
    start_controller("127.0.0.1", {{kResource, kResourceBody}});
    TraceMark mark;
    // lsmod's output then omits the usbnet line, so the call stops before any Redfish request.
    lists_usbnet = false;
    WYRRedfishCRUDOperation wrapper;
    std::string body;
    EXPECT_EQ(wrapper.ExecuteRedfishCall(kRedfishOperationGet, kResource, body, "", ""), 0);
    EXPECT_TRUE(redfish_sim->requests().empty());
    // 57362 is 0xE012.
    EXPECT_NE(mark.text().find("USB NIC enable:return:57362"), std::string::npos);
    EXPECT_FALSE(sim.state().usbnic_on);
}

}  // namespace
}  // namespace quon::redfish_test
