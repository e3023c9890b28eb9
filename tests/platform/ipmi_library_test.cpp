// The IPMI library against the simulated controller: one exchange, the
// completion-code retries, the kernel's message queue (stray identifiers,
// truncation, no answer), sessions per thread, ZRMIPMIConfig.xml, the driver
// manager and the trace file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "base/testing_hooks.h"
#include "platform/LZRMIPMIDriverManager.h"
#include "platform/LZRMIPMIProcessor.h"
#include "platform/ZRMIPMIInterfaceImpl.h"
#include "platform/ZRMIPMISessionHandler.h"
#include "support/simulated_host.h"

namespace quon::platform_test {
namespace {

using quon::sim::Fault;
using quon::sim::FaultKind;

// Builds a value-initialised command buffer whose request carries the given bytes and whose
// responseLength announces how many response bytes the caller is ready for, 32 when the test does
// not care. The zeroing matters: NoAnswerUsesEveryReceiveAttemptAndReports320 relies on untouched
// response bytes reading 0.
IPMICommandBuffer make_request(std::initializer_list<std::uint8_t> bytes,
                               std::uint32_t expected = 32) {
    IPMICommandBuffer buffer{};
    buffer.requestLength = static_cast<std::uint32_t>(bytes.size());
    buffer.responseLength = expected;
    std::copy(bytes.begin(), bytes.end(), buffer.request);
    return buffer;
}

// Interfaces opened here live in the vector until the host's release_library hook clears it, so
// their destructors end the session while the simulated device still exists.
class IpmiLibraryTest : public SimulatedHost {
  protected:
    void release_library() override { interfaces.clear(); }

    // EXPECT rather than ASSERT because the function returns a reference; a failed Initialize is
    // reported and the test carries on with that interface.
    ZRMIPMIInterfaceImpl& open_interface() {
        interfaces.push_back(std::make_unique<ZRMIPMIInterfaceImpl>());
        EXPECT_EQ(interfaces.back()->Initialize(), IPMI_SUCCESS);
        return *interfaces.back();
    }

    // unique_ptr keeps each object at a fixed address, so references returned by open_interface
    // stay valid when later push_backs grow the vector.
    std::vector<std::unique_ptr<ZRMIPMIInterfaceImpl>> interfaces;
};

TEST_F(IpmiLibraryTest, ColdResetIsSentWithoutDataAndAnsweredOnDescriptorZero) {
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    // The caller offers 10 response bytes, but the answer holds 3, and the library rewrites
    // responseLength to 3.
    IPMICommandBuffer buffer = make_request({0x06, 0x02}, 10);
    ASSERT_EQ(ipmi.IPMIRequest(&buffer), IPMI_SUCCESS);

    ASSERT_EQ(sim.requests().size(), 1u);
    EXPECT_EQ(sim.requests()[0].hex(), "06 02");
    EXPECT_TRUE(sim.requests()[0].data.empty());
    // Response layout as the checks read it: byte 0 is the request's first byte plus one (0x06
    // becomes 0x07, 0x30 becomes 0x31 below), byte 1 echoes the command byte and byte 2 is the
    // completion code.
    EXPECT_EQ(buffer.response[0], 0x07);
    EXPECT_EQ(buffer.response[1], 0x02);
    EXPECT_EQ(buffer.response[2], 0x00);
    EXPECT_EQ(buffer.responseLength, 3u);
    EXPECT_EQ(sim.state().resets, 1);
    // The simulated device hands out descriptor 0 first, and it is used.
    EXPECT_EQ(device.opened(), 1);
    // One descriptor is still open after the request, so the session keeps its device between
    // requests instead of reopening it each time.
    EXPECT_EQ(device.open_descriptors(), 1);
}

// completion_code is the code the simulator answers with, and exchanges is the number of requests
// the library sends before it hands that code back to the caller.
struct RetryCase {
    std::uint8_t completion_code;
    std::size_t exchanges;
};
// gtest calls this to name the parameter in failure messages, so a failing case shows as, for
// example, "cc c0".
void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << "cc " << std::hex << int(c.completion_code);
}

class CompletionCodeRetryTest : public IpmiLibraryTest,
                                public ::testing::WithParamInterface<RetryCase> {};

TEST_P(CompletionCodeRetryTest, RetriesOnlyTheCodesWorthRetrying) {
    const RetryCase c = GetParam();
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    // The code is injected for each exchange of this command, so even after the last retry the
    // buffer holds it, and IPMIRequest still returns IPMI_SUCCESS with the code in response[2].
    sim.inject(Fault{FaultKind::CompletionCode, c.completion_code, 254, 0x30, 0xBD, -1});
    IPMICommandBuffer buffer = make_request({0x30, 0xBD}, 9);

    ASSERT_EQ(ipmi.IPMIRequest(&buffer), IPMI_SUCCESS);
    EXPECT_EQ(buffer.response[2], c.completion_code);
    EXPECT_EQ(sim.requests().size(), c.exchanges);
    // A retryable code pauses RetryInterval (50 ms) after every exchange, the last one too.
    std::vector<std::uint64_t> expected(c.exchanges == 1 ? 0 : c.exchanges, 50);
    EXPECT_EQ(recorded_sleeps(), expected);
}

// Of these codes 0xC0, 0x07, 0xC3, 0xFF and 0xCA are retried five times, which matches the default
// RetryCount of 5 in the "none" configuration case. The other codes return after one exchange.
INSTANTIATE_TEST_SUITE_P(Codes, CompletionCodeRetryTest,
                         ::testing::Values(RetryCase{0xC0, 5}, RetryCase{0xCC, 1},
                                           RetryCase{0xC1, 1}, RetryCase{0x07, 5},
                                           RetryCase{0xC3, 5}, RetryCase{0x10, 1},
                                           RetryCase{0xCE, 1}, RetryCase{0xFF, 5},
                                           RetryCase{0x01, 1}, RetryCase{0xCA, 5}),
                         [](const auto& info) {
                             // "cc_" plus two hex digits plus the terminator is six characters, so
                             // eight is enough.
                             char name[8];
                             std::snprintf(name, sizeof name, "cc_%02X",
                                           info.param.completion_code);
                             return std::string(name);
                         });

TEST_F(IpmiLibraryTest, BusyTwiceThenAnsweredStopsRetrying) {
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    // With the last field 2, the first two exchanges answer 0xC0 and the third gets the
    // controller's real answer, so there are three requests and completion code 0.
    sim.inject(Fault{FaultKind::CompletionCode, 0xC0, 254, 0x30, 0xBD, 2});
    IPMICommandBuffer buffer = make_request({0x30, 0xBD}, 9);
    ASSERT_EQ(ipmi.IPMIRequest(&buffer), IPMI_SUCCESS);
    EXPECT_EQ(buffer.response[2], 0x00);
    // Comparing with the simulator's generation shows that byte 8 came from a genuine answer, not
    // from the injected code.
    EXPECT_EQ(buffer.response[8], sim.state().generation);
    EXPECT_EQ(sim.requests().size(), 3u);
}

TEST_F(IpmiLibraryTest, StrayMessageIsConsumedAndTheAnswerTakenWithoutPause) {
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    // A message with a mismatching identifier is queued ahead of the answer. The library discards
    // it and reads on, without sending again and without sleeping.
    sim.inject(Fault{FaultKind::StrayId, 0, 254, 0x30, 0xA9, 1});
    IPMICommandBuffer buffer = make_request({0x30, 0xA9, 0x12, 0x00, 0x00, 0x00});
    // The lambda is called at once. It copies the state, changes pm_status and passes the copy to
    // set_state, so the genuine answer's byte 5 is known to be 3.
    sim.set_state([&] {
        auto s = sim.state();
        s.pm_status = 3;
        return s;
    }());
    ASSERT_EQ(ipmi.IPMIRequest(&buffer), IPMI_SUCCESS);
    EXPECT_EQ(buffer.response[5], 3);
    EXPECT_EQ(sim.requests().size(), 1u);
    EXPECT_TRUE(recorded_sleeps().empty());

    // The stray message left nothing behind for the next request.
    IPMICommandBuffer next = make_request({0x30, 0xBD}, 9);
    ASSERT_EQ(ipmi.IPMIRequest(&next), IPMI_SUCCESS);
    EXPECT_EQ(next.response[1], 0xBD);
}

TEST_F(IpmiLibraryTest, ResponseOf253DataBytesFitsAndOneMoreIsTruncated) {
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    // The third fault field sets how many data bytes the answer carries. 253 data bytes plus the
    // two leading bytes give the responseLength of 255 checked below.
    sim.inject(Fault{FaultKind::OverLong, 0, 253, 0x30, 0xBD, 1});
    IPMICommandBuffer fits = make_request({0x30, 0xBD}, 9);
    ASSERT_EQ(ipmi.IPMIRequest(&fits), IPMI_SUCCESS);
    EXPECT_EQ(fits.responseLength, 255u);

    sim.inject(Fault{FaultKind::OverLong, 0, 254, 0x30, 0xBD, 1});
    IPMICommandBuffer over = make_request({0x30, 0xBD}, 9);
    // One more byte makes the library report IPMI_DEVICE_FAILURE. The header bytes are still
    // filled in (0x30 + 1 = 0x31, 0xBD) and completion code 0x10 is set.
    EXPECT_EQ(ipmi.IPMIRequest(&over), IPMI_DEVICE_FAILURE);
    EXPECT_EQ(over.response[0], 0x31);
    EXPECT_EQ(over.response[1], 0xBD);
    EXPECT_EQ(over.response[2], 0x10);
}

TEST_F(IpmiLibraryTest, NoAnswerUsesEveryReceiveAttemptAndReports320) {
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    // Nothing comes back. The request is sent once and only the receive is repeated: five waits on
    // the device, each followed by a 50 ms sleep.
    sim.inject(Fault{FaultKind::NoAnswer, 0, 254, 0x30, 0xBD, 1});
    IPMICommandBuffer buffer = make_request({0x30, 0xBD}, 9);
    EXPECT_EQ(ipmi.IPMIRequest(&buffer), IPMI_DEVICE_FAILURE);
    // The response stays zeroed: callers test the result before the completion code.
    EXPECT_EQ(buffer.response[2], 0x00);
    EXPECT_EQ(device.waits(), 5);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(5, 50));
    EXPECT_EQ(sim.requests().size(), 1u);
}

TEST_F(IpmiLibraryTest, WithoutDeviceFivePassesThenOneStandardErrorLine) {
    // With no device path present, Initialize makes five passes over the three paths (15 open
    // attempts) and sleeps one second after each pass.
    device.set_device_paths({});
    ZRMIPMIInterfaceImpl ipmi;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ipmi.Initialize(), IPMI_INVALID_PARAMETER);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Can't open IPMI device\n");
    EXPECT_EQ(device.open_attempts(), 15);
    EXPECT_EQ(device.attempted_paths(),
              (std::set<std::string>{"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"}));
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(5, 1000));

    // A request on the session that could not open tries once more, then gives up.
    IPMICommandBuffer buffer = make_request({0x06, 0x02}, 10);
    ::testing::internal::CaptureStderr();
    // The failed session makes the request call Initialize again, which costs another 15 attempts,
    // bringing the total to 30. The request never reaches the controller.
    EXPECT_EQ(ipmi.IPMIRequest(&buffer), IPMI_INVALID_PARAMETER);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(device.open_attempts(), 30);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(IpmiLibraryTest, DeviceFoundUnderSecondPath) {
    // Only the second path exists, so the first pass succeeds on its second open, and no pass-end
    // sleep happens.
    device.set_device_paths({"/dev/ipmi/0"});
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    IPMICommandBuffer buffer = make_request({0x06, 0x02}, 10);
    EXPECT_EQ(ipmi.IPMIRequest(&buffer), IPMI_SUCCESS);
    EXPECT_EQ(device.open_attempts(), 2);
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(IpmiLibraryTest, BadBuffersAreRefusedWith257) {
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    // A null buffer is refused, as is a request of one byte or one longer than 255. A two-byte
    // request is the shortest accepted elsewhere, and none of these reach the simulator.
    EXPECT_EQ(ipmi.IPMIRequest(nullptr), IPMI_INVALID_PARAMETER);
    IPMICommandBuffer short_request = make_request({0x06});
    EXPECT_EQ(ipmi.IPMIRequest(&short_request), IPMI_INVALID_PARAMETER);
    IPMICommandBuffer long_request = make_request({0x06, 0x02});
    long_request.requestLength = 256;
    EXPECT_EQ(ipmi.IPMIRequest(&long_request), IPMI_INVALID_PARAMETER);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(IpmiLibraryTest, TwoInterfaceObjectsShareOneSession) {
    ZRMIPMIInterfaceImpl& first = open_interface();
    ZRMIPMIInterfaceImpl& second = open_interface();
    // The second Initialize on the same thread reuses the session opened by the first, so the
    // device is opened only once.
    EXPECT_EQ(device.opened(), 1);
    IPMICommandBuffer a = make_request({0x06, 0x02}, 10);
    IPMICommandBuffer b = make_request({0x30, 0xBD}, 9);
    EXPECT_EQ(first.IPMIRequest(&a), IPMI_SUCCESS);
    EXPECT_EQ(second.IPMIRequest(&b), IPMI_SUCCESS);
    EXPECT_EQ(device.opened(), 1);
    EXPECT_EQ(a.settings, b.settings);  // both point at the session's settings

    // Deleting one object ends the other's session: its next request opens anew.
    interfaces.erase(interfaces.begin());
    // Destroying the first object closes the shared device. The second object's next request then
    // opens a new session, which is why opened rises to 2.
    EXPECT_EQ(device.closed(), 1);
    IPMICommandBuffer c = make_request({0x06, 0x02}, 10);
    EXPECT_EQ(second.IPMIRequest(&c), IPMI_SUCCESS);
    EXPECT_EQ(device.opened(), 2);
}

TEST_F(IpmiLibraryTest, EachThreadHasItsOwnSessionAndDevice) {
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    std::vector<std::thread> threads;
    // Atomic because four worker threads increment it.
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t) {
        // Workers call IPMIRequest without their own Initialize. Each one's first request opens a
        // separate device for that thread, and Release closes it. The main thread's device stays
        // open, hence 5 opened and 4 closed for 4 × 25 = 100 answers.
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                IPMICommandBuffer buffer = make_request({0x30, 0xBD}, 9);
                if (ipmi.IPMIRequest(&buffer) == IPMI_SUCCESS && buffer.response[2] == 0)
                    ++answered;
            }
            ipmi.Release();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 100);
    EXPECT_EQ(device.opened(), 5);  // the main thread's and one per worker
    EXPECT_EQ(device.closed(), 4);
}

TEST_F(IpmiLibraryTest, SettingsGivenToInitializeBecomeLaterSessionsDefaults) {
    {
        ZRMIPMIInterfaceImpl first;
        ASSERT_EQ(first.Initialize(), IPMI_SUCCESS);
        // The third field is the number of receive attempts and the fourth the pause in
        // milliseconds, as CallerSettingsAreUsedWithoutConfigurationFile shows: {…, 3, 7} gives
        // three waits of 7 ms.
        IPMIRetryConfig two{60, 5, 2, 10, 0, 0};
        // This session was initialised earlier and keeps its values.
        ASSERT_EQ(first.Initialize(&two), IPMI_SUCCESS);
        // nullopt for the two command bytes leaves the fault untied to a particular command.
        sim.inject(Fault{FaultKind::NoAnswer, 0, 254, std::nullopt, std::nullopt, 1});
        IPMICommandBuffer buffer = make_request({0x30, 0xBD}, 9);
        EXPECT_EQ(first.IPMIRequest(&buffer), IPMI_DEVICE_FAILURE);
        EXPECT_EQ(device.waits(), 5);
        first.Release();
        // A new session of this thread takes the replaced defaults.
        ASSERT_EQ(first.Initialize(), IPMI_SUCCESS);
        sim.inject(Fault{FaultKind::NoAnswer, 0, 254, std::nullopt, std::nullopt, 1});
        IPMICommandBuffer again = make_request({0x30, 0xBD}, 9);
        EXPECT_EQ(first.IPMIRequest(&again), IPMI_DEVICE_FAILURE);
        EXPECT_EQ(device.waits(), 7);
    }
}

TEST_F(IpmiLibraryTest, CallerSettingsAreUsedWithoutConfigurationFile) {
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    IPMIRetryConfig mine{60, 5, 3, 7, 0, 0};
    sim.inject(Fault{FaultKind::NoAnswer, 0, 254, std::nullopt, std::nullopt, 1});
    IPMICommandBuffer buffer = make_request({0x30, 0xBD}, 9);
    // Without a configuration file the buffer's own settings decide: 3 waits with a 7 ms pause
    // each, and the library leaves the caller's pointer in place.
    buffer.settings = &mine;
    EXPECT_EQ(ipmi.IPMIRequest(&buffer), IPMI_DEVICE_FAILURE);
    EXPECT_EQ(device.waits(), 3);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(3, 7));
    EXPECT_EQ(buffer.settings, &mine);
}

struct ConfigCase {
    const char* name;
    const char* document;
    std::int32_t retry_count;     // expected session RetryCount
    std::int32_t retry_interval;  // expected session RetryInterval
    // from_file is the expected result of SettingsFromFile: true once a document was parsed, even
    // if it held no matching settings.
    bool from_file;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigFileTest : public IpmiLibraryTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigFileTest, SettingsComeFromTheFile) {
    const ConfigCase c = GetParam();
    // A null document leaves the folder without a configuration file.
    if (c.document != nullptr) write_text(work_dir() / "ZRMIPMIConfig.xml", c.document);
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    // The handler returns the calling thread's session, the one that open_interface has just
    // initialised.
    const ZRMIPMISession* session = ZRMIPMISessionHandler::GetInstance()->GetSession();
    ASSERT_NE(session->GetSettings(), nullptr);
    EXPECT_EQ(session->GetSettings()->RetryCount, c.retry_count);
    EXPECT_EQ(session->GetSettings()->RetryInterval, c.retry_interval);
    EXPECT_EQ(session->SettingsFromFile(), c.from_file);

    // With the file read, its settings replace whatever the caller put in.
    IPMIRetryConfig mine{60, 5, 4, 1, 0, 0};
    sim.inject(Fault{FaultKind::NoAnswer, 0, 254, std::nullopt, std::nullopt, 1});
    IPMICommandBuffer buffer = make_request({0x30, 0xBD}, 9);
    buffer.settings = &mine;
    EXPECT_EQ(ipmi.IPMIRequest(&buffer), IPMI_DEVICE_FAILURE);
    // From a file, the file's RetryCount wins over the caller's 4. For "absurd" that count is 0,
    // so there are no waits at all. Without a file the caller's 4 applies.
    EXPECT_EQ(device.waits(), c.from_file ? c.retry_count : 4);
}

// A leading space and "+20ms" still read as 2 and 20, so whitespace, a plus sign and trailing
// letters are accepted around the digits.
const char kRetryTwo[] =
    "<?xml version=\"1.0\"?><IPMIConfig><Device name=\"Default\"><Settings name=\"Default\">"
    "<RetryCount> 2</RetryCount><RetryInterval>+20ms</RetryInterval></Settings></Device>"
    "</IPMIConfig>";
// Lowercase name attributes do not match "Default", so no settings are taken from this file.
const char kLowerCase[] =
    "<IPMIConfig><Device name=\"default\"><Settings name=\"default\"><RetryCount>2</RetryCount>"
    "</Settings></Device></IPMIConfig>";
// The element names r, a and b differ from the first document, yet the values are found, so the
// lookup goes by the name attributes. -5 is raised to 0 and 99999999999 is lowered to 60000.
const char kAbsurd[] =
    "<r><a name=\"Default\"><b name=\"Default\"><RetryCount>-5</RetryCount>"
    "<RetryInterval>99999999999</RetryInterval></b></a></r>";
// &x; expands to nothing, leaving "3" as the RetryCount.
const char kEntity[] =
    "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
    "<r><a name=\"Default\"><b name=\"Default\"><RetryCount>&x;3</RetryCount></b></a></r>";
// An unterminated document fails to parse: the defaults stay and SettingsFromFile is false.
const char kBroken[] = "<r><a name=\"Default\">";

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFileTest,
    ::testing::Values(ConfigCase{"none", nullptr, 5, 50, false},
                      ConfigCase{"retry_two", kRetryTwo, 2, 20, true},
                      // No settings node: the defaults stay, yet the file counts as read.
                      ConfigCase{"lower_case", kLowerCase, 5, 50, true},
                      ConfigCase{"absurd", kAbsurd, 0, 60000, true},
                      // External entities are not loaded.
                      ConfigCase{"entity", kEntity, 3, 50, true},
                      ConfigCase{"broken", kBroken, 5, 50, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpmiLibraryTest, RetryCountZeroFromFileSendsOnceWithoutWaiting) {
    write_text(work_dir() / "ZRMIPMIConfig.xml", kAbsurd);
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    IPMICommandBuffer buffer = make_request({0x06, 0x02}, 10);
    // With zero receive attempts no answer is ever read, so even the cold reset that succeeds
    // elsewhere fails after a single send.
    EXPECT_EQ(ipmi.IPMIRequest(&buffer), IPMI_DEVICE_FAILURE);
    EXPECT_EQ(sim.requests().size(), 1u);
    EXPECT_EQ(device.waits(), 0);
}

TEST_F(IpmiLibraryTest, HexDumpOfColdResetBeforeSending) {
    IPMICommandBuffer buffer = make_request({0x06, 0x02}, 10);
    // Ten zero bytes are shown for the response because responseLength (10) decides how many bytes
    // the dump prints before anything is received.
    EXPECT_EQ(FormatIPMIDump(buffer),
              "\nIPMI Request :  0x06 0x02      IPMI Response :   0x00 0x00 0x00 0x00 0x00 0x00 "
              "0x00 0x00 0x00 0x00\n");
}

TEST_F(IpmiLibraryTest, HexDumpLeavesTokenDataOut) {
    IPMICommandBuffer buffer = make_request({0x30, 0xD6, 0x01, 0x06, 0x40, 0x00, 0x02, 0x00}, 72);
    // With redactResponse set, the dump prints only the first three response bytes, so the token
    // at offset 8 never appears even though 72 bytes were offered. Bytes are written in lowercase
    // hex.
    buffer.redactResponse = 1;
    buffer.response[0] = 0x31;
    buffer.response[1] = 0xD6;
    const char token[] = "secret-token";
    std::memcpy(buffer.response + 8, token, sizeof token);
    const std::string dump = FormatIPMIDump(buffer);
    EXPECT_EQ(dump,
              "\nIPMI Request :  0x30 0xd6 0x01 0x06 0x40 0x00 0x02 0x00      IPMI Response :   "
              "0x31 0xd6 0x00\n");
}

TEST_F(IpmiLibraryTest, TraceFileOnlyWithMarkerAndInTheLoggerFormat) {
    {
        ZRMIPMIInterfaceImpl ipmi;
        ASSERT_EQ(ipmi.Initialize(), IPMI_SUCCESS);
        IPMICommandBuffer buffer = make_request({0x06, 0x02}, 10);
        ipmi.IPMIRequest(&buffer);
    }
    // Without the qafdebuglog marker in the working folder, neither log file is created.
    EXPECT_FALSE(fs::exists(work_dir() / "zrmipmi_internal.log"));
    EXPECT_FALSE(fs::exists(work_dir() / "zrmipmi.log"));

    write_text(work_dir() / "qafdebuglog", "");
    // The stray message on the cold reset makes the library log its identifier mismatch, which is
    // checked below.
    sim.inject(Fault{FaultKind::StrayId, 0, 254, 0x06, 0x02, 1});
    {
        ZRMIPMIInterfaceImpl ipmi;
        ASSERT_EQ(ipmi.Initialize(), IPMI_SUCCESS);
        IPMICommandBuffer buffer = make_request({0x06, 0x02}, 10);
        ipmi.IPMIRequest(&buffer);
    }
    const std::string log = read_text(work_dir() / "zrmipmi_internal.log");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(fs::exists(work_dir() / "zrmipmi.log"));
    // The internal log is created readable and writable by its owner only.
    EXPECT_EQ(fs::status(work_dir() / "zrmipmi_internal.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // "%s %-5s : %s %s %-40s() %-30s:%3d " then the message.
    const std::regex line(
        "ZRMIPMILibrary (INFO |ERROR|DEBUG) : \\S+ \\S+ (.{40,})\\(\\) (.{30,}):([ 0-9]{3,}) (.*)");
    // Groups of the pattern: 1 level, 2 function name padded to 40, 3 file name padded to 30, 4
    // line number, 5 message.
    std::istringstream lines(log);
    std::string text;
    int checked = 0;
    bool saw_mismatch = false, saw_started = false;
    while (std::getline(lines, text)) {
        // Lines without the prefix continue a multi-line dump and are skipped.
        if (text.rfind("ZRMIPMILibrary", 0) != 0) continue;  // continuation of a dump
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        ++checked;
        if (m[5].str().find("Mismatch in message id for id number") == 0) saw_mismatch = true;
        if (m[5].str() == "Started Logging for ZRMIPMI Library") {
            saw_started = true;
            // "Initialize" is 10 characters, so 30 spaces pad it to the 40-wide field.
            EXPECT_EQ(m[2].str(), std::string("Initialize") + std::string(30, ' '));
            EXPECT_EQ(m[3].str(), "ZRMIPMIInterfaceImpl.cpp      ");
        }
    }
    EXPECT_GT(checked, 20);
    EXPECT_TRUE(saw_mismatch);
    EXPECT_TRUE(saw_started);
    // The dump's own lines are continuation lines of its trace line.
    EXPECT_NE(log.find("\n  | IPMI Request :  0x06 0x02      IPMI Response :  "),
              std::string::npos);
}

// ---- driver manager ---------------------------------------------------------

struct DriverCase {
    const char* name;
    std::vector<std::string> listed;    // modules lsmod shows
    std::vector<std::string> loadable;  // modules modprobe can load
    // result is what IsIPMIDriverAvailable returns: 0 when the modules end up usable, 1 when none
    // could be loaded.
    std::uint32_t result;
    std::vector<std::string> programs;  // after the check and the destructor
    std::vector<std::uint64_t> sleeps;
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class DriverManagerTest : public SimulatedHost, public ::testing::WithParamInterface<DriverCase> {
  protected:
    // lsmod prints a header plus each listed module. modprobe succeeds only for loadable names and
    // otherwise returns 1 << 8, a wait status carrying exit code 1. Every other program succeeds.
    int run(const std::vector<std::string>& argv, std::string* output) override {
        const DriverCase& c = GetParam();
        const std::string program = fs::path(argv[0]).filename();
        if (program == "lsmod") {
            if (output != nullptr) {
                *output = "Module                  Size  Used by\n";
                for (const auto& m : c.listed) *output += m + "  4096  0\n";
            }
            return 0;
        }
        if (program == "modprobe") {
            return std::count(c.loadable.begin(), c.loadable.end(), argv[1]) ? 0 : 1 << 8;
        }
        return 0;
    }
};

TEST_P(DriverManagerTest, LoadsWhatIsMissingAndUnloadsWhatItLoaded) {
    const DriverCase& c = GetParam();
    std::uint32_t result = 0;
    {
        // The manager lives in its own scope so that its destructor's unloads are recorded before
        // the checks.
        DriverManager manager;
        result = manager.IsIPMIDriverAvailable();
    }
    EXPECT_EQ(result, c.result);
    const std::vector<std::string> all = program_names();
    std::vector<std::string> programs;
    for (const auto& p : all) {
        if (p != "lsmod") programs.push_back(p);
    }
    EXPECT_EQ(programs, c.programs);
    // lsmod runs exactly three times whatever was missing, so it is filtered out of the program
    // list and counted separately.
    EXPECT_EQ(std::count(all.begin(), all.end(), "lsmod"), 3);
    // Each successful modprobe is followed by a 3000 ms sleep. In only_some_loads_succeed two of
    // three loads work, giving {3000, 3000}.
    EXPECT_EQ(recorded_sleeps(), c.sleeps);
    for (const auto& argv : commands) EXPECT_EQ(argv[0][0], '/') << "absolute program path";
}

// The destructor unloads in the reverse of load order and only the modules whose load succeeded.
// Only nothing_loadable returns 1.
INSTANTIATE_TEST_SUITE_P(
    Modules, DriverManagerTest,
    ::testing::Values(
        DriverCase{"all_loaded", {"ipmi_msghandler", "ipmi_devintf", "ipmi_si"}, {}, 0, {}, {}},
        DriverCase{"si_missing",
                   {"ipmi_msghandler", "ipmi_devintf"},
                   {"ipmi_si"},
                   0,
                   {"modprobe ipmi_si", "rmmod ipmi_si"},
                   {3000}},
        // A module whose load failed is never unloaded: nothing of ours is
        // there, and another program may load it meanwhile.
        DriverCase{"devintf_not_loadable",
                   {"ipmi_msghandler", "ipmi_si"},
                   {},
                   0,
                   {"modprobe ipmi_devintf"},
                   {}},
        DriverCase{"nothing_loadable",
                   {},
                   {},
                   1,
                   {"modprobe ipmi_msghandler", "modprobe ipmi_devintf", "modprobe ipmi_si"},
                   {}},
        DriverCase{"all_missing_all_loadable",
                   {},
                   {"ipmi_msghandler", "ipmi_devintf", "ipmi_si"},
                   0,
                   {"modprobe ipmi_msghandler", "modprobe ipmi_devintf", "modprobe ipmi_si",
                    "rmmod ipmi_si", "rmmod ipmi_devintf", "rmmod ipmi_msghandler"},
                   {3000, 3000, 3000}},
        DriverCase{"only_some_loads_succeed",
                   {},
                   {"ipmi_msghandler", "ipmi_si"},
                   0,
                   {"modprobe ipmi_msghandler", "modprobe ipmi_devintf", "modprobe ipmi_si",
                    "rmmod ipmi_si", "rmmod ipmi_msghandler"},
                   {3000, 3000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpmiLibraryTest, ModulesMissingMakeInitializeReturnOneWithoutSession) {
    // Every program fails, so all loads fail and Initialize returns 1 before trying to open a
    // device.
    quon::testing::set_program_runner_for_testing(
        [](const std::vector<std::string>&, std::string*) { return 1 << 8; });
    ZRMIPMIInterfaceImpl ipmi;
    EXPECT_EQ(ipmi.Initialize(), 1u);
    EXPECT_EQ(device.open_attempts(), 0);
    // The loads failed, so nothing is unloaded and nothing waits.
    EXPECT_TRUE(recorded_sleeps().empty());
    for (const auto& name : program_names()) EXPECT_EQ(name.rfind("rmmod", 0), std::string::npos);
}

TEST_F(IpmiLibraryTest, OnEsxiNoModuleCommandRuns) {
    // A VMkernel system name makes the library skip the module check, so no command runs and the
    // request still succeeds.
    quon::base::testing::set_uname_for_testing([](struct utsname& u) {
        u = {};
        std::strcpy(u.sysname, "VMkernel");
        std::strcpy(u.release, "7.0.3");
        return 0;
    });
    ZRMIPMIInterfaceImpl& ipmi = open_interface();
    IPMICommandBuffer buffer = make_request({0x06, 0x02}, 10);
    EXPECT_EQ(ipmi.IPMIRequest(&buffer), IPMI_SUCCESS);
    EXPECT_TRUE(commands.empty());
    // The empty hook restores the real uname for later tests.
    quon::base::testing::set_uname_for_testing({});
}

}  // namespace
}  // namespace quon::platform_test
