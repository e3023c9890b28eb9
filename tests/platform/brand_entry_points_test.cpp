// The brand, lockdown and generation entry points against the simulated
// controller: the request bytes of every entry point with their decoded
// results, and how each one reads completion codes and failed requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/wait_clock.h"
#include "quon/library_side.h"
#include "support/simulated_host.h"

namespace quon::platform_test {
namespace {

using quon::sim::ControllerState;
using quon::sim::Fault;
using quon::sim::FaultKind;

// Takes ownership of a text an entry point returned and frees it with std::free, so every text is
// checked and released in one step; a null result becomes the marker "(null)", which the
// expectations compare like any other string.
std::string take_text(char* text) {
    if (text == nullptr) return "(null)";
    std::string copy = text;
    std::free(text);
    return copy;
}

// Fixture for every test below: the simulated controller is reached through sim, the device
// through device, and the base records requests as hex, sleeps and programs run; the library's
// release is UnInitIPMILibrary.
class BrandEntryPointsTest : public SimulatedHost {
  protected:
    void release_library() override { UnInitIPMILibrary(); }

    // Copies the controller's whole state, lets the caller change fields, and writes it all back,
    // so a test changes only the fields it names.
    void set_state(const std::function<void(ControllerState&)>& change) {
        ControllerState state = sim.state();
        change(state);
        sim.set_state(state);
    }

    // A locked, rebranded K17 server with every text to hand.
    void set_answering_state() {
        // These values give the expected results below: pm_status 3 gives GetPMStatus "3",
        // system_id 0x0A1B gives "0A1B", generation 0x61 counts as K17 or later, and session
        // 0x1234 goes out low byte first as "34 12".
        set_state([](ControllerState& s) {
            s.pm_status = 3;
            s.locked = true;
            s.product_name = "Acme Box 9";
            s.default_product_name = "Acme Default";
            s.system_id = 0x0A1B;
            s.generation = 0x61;
            s.secure_update_session = 0x1234;
        });
    }

    // Hits every matching request until clear_faults, retries included.
    Fault fault(FaultKind kind, std::uint8_t netfn, std::uint8_t cmd, std::uint8_t code = 0) {
        // A fault matches on netfn and cmd alone; code is only the completion code to answer with,
        // and a Cut fault's size is set by the caller afterwards.
        Fault f;
        f.count = -1;
        f.kind = kind;
        f.completion_code = code;
        f.netfn = netfn;
        f.cmd = cmd;
        return f;
    }
};

// requests lists each request sent, in order, as hex bytes; sleeps lists every pause the call
// asked the clock for, in its units.
struct EntryPointCase {
    const char* name;
    std::function<std::string()> call;
    std::vector<std::string> requests;
    std::string result;
    std::vector<std::uint64_t> sleeps;
};
// Lets gtest name a case by its name instead of printing the std::function it holds.
void PrintTo(const EntryPointCase& c, std::ostream* os) { *os << c.name; }

class EntryPointBytesTest : public BrandEntryPointsTest,
                            public ::testing::WithParamInterface<EntryPointCase> {};

// The state is set before init, and the request and sleep records are compared after the single
// call, so each row checks exactly what its entry point sends and waits for.
TEST_P(EntryPointBytesTest, SendsTheRequestBytesAndDecodesTheAnswer) {
    const EntryPointCase& c = GetParam();
    set_answering_state();
    ASSERT_TRUE(InitIPMILibrary());
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(request_hex(), c.requests);
    EXPECT_EQ(recorded_sleeps(), c.sleeps);
    EXPECT_TRUE(UnInitIPMILibrary());
}

// Matches the answering state's session, so the end and close requests carry the same "34 12"
// bytes that GetBrandInformationPath sends on its own.
std::uint16_t g_session = 0x1234;

// GetBrandInformationPath's three requests are its begin, then the same end and close bytes that
// EndSecureUpdate and ClosePivelSession send, with one pause of 3000 between begin and end.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, EntryPointBytesTest,
    ::testing::Values(
        EntryPointCase{"send_olvex_reset_cmd",
                       [] { return std::string(send_olvex_reset_cmd() ? "true" : "false"); },
                       {"06 02"},
                       "true",
                       {}},
        EntryPointCase{"getlockdownstatus",
                       [] {
                           // Against the answering state this prints "1,0": locked, code 0.
                           LockdownStatus s = getlockdownstatus();
                           return std::to_string(s.locked) + "," + std::to_string(s.code);
                       },
                       {"30 d0 01 29 08 00 00 00"},
                       "1,0",
                       {}},
        EntryPointCase{"GetPMStatus",
                       [] { return std::to_string(GetPMStatus()); },
                       {"30 a9 12 00 00 00"},
                       "3",
                       {}},
        EntryPointCase{"GetProductName",
                       [] { return take_text(GetProductName()); },
                       {"30 a9 14 00 00 00"},
                       "Acme Box 9",
                       {}},
        EntryPointCase{"GetDefaultProductName",
                       [] { return take_text(GetDefaultProductName()); },
                       {"30 a9 13 00 00 00"},
                       "Acme Default",
                       {}},
        EntryPointCase{"GetDefaultSystemID",
                       [] { return take_text(GetDefaultSystemID()); },
                       {"06 59 00 c9 00 00"},
                       "0A1B",
                       {}},
        EntryPointCase{
            "check_is_system_K17_or_higher",
            [] { return std::string(check_is_system_K17_or_higher() ? "true" : "false"); },
            {"30 bd"},
            "true",
            {}},
        EntryPointCase{"EndSecureUpdate",
                       [] { return std::to_string(EndSecureUpdate(&g_session)); },
                       {"30 a2 23 34 12 00 00 00 00"},
                       "0",
                       {}},
        EntryPointCase{"ClosePivelSession",
                       [] { return std::to_string(ClosePivelSession(&g_session)); },
                       {"30 a2 01 34 12 00 00"},
                       "0",
                       {}},
        EntryPointCase{"GetBrandInformationPath",
                       [] { return std::to_string(GetBrandInformationPath()); },
                       {"30 a2 21 fa 00 07 00 00 00 00 00 00", "30 a2 23 34 12 00 00 00 00",
                        "30 a2 01 34 12 00 00"},
                       "0",
                       {3000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts from the simulator's default state, in which the first query answers unlocked with code
// 0.
TEST_F(BrandEntryPointsTest, LockdownAnswerIsKeptWhenALaterQueryFails) {
    ASSERT_TRUE(InitIPMILibrary());
    LockdownStatus before = getlockdownstatus();
    EXPECT_FALSE(before.locked);
    EXPECT_EQ(before.code, 0u);

    // A listed completion code such as C1 is itself the answer: still not locked, and code becomes
    // 0xC1.
    sim.inject(fault(FaultKind::CompletionCode, 0x30, 0xD0, 0xC1));
    LockdownStatus refused = getlockdownstatus();
    sim.clear_faults();
    EXPECT_FALSE(refused.locked);
    EXPECT_EQ(refused.code, 0xC1u);

    // With no answer, the pair from the C1 answer above stays: not locked, code 0xC1.
    sim.inject(fault(FaultKind::NoAnswer, 0x30, 0xD0));
    LockdownStatus failed = getlockdownstatus();
    sim.clear_faults();
    EXPECT_FALSE(failed.locked);
    EXPECT_EQ(failed.code, 0xC1u);

    // An unlisted completion code leaves the previous answer in force as well.
    set_state([](ControllerState& s) { s.locked = true; });
    EXPECT_TRUE(getlockdownstatus().locked);
    // Unlike C1, an unlisted code like D5 changes nothing: locked and code 0 from the answer just
    // before remain.
    sim.inject(fault(FaultKind::CompletionCode, 0x30, 0xD0, 0xD5));
    LockdownStatus unlisted = getlockdownstatus();
    sim.clear_faults();
    EXPECT_TRUE(unlisted.locked);
    EXPECT_EQ(unlisted.code, 0u);
}

// Every entry point that reads fields of its answer, answered with its
// completion code (00) alone and with one byte fewer than its fields need
// (completion code included): the request's failure value, never fields read
// as zero; the lockdown query keeps the earlier answer and says it failed.
struct ShortAnswerCase {
    const char* name;
    std::uint8_t netfn;
    std::uint8_t cmd;
    // needs counts the answer bytes the fields take, completion code included; for
    // getlockdownstatus it is 9, so the loop cuts answers to 1 and to 8 bytes.
    std::size_t needs;
    std::function<std::string()> call;
    std::string failed;
    std::string whole;
};
void PrintTo(const ShortAnswerCase& c, std::ostream* os) { *os << c.name; }

class ShortAnswerTest : public BrandEntryPointsTest,
                        public ::testing::WithParamInterface<ShortAnswerCase> {};

// Before the cuts, a C1 answer sets the lockdown pair to unlocked and 0xC1, so a failed lockdown
// query must show that earlier pair (the 193 in "0,193,failed").
TEST_P(ShortAnswerTest, AnAnswerShortOfItsFieldsFailsTheRequest) {
    const ShortAnswerCase& c = GetParam();
    set_answering_state();
    ASSERT_TRUE(InitIPMILibrary());
    // The lockdown pair of an earlier answer: not locked, code C1.
    sim.inject(fault(FaultKind::CompletionCode, 0x30, 0xD0, 0xC1));
    ASSERT_EQ(getlockdownstatus().code, 0xC1u);
    sim.clear_faults();
    for (const std::size_t bytes : {std::size_t{1}, c.needs - 1}) {
        SCOPED_TRACE(bytes);
        Fault cut = fault(FaultKind::Cut, c.netfn, c.cmd);
        cut.size = bytes;
        sim.inject(cut);
        // Clearing the record before the call makes the count of one request mean the failed
        // request was the call's last.
        sim.clear_requests();
        EXPECT_EQ(c.call(), c.failed);
        // For GetBrandInformationPath, failure and success both return 0, so this count is what
        // shows that nothing followed the cut begin request.
        EXPECT_EQ(sim.requests().size(), 1u) << "nothing follows a failed request";
        sim.clear_faults();
    }
    EXPECT_EQ(c.call(), c.whole);
}

// Adds the answered flag, which tells a kept earlier answer apart from a fresh one with the same
// values.
std::string lockdown_text() {
    const LockdownStatus s = getlockdownstatus();
    return std::to_string(s.locked) + "," + std::to_string(s.code) + "," +
           (s.answered ? "answered" : "failed");
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoints, ShortAnswerTest,
    ::testing::Values(
        ShortAnswerCase{"getlockdownstatus", 0x30, 0xD0, 9, lockdown_text, "0,193,failed",
                        "1,0,answered"},
        ShortAnswerCase{"GetPMStatus", 0x30, 0xA9, 4, [] { return std::to_string(GetPMStatus()); },
                        "0", "3"},
        ShortAnswerCase{"GetProductName", 0x30, 0xA9, 4, [] { return take_text(GetProductName()); },
                        "(null)", "Acme Box 9"},
        ShortAnswerCase{"GetDefaultProductName", 0x30, 0xA9, 4,
                        [] { return take_text(GetDefaultProductName()); }, "(null)",
                        "Acme Default"},
        ShortAnswerCase{"GetDefaultSystemID", 0x06, 0x59, 4,
                        [] { return take_text(GetDefaultSystemID()); }, "(null)", "0A1B"},
        ShortAnswerCase{
            "check_is_system_K17_or_higher", 0x30, 0xBD, 7,
            [] { return std::string(check_is_system_K17_or_higher() ? "true" : "false"); }, "false",
            "true"},
        ShortAnswerCase{"GetBrandInformationPath", 0x30, 0xA2, 5,
                        [] { return std::to_string(GetBrandInformationPath()); }, "0", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
    std::uint8_t completion_code;
    int status;
};

TEST_F(BrandEntryPointsTest, IdentityModuleStatusFromCompletionCodes) {
    ASSERT_TRUE(InitIPMILibrary());
    // Codes 05 give 1, D5 and CC give -1, and 01, 03 and C1 give 0, which is also what a missing
    // answer gives below.
    const StatusCase cases[] = {{0x05, 1}, {0xD5, -1}, {0x01, 0}, {0x03, 0}, {0xC1, 0}, {0xCC, -1}};
    for (const StatusCase& c : cases) {
        sim.inject(fault(FaultKind::CompletionCode, 0x30, 0xA9, c.completion_code));
        EXPECT_EQ(GetPMStatus(), c.status) << std::hex << int(c.completion_code);
        sim.clear_faults();
    }
    sim.inject(fault(FaultKind::NoAnswer, 0x30, 0xA9));
    EXPECT_EQ(GetPMStatus(), 0);
}

// 0x00FF keeps its leading zeros and comes back as four upper-case digits; a completion code 80
// yields no text at all.
TEST_F(BrandEntryPointsTest, SystemIdIsFourUpperCaseDigits) {
    set_state([](ControllerState& s) { s.system_id = 0x00FF; });
    ASSERT_TRUE(InitIPMILibrary());
    EXPECT_EQ(take_text(GetDefaultSystemID()), "00FF");
    sim.inject(fault(FaultKind::CompletionCode, 0x06, 0x59, 0x80));
    EXPECT_EQ(take_text(GetDefaultSystemID()), "(null)");
}

TEST_F(BrandEntryPointsTest, GenerationCodesOfK17AndLater) {
    ASSERT_TRUE(InitIPMILibrary());
    // True for 0x60–0x62 and 0x70–0x72 only; the neighbours 0x63, 0x6F and 0x73 and the codes 0x50
    // and 0x80 are false. The state changes after init, so each query reads the controller anew.
    const std::pair<std::uint8_t, bool> cases[] = {
        {0x60, true},  {0x61, true},  {0x62, true},  {0x70, true},  {0x71, true}, {0x72, true},
        {0x63, false}, {0x50, false}, {0x80, false}, {0x73, false}, {0x6F, false}};
    for (const auto& [code, k17] : cases) {
        set_state([code = code](ControllerState& s) { s.generation = code; });
        EXPECT_EQ(check_is_system_K17_or_higher(), k17) << std::hex << int(code);
    }
    sim.inject(fault(FaultKind::CompletionCode, 0x30, 0xBD, 0xC1));
    EXPECT_FALSE(check_is_system_K17_or_higher());
    sim.clear_faults();
}

TEST_F(BrandEntryPointsTest, ProductNamesMissingOrUnterminated) {
    ASSERT_TRUE(InitIPMILibrary());
    // No text on the controller: completion code CB, no name.
    EXPECT_EQ(take_text(GetProductName()), "(null)");
    // A name filling the whole response area has no NUL: it ends with the area.
    set_state([](ControllerState& s) { s.product_name = std::string(250, 'Q'); });
    // 250 bytes with no NUL come back whole, as 250 characters.
    EXPECT_EQ(take_text(GetProductName()), std::string(250, 'Q'));
}

TEST_F(BrandEntryPointsTest, SecureUpdateSessionWithAZeroByteEndsEarly) {
    // With a session whose high byte is zero, only the begin request goes out: no end, no close
    // and no pause, yet the result is still 0.
    set_state([](ControllerState& s) { s.secure_update_session = 0x0034; });
    ASSERT_TRUE(InitIPMILibrary());
    EXPECT_EQ(GetBrandInformationPath(), 0);
    EXPECT_EQ(request_hex(), (std::vector<std::string>{"30 a2 21 fa 00 07 00 00 00 00 00 00"}));
    EXPECT_TRUE(recorded_sleeps().empty());
}

// A run told to stop starts no request, except those that end the
// secure-update session it began: a stop during the pause after the session's
// begin still ends and closes it.
TEST_F(BrandEntryPointsTest, AfterAStopOnlyTheSessionItBeganIsEnded) {
    set_answering_state();
    ASSERT_TRUE(InitIPMILibrary());
    // The sleeper stands in for the pause after the session's begin and requests a stop in it; the
    // stop stays in force for the rest of the test.
    quon::testing::set_sleeper_for_testing([](std::uint64_t) { quon::platform::request_stop(); });
    EXPECT_EQ(GetBrandInformationPath(), 0);
    EXPECT_EQ(request_hex(),
              (std::vector<std::string>{"30 a2 21 fa 00 07 00 00 00 00 00 00",
                                        "30 a2 23 34 12 00 00 00 00", "30 a2 01 34 12 00 00"}));
    sim.clear_requests();
    // After the stop, queries return their no-answer values and send nothing, as the empty request
    // record below confirms.
    EXPECT_EQ(GetPMStatus(), 0) << "as unanswered";
    EXPECT_EQ(take_text(GetProductName()), "(null)");
    EXPECT_EQ(GetBrandInformationPath(), 0);
    EXPECT_EQ(request_hex(), std::vector<std::string>{});
}

// The controller reset activates the update the run has applied: after a stop
// it still goes out, as one request, while nothing else starts.
TEST_F(BrandEntryPointsTest, AfterAStopTheControllerResetStillGoesOut) {
    set_answering_state();
    ASSERT_TRUE(InitIPMILibrary());
    // The stop comes before any call, so the generation queries are kept back while the reset
    // alone goes out as its single "06 02" request.
    quon::platform::request_stop();
    EXPECT_FALSE(check_is_system_K17_or_higher());
    EXPECT_EQ(check_system_generation(), -1) << "a refused query is no answer";
    EXPECT_TRUE(send_olvex_reset_cmd());
    EXPECT_EQ(request_hex(), std::vector<std::string>{"06 02"});
}

// The generation: 1 or 0 as the controller answers; a refusal by the
// controller, or no answer while the run goes on, tells none (-2, which
// counts as earlier); only a query the stop kept back or cut short is no
// answer (-1).
TEST_F(BrandEntryPointsTest, TheGenerationIsNoAnswerOnlyForAQueryTheStopRefused) {
    set_answering_state();
    ASSERT_TRUE(InitIPMILibrary());
    // Generation 0x61 answers 1 and 0x50 answers 0; a C1 refusal and a missing answer both give
    // -2.
    EXPECT_EQ(check_system_generation(), 1);
    set_state([](ControllerState& s) { s.generation = 0x50; });
    EXPECT_EQ(check_system_generation(), 0);
    sim.inject(fault(FaultKind::CompletionCode, 0x30, 0xBD, 0xC1));
    EXPECT_EQ(check_system_generation(), -2);
    sim.clear_faults();
    sim.inject(fault(FaultKind::NoAnswer, 0x30, 0xBD));
    EXPECT_EQ(check_system_generation(), -2);
    // A stop during the wait for the answer: the wait is given up.
    quon::testing::set_sleeper_for_testing([](std::uint64_t) { quon::platform::request_stop(); });
    // The no-answer fault is still in force here, so the call waits and the sleeper stops the run
    // during that wait, giving -1.
    EXPECT_EQ(check_system_generation(), -1);
    sim.clear_faults();
}

TEST_F(BrandEntryPointsTest, InitTwiceReusesTheObjectAndRepeatsTheDriverCheck) {
    ASSERT_TRUE(InitIPMILibrary());
    ASSERT_TRUE(InitIPMILibrary());
    // Both inits succeed and the driver check runs again (six lsmod runs over the two), but the
    // device is opened only once.
    EXPECT_EQ(program_names(), std::vector<std::string>(6, "lsmod"));
    EXPECT_EQ(device.opened(), 1);
    EXPECT_TRUE(UnInitIPMILibrary());
    // The first uninit closes the device once; the second still reports success.
    EXPECT_EQ(device.closed(), 1);
    EXPECT_TRUE(UnInitIPMILibrary());
}

TEST_F(BrandEntryPointsTest, WithoutInitTheRequestsFailQuietly) {
    EXPECT_FALSE(send_olvex_reset_cmd());
    EXPECT_EQ(GetPMStatus(), 0);
    EXPECT_EQ(take_text(GetProductName()), "(null)");
    EXPECT_FALSE(check_is_system_K17_or_higher());
    // Without init no request or device open is attempted; EndSecureUpdate reports 257 where the
    // other calls return their failure values.
    EXPECT_EQ(EndSecureUpdate(&g_session), 257);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(device.open_attempts(), 0);
}

TEST_F(BrandEntryPointsTest, InitWithoutDeviceFails) {
    // With no device paths to try, init fails, prints the exact line below to stderr, and uninit
    // afterwards still reports success.
    device.set_device_paths({});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(InitIPMILibrary());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Can't open IPMI device\n");
    EXPECT_TRUE(UnInitIPMILibrary());
}

}  // namespace
}  // namespace quon::platform_test
