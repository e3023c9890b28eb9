// The host-update permission query: the attribute answer's reading, and whole
// queries through the call wrapper against the simulated controller and
// redfish-sim on loopback.
#include <sys/stat.h>

#include "callwrapper_test_support.h"
#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"
#include "quon/library_side.h"

namespace quon::redfish_test {
namespace {

// Wraps the given member text in an "Attributes" object beside an "@odata.id", so each case writes
// only the members; the text must be comma-separated JSON members without braces, and an empty
// string gives an empty object.
std::string Attributes(const std::string& members) {
    return R"({"@odata.id": "/x", "Attributes": {)" + members + "}}";
}

TEST(ParseRedfishPMAttributes, ClearsWhatABrandedModuleWithholds) {
    struct Case {
        const char* name;
        std::string body;
        std::int32_t mask;
    };
    const std::string all =
        R"("IDModule.1.AllowUpdate": "Enabled", "IDModule.1.AllowBIOSUpdate": "Enabled", )"
        R"("IDModule.1.AllowOLVEXUpdate": "Enabled")";
    // The masks trace how each member clears bits from 63: a withheld AllowUpdate clears 1 (62),
    // AllowBIOSUpdate clears 2 (61), AllowOLVEXUpdate clears 12 (51), and all three clear 15 (48).
    // Only the exact text "Enabled" keeps a bit, so "enabled", "ENABLED", null and a missing
    // member all clear. A BrandStatus of 0 or the string "1" leaves all 63, while 1, 2, true and a
    // lower-case member name count as branded. Without an Attributes object, or with a body that
    // is not JSON or is empty, nothing is cleared.
    const std::vector<Case> cases = {
        {"all enabled", Attributes(R"("IDModule.1.BrandStatus": 1, )" + all), 63},
        {"update withheld",
         Attributes(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Disabled", )"
                    R"("IDModule.1.AllowBIOSUpdate": "Enabled", )"
                    R"("IDModule.1.AllowOLVEXUpdate": "Enabled")"),
         62},
        {"controller withheld",
         Attributes(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Enabled", )"
                    R"("IDModule.1.AllowBIOSUpdate": "Enabled", )"
                    R"("IDModule.1.AllowOLVEXUpdate": "Disabled")"),
         51},
        {"not branded", Attributes(R"("IDModule.1.BrandStatus": 0, "IDModule.1.AllowUpdate": "x")"),
         63},
        {"BIOS missing",
         Attributes(R"("IDModule.1.BrandStatus": 2, "IDModule.1.AllowUpdate": "Enabled", )"
                    R"("IDModule.1.AllowOLVEXUpdate": "Enabled")"),
         61},
        {"case differs",
         Attributes(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "enabled", )"
                    R"("IDModule.1.AllowBIOSUpdate": "Enabled", )"
                    R"("IDModule.1.AllowOLVEXUpdate": "ENABLED")"),
         50},
        {"null member",
         Attributes(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": null, )"
                    R"("IDModule.1.AllowBIOSUpdate": "Enabled", )"
                    R"("IDModule.1.AllowOLVEXUpdate": "Enabled")"),
         62},
        {"brand status true", Attributes(R"("IDModule.1.BrandStatus": true)"), 48},
        {"brand status text", Attributes(R"("IDModule.1.BrandStatus": "1")"), 63},
        {"names without case", Attributes(R"("idmodule.1.brandstatus": 3)"), 48},
        {"no attributes", R"({"IDModule.1.BrandStatus": 1})", 63},
        {"not JSON", "<html>busy</html>", 63},
        {"empty", "", 63},
    };
    for (const Case& c : cases) {
        // The flags are process-wide and a parse only clears bits, so each case must start again
        // from the full mask or it would inherit the bits an earlier case cleared.
        quon::redfish::testing::reset_redfish_pm_flags_for_testing();
        ParseRedfishPMAttributes(c.body);
        EXPECT_EQ(CurrentRedfishPMFlags(), c.mask) << c.name;
    }
    // Leaves the full mask behind so later tests in the same process start from 63.
    quon::redfish::testing::reset_redfish_pm_flags_for_testing();
}

TEST(RedfishPMQuery, TheQueryTextIsTheControllersOwn) {
    // Pins the length of the whole query string, so a change to any selected attribute name or to
    // the path shows up here as well as in the comparison below.
    EXPECT_EQ(std::string(kRedfishPMQueryUri).size(), 231u);
    EXPECT_EQ(std::string(kRedfishPMQueryUri),
              std::string(kPMAttributesPath) +
                  "?$select=Attributes/IDModule.1.AllowUpdate,Attributes/"
                  "IDModule.1.BrandStatus,Attributes/IDModule.1.AllowBIOSUpdate,Attributes/"
                  "IDModule.1.AllowOLVEXUpdate");
}

class PMDetailsTest : public CallHost {
  protected:
    // Starts the simulated controller on loopback with one fixture, the attribute answer at
    // kPMAttributesPath. The default script makes the controller ready at once; cases pass their
    // own script to change that.
    void serve(const std::string& members, const std::string& script = ready_script()) {
        start_controller("127.0.0.1", {{kPMAttributesPath, Attributes(members)}}, script);
    }
};

TEST_F(PMDetailsTest, AReadyOlvexAnswersItsPermissions) {
    serve(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Enabled", )"
          R"("IDModule.1.AllowBIOSUpdate": "Disabled", "IDModule.1.AllowOLVEXUpdate": "Enabled")");
    EXPECT_EQ(GetRedfishPMDetails(), 61);

    // One readiness POST and one GET with the whole query, both with the
    // controller's current token.
    const auto requests = redfish_sim->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kZMServicePath);
    // The readiness POST carries an empty JSON object written as an open brace, a newline and a
    // close brace.
    EXPECT_EQ(requests[0].body.value_or(""), "{\n}");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path + "?" + requests[1].query, kRedfishPMQueryUri);
    // rfind with position 0 only matches at the start, so this checks that each Authorization
    // header begins with "bearer ".
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization").rfind("bearer ", 0), 0u);
    // The USB-NIC was switched on for the call and off again afterwards.
    EXPECT_EQ(k17_switches(1), 1);
    EXPECT_EQ(k17_switches(0), 1);
    EXPECT_FALSE(sim.state().usbnic_on);
    // The controller is ready at once, so no 30 s readiness pause is taken.
    EXPECT_EQ(count_sleeps(30000), 0);
    // The library is stopped: the helper is gone.
    EXPECT_EQ(WYRUsbnicIPMIHelper::Current(), nullptr);
}

TEST_F(PMDetailsTest, AClearedPermissionStaysClearedForTheProcess) {
    serve(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Disabled", )"
          R"("IDModule.1.AllowBIOSUpdate": "Enabled", "IDModule.1.AllowOLVEXUpdate": "Enabled")");
    // AllowUpdate withheld clears bit 1, giving 62.
    EXPECT_EQ(GetRedfishPMDetails(), 62);
    redfish_sim->set_fixture(
        kPMAttributesPath,
        Attributes(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Enabled", )"
                   R"("IDModule.1.AllowBIOSUpdate": "Enabled", )"
                   R"("IDModule.1.AllowOLVEXUpdate": "Disabled")"));
    // The new answer withholds only AllowOLVEXUpdate (51), but the bit cleared by the first query
    // stays cleared: 62 with 51 both applied gives 50.
    EXPECT_EQ(GetRedfishPMDetails(), 50);
}

TEST_F(PMDetailsTest, AnOpenBmcControllerIsNotAsked) {
    serve(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Disabled")");
    set_kind(2);
    TraceMark mark;
    // Kind 2 gets 15 without any request or flow run, so the attribute answer it would have served
    // never counts.
    EXPECT_EQ(GetRedfishPMDetails(), 15);
    EXPECT_TRUE(redfish_sim->requests().empty());
    EXPECT_EQ(flow_runs, 0);
    EXPECT_NE(mark.text().find("Permission query skipped"), std::string::npos);
}

// A query without an answer says in its trace which way it failed.
TEST_F(PMDetailsTest, AQueryWithoutAnAnswerSaysWhy) {
    struct Case {
        const char* name;
        std::string script;
        const char* line;
        std::size_t attribute_requests;
    };
    const std::string ready = ready_script();
    // The transfer-failed script drops the ready script's closing brace and appends a GET entry
    // for the attribute path whose answer is dropped. This relies on ready_script() ending in "}".
    const Case cases[] = {
        {"never ready", ready_script("ready"),
         "Permission query got no answer: the controller was not ready; every permission stays "
         "granted",
         0},
        {"transfer failed",
         ready.substr(0, ready.size() - 1) + R"(, "GET )" + kPMAttributesPath +
             R"(": [{"drop": true}]})",
         "Permission query got no answer: the transfer failed; every permission stays granted", 1},
    };
    for (const Case& c : cases) {
        quon::redfish::testing::reset_redfish_pm_flags_for_testing();
        serve(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Disabled")", c.script);
        TraceMark mark;
        // Both ways of getting no answer give 31, unlike the 63 of an HTTP error or of a USB-NIC
        // that cannot be set up.
        EXPECT_EQ(GetRedfishPMDetails(), 31) << c.name;
        // At least one attribute request for the dropped transfer, since more than one may be
        // sent; the never-ready case must send none at all.
        EXPECT_GE(requests_to(kPMAttributesPath).size(), c.attribute_requests) << c.name;
        if (c.attribute_requests == 0) {
            EXPECT_TRUE(requests_to(kPMAttributesPath).empty()) << c.name;
        }
        const std::string trace = mark.text();
        EXPECT_NE(trace.find(c.line), std::string::npos) << c.name << "\n" << trace;
        // The trace must not also name the other way of failing.
        EXPECT_EQ(trace.find(c.attribute_requests == 0 ? "the transfer failed"
                                                       : "the controller was not ready"),
                  std::string::npos)
            << c.name;
        EXPECT_FALSE(sim.state().usbnic_on) << c.name;
    }
}

TEST_F(PMDetailsTest, AStoppingRunDoesNotAsk) {
    serve(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Disabled")");
    // With the stop requested before the call, neither simulator sees any request.
    quon::platform::request_stop();
    TraceMark mark;
    // Nothing withheld, no answer had: the run ends before any installer starts.
    EXPECT_EQ(GetRedfishPMDetails(), 31);
    EXPECT_TRUE(redfish_sim->requests().empty());
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_NE(mark.text().find("Permission query not started: the run is stopping"),
              std::string::npos);
}

TEST_F(PMDetailsTest, AUsbnicLeftOnByAnEndedRunIsSwitchedOffAfterTheQuery) {
    serve(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Enabled", )"
          R"("IDModule.1.AllowBIOSUpdate": "Enabled", "IDModule.1.AllowOLVEXUpdate": "Enabled")");
    auto state = sim.state();
    state.usbnic_on = true;
    sim.set_state(state);
    // A record left by a process that has ended marks the already-on USB-NIC as left behind by
    // that run.
    write_text(usbnic_record(), ended_process_record());
    EXPECT_EQ(GetRedfishPMDetails(), 63);
    // Already on, so it is not switched on again; it is switched off once afterwards and its
    // record is removed.
    EXPECT_EQ(k17_switches(1), 0);
    EXPECT_EQ(k17_switches(0), 1);
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_FALSE(fs::exists(usbnic_record()));
}

TEST_F(PMDetailsTest, AControllerThatNeverGetsReadyGivesThirtyOne) {
    serve(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Disabled")",
          ready_script("ready"));
    // A controller that answers at once, however fast this build's requests.
    quon::testing::hold_real_time_for_testing();
    TraceMark mark;
    EXPECT_EQ(GetRedfishPMDetails(), 31);
    // 25 readiness queries, 30 s apart, and no attribute query.
    EXPECT_EQ(requests_to(kZMServicePath).size(), 25u);
    EXPECT_TRUE(requests_to(kPMAttributesPath).empty());
    EXPECT_EQ(count_sleeps(30000), 24);
    EXPECT_EQ(k17_switches(0), 1);
    const std::string trace = mark.text();
    EXPECT_NE(
        trace.find("waitTillOlvex is not ready. Waiting for 720 havingwith max wait time 720"),
        std::string::npos);
    EXPECT_NE(trace.find("InitializeRedfishInterface failed, device not ready"), std::string::npos);
    EXPECT_NE(trace.find("Permission query got no answer"), std::string::npos);
}

TEST_F(PMDetailsTest, AnHttpErrorLeavesEveryPermission) {
    serve(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Disabled")",
          ready_script().substr(0, ready_script().size() - 1) + R"(, "GET )" + kPMAttributesPath +
              R"(": [{"status": 401}]})");
    TraceMark mark;
    // A 401 answer is parsed as nothing withheld, so every bit stays set.
    EXPECT_EQ(GetRedfishPMDetails(), 63);
    EXPECT_NE(mark.text().find("Permission query answered HTTP status 401"), std::string::npos);
}

TEST_F(PMDetailsTest, AUsbnicThatCannotBeSetUpLeavesEveryPermission) {
    serve(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Disabled")");
    fail_host_side = true;
    TraceMark mark;
    EXPECT_EQ(GetRedfishPMDetails(), 63);
    EXPECT_TRUE(redfish_sim->requests().empty());
    // The switch-on worked, the host side did not: switched off again.
    EXPECT_EQ(k17_switches(1), 1);
    EXPECT_EQ(k17_switches(0), 1);
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_NE(mark.text().find("Permission query not sent"), std::string::npos);
}

TEST_F(PMDetailsTest, NoTokenReachesAnyTrace) {
    // The IPMI library writes its own trace too when this marker exists.
    write_text(work_dir() / "qafdebuglog", "");
    serve(R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Enabled", )"
          R"("IDModule.1.AllowBIOSUpdate": "Enabled", "IDModule.1.AllowOLVEXUpdate": "Enabled")");
    TraceMark mark;
    EXPECT_EQ(GetRedfishPMDetails(), 63);
    // The 16-character prefix checked below catches a token that was cut short before it was
    // written, not only a whole one.
    const std::string token = current_token();
    ASSERT_FALSE(token.empty());
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("RESPONSE :"), std::string::npos);
    EXPECT_EQ(trace.find(token), std::string::npos);
    EXPECT_EQ(trace.find(token.substr(0, 16)), std::string::npos);
    // Nor any file the run left in its working folder but the controller's
    // token file itself.
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(work_dir())) {
        // The token file is the only place the token may appear, so it is skipped; every other
        // regular file under the working folder is searched.
        if (!entry.is_regular_file() || entry.path() == token_file_) continue;
        ++files;
        EXPECT_EQ(read_text(entry.path()).find(token.substr(0, 16)), std::string::npos)
            << entry.path();
    }
    EXPECT_TRUE(fs::exists(work_dir() / "zrmipmi_internal.log"));
    // At least the IPMI library's log and one more file must have been searched, so the loop
    // cannot pass by finding nothing.
    EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace quon::redfish_test
