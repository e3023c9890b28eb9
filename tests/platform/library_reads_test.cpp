// The host platform's files in the extraction folder, replaced by what an
// installer left there: the debug marker (looked at by the platform facade
// and by the IPMI library before it opens its logs) and the IPMI library's
// configuration. None is read, nothing waits, and the run is told what stood
// there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "base/CDebugLogger.h"
#include "base/ZRMString.h"
#include "base/testing_hooks.h"
#include "platform/LinuxImpl.h"
#include "platform/ZRMIPMIInterfaceImpl.h"
#include "platform/ZRMIPMIXMLConfiguration.h"
#include "support/left_in_folder.h"
#include "support/reset_between_tests.h"

QUON_RESET_BEFORE_EACH_TEST(quon::base::testing::reset_base_state_for_testing);

namespace {

using quon::testing::LeftInFolder;
using quon::testing::LeftRow;

// A whole configuration: one that was read would be taken.
const std::string kConfiguration =
    "<ZRMConfig><Device name=\"Default\"><Config name=\"Default\"><RetryCount>2</RetryCount>"
    "</Config></Device></ZRMConfig>";

struct Reader {
    const char* name;
    const char* file;
    // True when the file was taken as there.
    bool (*read)();
};

const Reader kReaders[] = {
    {"TheFacadesMarker", kQafDebugLogMarker,
     [] { return PlatformIsFileExists(kQafDebugLogMarker); }},
    {"TheIpmiLibrarysMarker", kQafDebugLogMarker,
     [] {
         ZRMIPMIInterfaceImpl::SetupLogging();
         return std::filesystem::exists("zrmipmi_internal.log");
     }},
    {"TheIpmiConfiguration", "ZRMIPMIConfig.xml",
     [] {
         return ZRMIPMIXMLConfig(ZRMString("ZRMIPMIConfig.xml", ZRMStringEncoding::UTF8))
             .Initialize();
     }},
};

class LibraryReads : public ::testing::TestWithParam<std::tuple<Reader, LeftRow>> {};

TEST_P(LibraryReads, AreNotTakenAndTheRunIsToldWhatStoodThere) {
    const auto& [reader, row] = GetParam();
    LeftInFolder folder(kConfiguration);
    if (!folder.leave(reader.file, row.left))
        GTEST_SKIP() << "cannot leave " << row.kind << " here";
    const quon::testing::ChildReport child = quon::testing::outcome_in_child(
        [&] { return std::string(reader.read() ? "taken" : "not taken"); });
    ASSERT_TRUE(child.ran);
    ASSERT_FALSE(child.hung) << "the read waited";
    EXPECT_EQ(child.text.substr(0, child.text.find('\n')), "not taken") << child.text;
    EXPECT_NE(child.text.find((folder.folder() / reader.file).string() + " is " + row.kind +
                              ", not a regular file: not read"),
              std::string::npos)
        << child.text;
}

INSTANTIATE_TEST_SUITE_P(LeftByAnInstaller, LibraryReads,
                         ::testing::Combine(::testing::ValuesIn(kReaders),
                                            ::testing::ValuesIn(quon::testing::kLeftAtAFileRead)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A regular configuration in the folder is still read.
TEST(LibraryReads, ARegularConfigurationIsRead) {
    LeftInFolder folder(kConfiguration);
    std::filesystem::copy_file(folder.outside(), folder.folder() / "ZRMIPMIConfig.xml");
    ZRMIPMIXMLConfig config(ZRMString("ZRMIPMIConfig.xml", ZRMStringEncoding::UTF8));
    int retries = 0;
    EXPECT_TRUE(config.GetConfigInt("RetryCount", &retries));
    EXPECT_EQ(retries, 2);
    config.FreeDocument();
}

}  // namespace
