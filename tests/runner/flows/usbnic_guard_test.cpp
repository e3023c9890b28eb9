// The USB-NIC session guard against a fake library side: the interface is
// switched on for a Redfish package and switched off again only when this run
// switched it on, whatever the first state read gave.
#include "runner/flows/usbnic_guard.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "documents/text_files.h"
#include "flows_test_util.h"

namespace quon {
namespace {

using testing::read_file;
using testing::utf16le;
using testing::write_file;

// A channel configuration naming a Redfish module, the word in capitals.
const std::string kRedfishConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Config><Module "
    "path=\"lib/libREDFISHchannel.so\"/>"
    "</Config>\n";

class UsbNicGuard : public testing::FlowsTest {
  protected:
    std::vector<std::string> nic_calls() const {
        std::vector<std::string> calls;
        for (const auto& c : fake.calls)
            if (c.rfind("usbnic_", 0) == 0) calls.push_back(c);
        return calls;
    }
};

struct SessionCase {
    const char* name;
    std::int32_t status;
    std::int32_t enable_result;
    std::int32_t disable_result;
    std::vector<std::string> calls;     // the whole session, begin and end
    std::vector<std::string> lines;     // debug lines that must be there
    std::int32_t take_over_result = 0;  // usbnic_take_over_abandoned
    friend std::ostream& operator<<(std::ostream& os, const SessionCase& c) { return os << c.name; }
};

class UsbNicSession : public UsbNicGuard, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(UsbNicSession, LeavesTheInterfaceAsItWasFound) {
    const SessionCase& c = GetParam();
    write_file("config.xml", utf16le(kRedfishConfig));
    fake.usbnic_status = c.status;
    fake.usbnic_enable_result = c.enable_result;
    fake.usbnic_disable_result = c.disable_result;
    fake.usbnic_take_over_result = c.take_over_result;

    begin_usbnic_session();
    end_usbnic_session();

    EXPECT_EQ(nic_calls(), c.calls);
    for (const auto& line : c.lines) EXPECT_TRUE(logged(line)) << line << "\n" << debug_text();
}

INSTANTIATE_TEST_SUITE_P(
    States, UsbNicSession,
    ::testing::Values(
        SessionCase{
            "OffIsEnabledThenDisabled",
            0,
            0,
            0,
            {"usbnic_get_status", "usbnic_enable", "usbnic_disable"},
            {"UsbNicStateGuard::capture_usbnic_status initial usbnic status =0",
             "USBNIC enabled successfully; will restore to disabled after QAF.",
             "restore() initial_status0, changed status =true", "restore: usbnic_disable() rc=0",
             // Discarding the guard restores once more, with nothing left to undo.
             "restore() initial_status0, changed status =false",
             "restore skipped (no state change to undo)."}},
        SessionCase{
            "OnIsLeftAlone",
            1,
            0,
            0,
            {"usbnic_get_status", "usbnic_take_over_abandoned"},
            {"USBNIC already enabled; no action.", "restore skipped (no state change to undo)."}},
        // Left on by a run that was killed before its end: switched off at
        // the end of this one, as if this run had switched it on.
        SessionCase{
            "LeftOnByAnEndedRunIsDisabled",
            1,
            0,
            0,
            {"usbnic_get_status", "usbnic_take_over_abandoned", "usbnic_disable"},
            {"USBNIC left enabled by an ended run; will restore to disabled after QAF.",
             "restore() initial_status0, changed status =true", "restore: usbnic_disable() rc=0"},
            1},
        // A state read that failed: the enable finds the interface off or on,
        // and the library's disable undoes a switch-on it made, and sends
        // nothing for one it found on.
        SessionCase{
            "UnknownIsEnabledAndItsSwitchOnUndone",
            2,
            0,
            0,
            {"usbnic_get_status", "usbnic_enable", "usbnic_disable"},
            {"USBNIC initial state unknown (raw=2); attempting enable...",
             "USBNIC enable (unknown initial) rc=0",
             "restore() initial_status2, changed status =true", "restore: usbnic_disable() rc=0"}},
        // A failed enable may have switched the interface on before it failed.
        SessionCase{"FailedEnableIsUndoneAsFarAsItSwitchedOn",
                    0,
                    0xE000,
                    0,
                    {"usbnic_get_status", "usbnic_enable", "usbnic_disable"},
                    {"USBNIC enable failed rc=57344", "restore: usbnic_disable() rc=0"}},
        // A failed switch-off is tried once more when the guard is discarded.
        SessionCase{"FailedDisableIsRetried",
                    0,
                    0,
                    0xE000,
                    {"usbnic_get_status", "usbnic_enable", "usbnic_disable", "usbnic_disable"},
                    {"restore: usbnic_disable() rc=57344"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbNicGuard, WithoutARedfishModuleTheInterfaceIsNeverTouched) {
    // No config.xml at all.
    EXPECT_FALSE(checkRedfishModuleExists());
    begin_usbnic_session();
    end_usbnic_session();
    EXPECT_TRUE(nic_calls().empty());
    EXPECT_TRUE(logged("checkRedfishModuleExists(): config.xml file not found -> return false"));

    // A configuration that names other modules only.
    write_file("config.xml", utf16le("<Config><Module path=\"lib/libipmichannel.so\"/></Config>"));
    EXPECT_FALSE(checkRedfishModuleExists());
    fake.usbnic_status = 0;
    begin_usbnic_session();
    end_usbnic_session();
    EXPECT_TRUE(nic_calls().empty());
}

TEST_F(UsbNicGuard, RedfishIsFoundInAnyCaseAndAnyByteOrder) {
    write_file("config.xml", utf16le(kRedfishConfig));
    EXPECT_TRUE(checkRedfishModuleExists());
    std::string big_endian = "\xFE\xFF";
    for (const char c : std::string("<m>RedFish</m>")) {
        big_endian += '\0';
        big_endian += c;
    }
    write_file("config.xml", big_endian);
    EXPECT_TRUE(checkRedfishModuleExists());
}

// config.xml is bounded as every document the run reads: one over the bound
// (here sparse, 192 MiB) is refused before it is read, said in the logs and
// on the console, and the interface is left as it is; one at the bound is read.
TEST_F(UsbNicGuard, AConfigurationOverTheBoundIsRefusedUnread) {
    const std::string said =
        "The channel configuration config.xml could not be read: it is "
        "larger than " +
        std::to_string(textfile::kMaxDocumentBytes) + " bytes; the USB-NIC was not switched on";
    fake.usbnic_status = 0;
    auto sized_config = [](off_t size) {
        write_file("config.xml", utf16le(kRedfishConfig));
        ASSERT_EQ(::truncate("config.xml", size), 0);
    };

    sized_config(off_t{192} << 20);
    rusage before{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
    ::testing::internal::CaptureStdout();
    begin_usbnic_session();
    const std::string console = ::testing::internal::GetCapturedStdout();
    rusage after{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB taken by the refusal";
    end_usbnic_session();
    EXPECT_TRUE(nic_calls().empty());
    EXPECT_EQ(console, said + "\n");
    EXPECT_NE(read_file(support_log).find(said), std::string::npos) << read_file(support_log);
    EXPECT_TRUE(
        logged("checkRedfishModuleExists(): failed to read/parse config.xml: it is larger "
               "than " +
               std::to_string(textfile::kMaxDocumentBytes) + " bytes"))
        << debug_text();

    sized_config(static_cast<off_t>(textfile::kMaxDocumentBytes));
    EXPECT_TRUE(checkRedfishModuleExists());
}

TEST_F(UsbNicGuard, TheFirstSessionOfTheProcessDecides) {
    write_file("config.xml", utf16le(kRedfishConfig));
    fake.usbnic_status = 0;
    begin_usbnic_session();
    fake.usbnic_status = 1;
    begin_usbnic_session();  // does not capture again
    EXPECT_EQ(fake.count("usbnic_get_status"), 1u);
    end_usbnic_session();
    EXPECT_EQ(fake.count("usbnic_disable"), 1u) << "the first session found it off";
}

TEST_F(UsbNicGuard, EndWithoutAnySessionDoesNothing) {
    end_usbnic_session();
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(logged("end_usbnic_session() entry"));
    EXPECT_FALSE(logged("end_usbnic_session() exit"));
}

}  // namespace
}  // namespace quon
