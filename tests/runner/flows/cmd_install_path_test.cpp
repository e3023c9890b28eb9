// The application install path: the placeholder between the first two "$"
// signs of the "InstallPath" feature is replaced by the given path.
#include "runner/flows/cmd_install_path.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "flows_test_util.h"

namespace quon {
namespace {

using testing::write_file;

// One row of the table: the component type, what goes inside FeatureSet, and the expected status,
// formed command and log line.
struct TemplateCase {
    const char* name;
    std::string component_type;
    std::string feature;  // the FeatureSet's content; empty: none
    std::uint8_t status;
    std::string formed;
    std::string line;
    // Printing only the name makes gtest show a failing row by its case name rather than by its
    // bytes.
    friend std::ostream& operator<<(std::ostream& os, const TemplateCase& c) {
        return os << c.name;
    }
};

class InstallPath : public testing::FlowsTest,
                    public ::testing::WithParamInterface<TemplateCase> {};

// Each case writes its own PIEConfig.xml and then forms the path. The path holds a space to show
// it goes in verbatim, unquoted: "./setup -p $PATH$ -q" becomes "./setup -p /opt/My App -q".
TEST_P(InstallPath, ReplacesThePlaceholder) {
    const TemplateCase& c = GetParam();
    write_file("PIEConfig.xml",
               "<PIEConfig><FeatureSet>" + c.feature + "</FeatureSet></PIEConfig>");
    const auto [status, formed] = form_application_install_path(c.component_type, "/opt/My App");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(formed, c.formed);
    EXPECT_TRUE(logged(c.line)) << debug_text();
}

// Wraps a template as the commandLine value of the Feature named InstallPath.
std::string feature(const std::string& value) {
    return "<Feature name=\"InstallPath\"><commandLine value=\"" + value + "\"/></Feature>";
}

// Only the first two "$" bound the placeholder, so in "./i $x$ $y" the third stays. A leading "$",
// no "$", an empty "$$" and a lone "$" all give status 1, an empty result and one of two messages.
// DRVR fails even with a valid template.
INSTANTIATE_TEST_SUITE_P(
    Templates, InstallPath,
    ::testing::Values(TemplateCase{"Application", "APAC", feature("./setup -p $PATH$ -q"), 0,
                                   "./setup -p /opt/My App -q",
                                   "Appln Installpath : [./setup -p /opt/My App -q]"},
                      TemplateCase{"ThirdDollarStaysInTheSuffix", "APAC", feature("./i $x$ $y"), 0,
                                   "./i /opt/My App $y",
                                   "Appln Installpath : [./i /opt/My App $y]"},
                      TemplateCase{"DriverPackage", "DRVR", feature("./i $PATH$"), 1, "",
                                   "Install Path option is supported only in application QAF."},
                      TemplateCase{"NoFeature", "APAC", "", 1, "",
                                   "InstallPath tag is not found in PIEConfig.xml!!!"},
                      TemplateCase{"PlaceholderAtTheStart", "APAC", feature("$PATH$/setup"), 1, "",
                                   "Installpath not able to find $PATH!!!"},
                      TemplateCase{"NoDollar", "APAC", feature("./setup"), 1, "",
                                   "Installpath not able to find $PATH!!!"},
                      TemplateCase{"EmptyPlaceholder", "APAC", feature("./i $$"), 1, "",
                                   "Installpath not able to find PATH$!!!"},
                      TemplateCase{"OneDollarOnly", "APAC", feature("./i $PATH"), 1, "",
                                   "Installpath not able to find PATH$!!!"}),
    [](const auto& info) { return std::string(info.param.name); });

class InstallPathConfig : public testing::FlowsTest {};

// No PIEConfig.xml is written here, so reading the configuration itself fails.
TEST_F(InstallPathConfig, WithoutConfigurationFails) {
    const auto [status, formed] = form_application_install_path("APAC", "/opt/x");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(formed, "");
    bool found = false;
    for (const auto& m : debug_messages())
        found = found || m.rfind(" Parsing PIEConfig.xml failed!!! ", 0) == 0;
    EXPECT_TRUE(found) << debug_text();
}

}  // namespace
}  // namespace quon
