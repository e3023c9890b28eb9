// The identity-module commands against the simulated controller: the request
// bytes of each command, what each keeps, the status polling of the
// secure-update session and how completion codes become a PM status.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "base/testing_hooks.h"
#include "platform/pmdata/PMCommands.h"
#include "platform/wait_clock.h"
#include "support/pmdata_test_support.h"

namespace quon::pmdata_test {
namespace {

using quon::pmdata::PMRecord;
using quon::pmdata::ProcessCommand;
using quon::sim::ControllerState;
using quon::sim::Fault;
using quon::sim::FaultKind;

// A fault that hits every matching request.
Fault every(FaultKind kind, std::uint8_t netfn, std::uint8_t cmd, std::uint8_t code = 0) {
    Fault f;
    f.kind = kind;
    f.completion_code = code;
    f.netfn = netfn;
    f.cmd = cmd;
    // Setting the count to -1 is what lets the fault match without limit; the code argument only
    // matters for FaultKind::CompletionCode faults.
    f.count = -1;
    return f;
}

// Fixture that starts each test from one known controller state and an initialised library, with
// the request log emptied so request_hex() shows only the test's own requests.
class PmCommandsTest : public SecureDiskHost {
  protected:
    void SetUp() override {
        SecureDiskHost::SetUp();
        // These values recur in the expectations. Session 0x1234 travels as the little-endian
        // bytes "34 12". "Acme Box 9" is the 10 in the BrandName row's "0 0000 10". Status 3 is
        // the byte read back in StatusKeepsResponseBytesFourToThirtyOne.
        set_state([](ControllerState& s) {
            s.full_pm_status = true;
            s.pm_status = 3;
            s.product_name = "Acme Box 9";
            s.default_product_name = "Acme Default";
            s.secure_update_session = 0x1234;
        });
        // A fresh command record precedes library start-up; the short-answer test repeats this
        // call before each attempt to wipe what the previous attempt kept.
        pmdata::PMNewCommandRecord(7);
        ASSERT_TRUE(pmdata::PMInitIPMILibrary());
        // Drops whatever initialisation sent, so expectations list only the requests of the
        // command under test.
        sim.clear_requests();
    }
    void TearDown() override {
        // Clears any uname override so that an ESXi pretence cannot carry into the next test.
        quon::base::testing::set_uname_for_testing({});
        SecureDiskHost::TearDown();
    }
    void release_library() override { pmdata::PMUnInitIPMILibrary(); }

    // Read-modify-write of the whole simulated state: the lambda changes only the fields it names,
    // and every other field keeps its SetUp value.
    void set_state(const std::function<void(ControllerState&)>& change) {
        ControllerState state = sim.state();
        change(state);
        sim.set_state(state);
    }

    // Builds the string from dataLength bytes rather than a terminator, so the kept brand name
    // compares exactly, with no trailing bytes.
    static std::string record_text() {
        const auto& r = PMRecord();
        return std::string(reinterpret_cast<const char*>(r.data), r.dataLength);
    }
};

// One row of the command table: the numeric code handed to ProcessCommand, the requests expected
// in order as hex strings, and the value it must return.
struct CommandCase {
    const char* name;
    unsigned code;
    std::vector<std::string> requests;
    std::int32_t result;
};
// Lets gtest name a failing row by its label instead of dumping the struct's bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandBytes : public PmCommandsTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandBytes, SendsTheRequestBytes) {
    const CommandCase& c = GetParam();
    // Locking the controller is what makes the Lockdown row return 1; the other rows expect their
    // results with the lock on as well.
    set_state([](ControllerState& s) { s.locked = true; });
    EXPECT_EQ(ProcessCommand(c.code, PMRecord()), c.result);
    EXPECT_EQ(request_hex(), c.requests);
}

// Each request starts with network function 30 and the command byte (a9, a2 or d0). EndSession
// carries session bytes 00 00 because no session was opened here. OpenSession ends in 00 where the
// ESXi test below expects 01. Code 5 sends nothing and returns -1.
INSTANTIATE_TEST_SUITE_P(
    Codes, CommandBytes,
    ::testing::Values(
        CommandCase{"Status", 0, {"30 a9 12 00 00 00"}, 0},
        CommandCase{"BrandName", 1, {"30 a9 14 00 00 00"}, 0},
        CommandCase{"DefaultBrandName", 2, {"30 a9 13 00 00 00"}, 0},
        CommandCase{"OpenSession", 3, {"30 a2 21 fa 00 07 ff ff 00 00 00 00"}, 0},
        CommandCase{"EndSession", 4, {"30 a2 23 00 00 00 00 00 00", "30 a2 01 00 00 00 00"}, 0},
        CommandCase{"Lockdown", 6, {"30 d0 01 29 08 00 00 00"}, 1},
        CommandCase{"Unknown", 5, {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PmCommandsTest, StatusKeepsResponseBytesFourToThirtyOne) {
    ASSERT_EQ(ProcessCommand(pmdata::kGetPMStatus, PMRecord()), 0);
    // Response bytes 4 through 31 inclusive are 31 - 4 + 1 = 28 bytes.
    ASSERT_EQ(PMRecord().dataLength, 28u);
    EXPECT_EQ(PMRecord().data[0], 0x01);  // response byte 4
    EXPECT_EQ(PMRecord().data[1], 3);     // response byte 5: the PM status
}

TEST_F(PmCommandsTest, BrandNameIsKeptFromResponseByteFive) {
    // The record keeps the product name, while the default name is fetched through its own getter
    // and leaves an empty error.
    ASSERT_EQ(ProcessCommand(pmdata::kGetBrandName, PMRecord()), 0);
    EXPECT_EQ(record_text(), "Acme Box 9");
    std::string name, error;
    EXPECT_TRUE(pmdata::PMGetDefaultBrandName(name, error));
    EXPECT_EQ(name, "Acme Default");
    EXPECT_EQ(error, "");
}

TEST_F(PmCommandsTest, MissingBrandNameFails) {
    // With no product name the answer fails. The getter empties its stale output and sets the
    // error text. ProcessCommand passes the completion code 0xCB through as its result.
    set_state([](ControllerState& s) { s.product_name.clear(); });
    std::string name = "stale", error;
    EXPECT_FALSE(pmdata::PMGetBrandName(name, error));
    EXPECT_EQ(name, "");
    EXPECT_EQ(error, "IPMI Command failed");
    EXPECT_EQ(ProcessCommand(pmdata::kGetBrandName, PMRecord()), 0xCB);
}

TEST_F(PmCommandsTest, OpenSessionKeepsTheSessionAndMarksEsxi) {
    // The VMkernel system name is what turns the last byte of the opening request from 00 into 01.
    quon::base::testing::set_uname_for_testing([](struct utsname& u) {
        std::memset(&u, 0, sizeof u);
        std::strcpy(u.sysname, "VMkernel");
        return 0;
    });
    EXPECT_EQ(ProcessCommand(pmdata::kGetPMData, PMRecord()), 0);
    EXPECT_EQ(PMRecord().sessionId, 0x1234);
    EXPECT_EQ(request_hex(), (std::vector<std::string>{"30 a2 21 fa 00 07 ff ff 00 00 00 01"}));
    EXPECT_TRUE(sim.state().disk_presented);
    EXPECT_EQ(PMRecord().dataLength, 7u);  // the whole response

    // Emptying the log isolates the end-of-session pair: sub-command 23, then command 01, both
    // carrying the session kept above as "34 12".
    sim.clear_requests();
    EXPECT_EQ(ProcessCommand(pmdata::kEndSecureUpdate, PMRecord()), 0);
    EXPECT_EQ(request_hex(),
              (std::vector<std::string>{"30 a2 23 34 12 00 00 00 00", "30 a2 01 34 12 00 00"}));
    EXPECT_FALSE(sim.state().disk_presented);
}

TEST_F(PmCommandsTest, OpeningSessionIsPolledUntilTheControllerIsReady) {
    // Three busy answers before a ready one, with one status request per answer: four status
    // requests in all.
    set_state([](ControllerState& s) {
        s.open_pending = true;
        s.open_busy_polls = 3;
    });
    EXPECT_EQ(ProcessCommand(pmdata::kGetPMData, PMRecord()), 0);
    // The first status request carries the (still empty) id of the opening
    // answer; the status answers carry the session.
    EXPECT_EQ(request_hex(), (std::vector<std::string>{
                                 "30 a2 21 fa 00 07 ff ff 00 00 00 00",
                                 "30 a2 0a 00 00 21 00 00",
                                 "30 a2 0a 34 12 21 00 00",
                                 "30 a2 0a 34 12 21 00 00",
                                 "30 a2 0a 34 12 21 00 00",
                             }));
    EXPECT_EQ(PMRecord().sessionId, 0x1234);
    // One 2000 sleep per status request, the ready one included: 3 busy + 1 ready = 4.
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(4, 2000));
    EXPECT_TRUE(sim.state().disk_presented);
    EXPECT_EQ(PMRecord().dataLength, 0u);  // nothing copied after polling
}

TEST_F(PmCommandsTest, PollingStopsAfterNineStatusRequests) {
    // A poll count of -1 keeps the controller busy, so the command's own limit ends the polling
    // and the result is 2.
    set_state([](ControllerState& s) {
        s.open_pending = true;
        s.open_busy_polls = -1;
    });
    EXPECT_EQ(ProcessCommand(pmdata::kGetPMData, PMRecord()), 2);
    const auto requests = request_hex();
    ASSERT_EQ(requests.size(), 10u);  // the opening request and nine status requests
    // Every request after the opening one is the status command 0a.
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].substr(0, 8), "30 a2 0a") << i;
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(9, 2000));
    EXPECT_FALSE(sim.state().disk_presented);
}

TEST_F(PmCommandsTest, EndingSessionIsPolledWithSubCode23ThenClosed) {
    // Seeds the record with a session so the end, poll and close requests all carry "34 12".
    PMRecord().sessionId = 0x1234;
    set_state([](ControllerState& s) {
        s.disk_presented = true;
        s.end_pending = true;
        s.end_busy_polls = -1;
    });
    // Even after nine busy answers the session is closed with command 01, the result is 0 and the
    // record keeps its session.
    EXPECT_EQ(ProcessCommand(pmdata::kEndSecureUpdate, PMRecord()), 0);
    std::vector<std::string> expected{"30 a2 23 34 12 00 00 00 00"};
    for (int i = 0; i < 9; ++i) expected.push_back("30 a2 0a 34 12 23 00 00");
    expected.push_back("30 a2 01 34 12 00 00");
    EXPECT_EQ(request_hex(), expected);
    EXPECT_EQ(PMRecord().sessionId, 0x1234);
}

// A run told to stop starts nothing new at the controller, but still ends and
// closes the secure-update session it began, so that none stays open there.
TEST_F(PmCommandsTest, AfterAStopTheSessionItBeganIsStillEndedAndClosed) {
    PMRecord().sessionId = 0x1234;
    // The stop is requested before any command: opening then fails without a single request, while
    // ending still sends both of its requests.
    quon::platform::request_stop();
    EXPECT_NE(ProcessCommand(pmdata::kGetPMData, PMRecord()), 0) << "nothing new starts";
    EXPECT_EQ(request_hex(), std::vector<std::string>{});
    EXPECT_EQ(ProcessCommand(pmdata::kEndSecureUpdate, PMRecord()), 0);
    EXPECT_EQ(request_hex(),
              (std::vector<std::string>{"30 a2 23 34 12 00 00 00 00", "30 a2 01 34 12 00 00"}));
}

TEST_F(PmCommandsTest, EndOfSessionReportsSuccessEvenWhenEveryRequestFails) {
    // First every a2 request goes unanswered, then every a2 request is refused with FF; ending
    // reports 0 both times.
    sim.inject(every(FaultKind::NoAnswer, 0x30, 0xA2));
    EXPECT_EQ(ProcessCommand(pmdata::kEndSecureUpdate, PMRecord()), 0);
    // Clearing keeps the two faults apart, so the second run sees only the refusal.
    sim.clear_faults();
    sim.inject(every(FaultKind::CompletionCode, 0x30, 0xA2, 0xFF));
    EXPECT_EQ(ProcessCommand(pmdata::kEndSecureUpdate, PMRecord()), 0);
}

TEST_F(PmCommandsTest, FailedOpeningRequestNeverReportsSuccess) {
    // A missing answer yields some non-zero result, while a refusal returns its completion code,
    // here C0.
    sim.inject(every(FaultKind::NoAnswer, 0x30, 0xA2));
    EXPECT_NE(ProcessCommand(pmdata::kGetPMData, PMRecord()), 0);
    sim.clear_faults();
    sim.inject(every(FaultKind::CompletionCode, 0x30, 0xA2, 0xC0));
    EXPECT_EQ(ProcessCommand(pmdata::kGetPMData, PMRecord()), 0xC0);
}

TEST_F(PmCommandsTest, LockdownIsReadFromResponseByteTen) {
    // SetUp leaves the controller unlocked, so false; the C1 refusal below gives false even though
    // the controller stays locked.
    EXPECT_FALSE(pmdata::PMGetLockdownStatus());
    set_state([](ControllerState& s) { s.locked = true; });
    EXPECT_TRUE(pmdata::PMGetLockdownStatus());
    sim.inject(every(FaultKind::CompletionCode, 0x30, 0xD0, 0xC1));
    EXPECT_FALSE(pmdata::PMGetLockdownStatus());
}

// Every command that reads fields of a success answer, answered with its
// completion code (00) alone and with one byte fewer than its fields need
// (completion code included): a failed command, never fields read as zero.
struct ShortAnswerCase {
    const char* name;
    std::function<void(ControllerState&)> arrange;
    std::uint8_t cmd;                // of network function 30
    std::vector<std::uint8_t> data;  // the sub-command the cut hits
    // Answer bytes the command's fields take, completion code included; the test cuts the answer
    // to 1 byte and to needs - 1 bytes.
    std::size_t needs;
    std::function<std::string()> call;  // result, session and bytes kept
    // Text from command_text expected after either cut; whole is the text for the uncut answer.
    std::string failed;
    std::string whole;
};
void PrintTo(const ShortAnswerCase& c, std::ostream* os) { *os << c.name; }

class PmShortAnswer : public PmCommandsTest,
                      public ::testing::WithParamInterface<ShortAnswerCase> {};

TEST_P(PmShortAnswer, AnAnswerShortOfItsFieldsFailsTheCommand) {
    const ShortAnswerCase& c = GetParam();
    set_state(c.arrange);
    // Two cuts per row. For GetPMData (needs 5) that is answers of 1 and 4 bytes.
    for (const std::size_t bytes : {std::size_t{1}, c.needs - 1}) {
        SCOPED_TRACE(bytes);
        // A fresh record for each attempt keeps a session or length from the previous attempt out
        // of the compared text.
        pmdata::PMNewCommandRecord(7);
        // Cut fault on the row's command, narrowed through data to the row's sub-command; size is
        // the number of answer bytes left.
        Fault cut = every(FaultKind::Cut, 0x30, c.cmd);
        cut.size = bytes;
        cut.data = c.data;
        sim.inject(cut);
        EXPECT_EQ(c.call(), c.failed);
        sim.clear_faults();
    }
    // With the faults cleared, the same call must produce the whole-answer text.
    pmdata::PMNewCommandRecord(7);
    EXPECT_EQ(c.call(), c.whole);
}

// Formats result, session and kept length; a successful open gives "0 1234 7", and the session
// prints as four hex digits, so no session shows as 0000.
std::string command_text(unsigned code) {
    const std::int32_t result = ProcessCommand(code, PMRecord());
    char text[64];
    std::snprintf(text, sizeof text, "%d %04x %u", static_cast<int>(result), PMRecord().sessionId,
                  PMRecord().dataLength);
    return text;
}

// Whole-answer texts match the single tests above: 7 bytes kept on opening, 0 after polling, 10
// for "Acme Box 9". In the Lockdown row the cut answer reads as not locked, giving 0, and the
// whole answer gives 1.
INSTANTIATE_TEST_SUITE_P(
    Table, PmShortAnswer,
    ::testing::Values(ShortAnswerCase{"GetPMData",
                                      [](ControllerState&) {},
                                      0xA2,
                                      {0x21},
                                      5,
                                      [] { return command_text(pmdata::kGetPMData); },
                                      "1 0000 0",
                                      "0 1234 7"},
                      ShortAnswerCase{"PivelStatusWhileOpening",
                                      [](ControllerState& s) {
                                          // Pending with no busy answers, so the first status
                                          // request (sub-command 0a) is answered ready, and that
                                          // answer is the one the cut shortens.
                                          s.open_pending = true;
                                          s.open_busy_polls = 0;
                                      },
                                      0xA2,
                                      {0x0A},
                                      3,
                                      [] { return command_text(pmdata::kGetPMData); },
                                      "1 0000 0",
                                      "0 1234 0"},
                      ShortAnswerCase{"BrandName",
                                      [](ControllerState&) {},
                                      0xA9,
                                      {0x14},
                                      4,
                                      [] { return command_text(pmdata::kGetBrandName); },
                                      "1 0000 0",
                                      "0 0000 10"},
                      ShortAnswerCase{"Lockdown",
                                      [](ControllerState& s) { s.locked = true; },
                                      0xD0,
                                      {},
                                      9,
                                      [] { return command_text(pmdata::kGetLockdown); },
                                      "0 0000 0",
                                      "1 0000 0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
    const char* name;
    // Receives the fixture and the simulated controller, so a row can change the state or inject a
    // fault.
    std::function<void(PmCommandsTest&, quon::sim::SimController&)> arrange;
    // Expected PMGetStatus result; error is the text it must leave behind.
    std::int32_t pmStatus;
    const char* error;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class PmStatus : public PmCommandsTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PmStatus, FromTheCompletionCodeAndStatusByte) {
    // The row's arrangement runs on top of SetUp's state, whose full status answer carries status
    // byte 3.
    GetParam().arrange(*this, sim);
    std::string error;
    EXPECT_EQ(pmdata::PMGetStatus(error), GetParam().pmStatus);
    EXPECT_EQ(error, GetParam().error);
}

// A whole 32-byte status record with this completion code.
auto completion(std::uint8_t code) {
    // Changes only the completion code; the rest of the state, including the full status answer,
    // stays as SetUp left it.
    return [code](PmCommandsTest&, quon::sim::SimController& sim) {
        ControllerState s = sim.state();
        s.pm_status_completion = code;
        sim.set_state(s);
    };
}

// full = false makes the simulated status answer short, which the ShortResponse row expects to
// read as 0.
auto status_byte(std::uint8_t value, bool full = true) {
    return [value, full](PmCommandsTest&, quon::sim::SimController& sim) {
        ControllerState s = sim.state();
        s.pm_status = value;
        s.full_pm_status = full;
        sim.set_state(s);
    };
}

// 0x80 coming back as -128 shows the status byte read as a signed 8-bit value. Completion codes
// 01, 03, C1 and C3 give 0 with no error, and 05 gives -1 with no error. Among the codes listed,
// only CB also sets the error text.
INSTANTIATE_TEST_SUITE_P(
    Table, PmStatus,
    ::testing::Values(
        StatusCase{"Rebranded", status_byte(3), 3, ""},
        StatusCase{"NoModule", status_byte(0), 0, ""},
        StatusCase{"HighBitIsNegative", status_byte(0x80), -128, ""},
        StatusCase{"ShortResponse", status_byte(3, false), 0, ""},
        StatusCase{"Code01", completion(0x01), 0, ""},
        StatusCase{"Code03", completion(0x03), 0, ""},
        StatusCase{"CodeC1", completion(0xC1), 0, ""},
        StatusCase{"CodeC3", completion(0xC3), 0, ""},
        StatusCase{"Code05", completion(0x05), -1, ""},
        StatusCase{"CodeCB", completion(0xCB), -1, "IPMI Command failed"},
        // A short answer counts as status 1 whatever its completion code says.
        StatusCase{"ShortRefusal",
                   [](PmCommandsTest&, quon::sim::SimController& sim) {
                       // Refusal CB on every a9 request; unlike the CodeCB row this one expects 0
                       // and no error text.
                       sim.inject(every(FaultKind::CompletionCode, 0x30, 0xA9, 0xCB));
                   },
                   0, ""},
        // The driver reports an overlong answer: the library fails with code 0x10 left.
        StatusCase{"OverlongAnswer",
                   [](PmCommandsTest&, quon::sim::SimController& sim) {
                       Fault f = every(FaultKind::OverLong, 0x30, 0xA9);
                       f.size = 254;
                       sim.inject(f);
                   },
                   -1, "IPMI Command failed"},
        StatusCase{"NoAnswer",
                   [](PmCommandsTest&, quon::sim::SimController& sim) {
                       // Built by hand rather than with every(), so netfn and cmd keep Fault's
                       // default values; the row expects status 0 and no error text.
                       Fault f;
                       f.kind = FaultKind::NoAnswer;
                       f.count = -1;
                       sim.inject(f);
                   },
                   0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::pmdata_test
