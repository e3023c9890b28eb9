// The silent flow's -qi report: the heading and one "FQDD,version" line per
// device, each a package-log line of its own where automation reads them, and
// the same on the console.
#include "runner/flows/silent_mode.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/logger.h"
#include "flows_test_util.h"

namespace quon {
namespace {

using testing::read_file;

const std::string kHeading = "Supported Device Details for Selective Update ......";

struct DeviceReport {
    const char* name;
    ResultCode validation;
    std::vector<std::pair<std::string, std::string>> devices;  // FQDD, version
    ResultCode result;
    std::vector<std::string> package_lines;  // from the heading on; none: no heading
    std::string console;
    friend std::ostream& operator<<(std::ostream& os, const DeviceReport& c) {
        return os << c.name;
    }
};

// The non-empty lines of a log.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class SelectiveDeviceReport : public testing::FlowsTest,
                              public ::testing::WithParamInterface<DeviceReport> {};

TEST_P(SelectiveDeviceReport, OnePackageLogLinePerDevice) {
    const DeviceReport& c = GetParam();
    InvokerContext context("en");
    for (const auto& [fqdd, version] : c.devices) {
        InventoryDevice device;
        device.fqdd = fqdd;
        device.version = version;
        context.validation.inventory.devices.push_back(device);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(report_selective_devices(c.validation, context), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);

    const std::vector<std::string> lines = lines_of(read_file(package_log));
    std::vector<std::string> from_heading;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != kHeading) continue;
        from_heading.assign(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
        break;
    }
    EXPECT_EQ(from_heading, c.package_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectiveDeviceReport,
    ::testing::Values(
        DeviceReport{"TwoDevices",
                     rc::Success,
                     {{"RAID.Slot.1-1", "0.9.5"}, {"RAID.Slot.2-1", "1.0.0"}},
                     rc::Success,
                     {kHeading, "RAID.Slot.1-1,0.9.5", "RAID.Slot.2-1,1.0.0"},
                     kHeading + "\nRAID.Slot.1-1,0.9.5\nRAID.Slot.2-1,1.0.0\n"},
        DeviceReport{"NoDevices", rc::Success, {}, rc::Success, {kHeading}, kHeading + "\n"},
        // A refused package lists nothing, and its heading stays out of the package log.
        DeviceReport{"RefusedPackage",
                     rc::QualificationError,
                     {{"RAID.Slot.1-1", "0.9.5"}},
                     rc::QualificationError,
                     {},
                     kHeading + "\nhis Update Package is not compatible with your system "
                                "configuration.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon
