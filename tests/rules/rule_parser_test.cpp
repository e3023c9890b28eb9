// The rule document parser: ActivationRules text to a sorted rule list.
#include "rules/rule_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quon::rules {
namespace {

// The input devices: one PCI network card and one non-PCI firmware.
DeviceList InputDevices() {
    // The NIC's sub IDs are stored upper-case ("1D6A", "1F9C"), while most rule texts below give
    // them lower-case. Cases such as DeviceOwnAttributes still expect a match. The ToString check
    // in the copy test shows that the second PCIInfo field is the sub vendor ID.
    DeviceList devices;
    // DeviceList holds unique pointers, so each device is built on the heap and moved in. The
    // whole list is then returned by move.
    auto nic = std::make_unique<DeviceComponentDetails>();
    nic->isPCI = true;
    nic->pciInfos = {PCIInfo{"8086", "1D6A", "1572", "1F9C", ""}};
    nic->componentType = "DRVR";
    nic->version = "1.9.0";
    nic->packageVersion = "1.10.0";
    devices.push_back(std::move(nic));
    auto firmware = std::make_unique<DeviceComponentDetails>();
    // This device has no PCI info, so only a rule that names componentID 159 can pick it.
    // NonPciComponent matches it through type FRMW and version "2.1.0", an exact string: the same
    // rule with "2.1" fails.
    firmware->componentID = "159";
    firmware->componentType = "FRMW";
    firmware->version = "2.1.0";
    firmware->packageVersion = "2.2.0";
    devices.push_back(std::move(firmware));
    return devices;
}

// The expected state of one rule at its position after sorting. The type numbers follow from the
// cases below. 0 means no requirement, 1 is ContainerPowerCycleRequiredRule, 2 is
// RebootRequiredRule and 3 is BMCResetRequiredRule. The last field is what Evaluate returns.
struct RuleExpect {
    int index;
    int type;
    std::string message;
    bool holds;
};

// The name becomes the test-name suffix through the lambda at the end of the instantiation, so
// each name must be a valid, unique identifier.
struct ParserCase {
    const char* name;
    std::string xml;
    bool parses;  // false: no rule list
    std::vector<RuleExpect> rules;
};

std::string Rules(const std::string& body) {
    return "<ActivationRules>" + body + "</ActivationRules>";
}

// Matches the NIC through a PCIInfo child of Device rather than through attributes on Device
// itself.
const std::string kNicRule =
    "<ComponentRule><Device><PCIInfo vendorID=\"8086\" deviceID=\"1572\" subVendorID=\"1d6a\" "
    "subDeviceID=\"1f9c\"/></Device></ComponentRule>";
// Names a device that is not in InputDevices, so any ComponentRule built from it evaluates false.
const std::string kOtherRule =
    "<ComponentRule><Device vendorID=\"14e4\" deviceID=\"16d7\" subVendorID=\"1\" "
    "subDeviceID=\"2\"/></ComponentRule>";

class ParserTable : public ::testing::TestWithParam<ParserCase> {};

// Parses the case's text against the fixed device list. It then checks either that there is no
// list, or the rule count and each rule in index order.
TEST_P(ParserTable, BuildsTheRules) {
    const ParserCase& c = GetParam();
    const DeviceList devices = InputDevices();
    // The devices are destroyed at the end of the test body. The separate copy test shows that the
    // list does not depend on them outliving the parse.
    std::unique_ptr<WYRRuleList> list = ParseActivationRules(c.xml, devices);
    // Documents that yield no Rule element, or that fail to parse at all, give a null list rather
    // than an empty one.
    if (!c.parses) {
        EXPECT_EQ(list, nullptr);
        return;
    }
    ASSERT_NE(list, nullptr);
    // This is an ASSERT rather than an EXPECT so that At(i) below is never called past the end of
    // a shorter list.
    ASSERT_EQ(list->Count(), c.rules.size());
    for (size_t i = 0; i < c.rules.size(); ++i) {
        const WYRRuleRootElement& rule = list->At(i);
        EXPECT_EQ(rule.GetIndex(), c.rules[i].index) << "rule " << i;
        EXPECT_EQ(rule.GetRequirementType(), c.rules[i].type) << "rule " << i;
        EXPECT_EQ(rule.GetMessage(), c.rules[i].message) << "rule " << i;
        // At hands out a const reference while Evaluate is non-const, so the test casts the
        // constness away to call it.
        EXPECT_EQ(const_cast<WYRRuleRootElement&>(rule).Evaluate(), c.rules[i].holds)
            << "rule " << i;
    }
}

// IndexConversion traces how index text becomes a number. "2abc" gives 2. "abc" and a missing
// index give 0. " -4" gives -4 and "+7" gives 7. "4294967297" (2^32+1) keeps only its low 32 bits
// and gives 1. Sorted ascending, that is -4, 0, 0, 1, 2, 7. LastRequirementWins shows that of two
// requirement elements in one rule, the later one (3) is kept. The NestedRule cases show that an
// inner Rule and all of its subtree are ignored, including its requirement.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParserTable,
    ::testing::Values(
        ParserCase{"NoRules", "<ActivationRules/>", false, {}},
        ParserCase{"OnlyText", Rules(" <!-- none --> "), false, {}},
        ParserCase{
            "WrongRoot", "<Activationrules><Rule index=\"1\"/></Activationrules>", false, {}},
        ParserCase{"NotXml", "<ActivationRules><Rule>", false, {}},
        ParserCase{"LowerCaseOrPluralRuleIgnored",
                   Rules("<rule index=\"1\"><RebootRequiredRule/></rule><Rules index=\"2\"/>"),
                   false,
                   {}},
        ParserCase{"MessageAndAndWithReboot",
                   Rules("<Rule index=\"1\" name=\"nic\"><Message text=\"Reboot now.\"/><AND>" +
                         kNicRule + "<RebootRequiredRule/></AND></Rule>"),
                   true,
                   {{1, 2, "Reboot now.", true}}},
        ParserCase{
            "AndWithOtherDeviceFails",
            Rules("<Rule index=\"1\"><AND>" + kOtherRule + "<RebootRequiredRule/></AND></Rule>"),
            true,
            {{1, 2, "", false}}},
        ParserCase{"RebootUnderNot",
                   Rules("<Rule index=\"1\"><NOT><RebootRequiredRule/></NOT></Rule>"),
                   true,
                   {{1, 2, "", false}}},
        ParserCase{
            "LastRequirementWins",
            Rules("<Rule index=\"1\"><OR><RebootRequiredRule/><BMCResetRequiredRule/></OR></Rule>"),
            true,
            {{1, 3, "", true}}},
        ParserCase{"PowerCycle",
                   Rules("<Rule index=\"1\"><ContainerPowerCycleRequiredRule/></Rule>"),
                   true,
                   {{1, 1, "", true}}},
        ParserCase{"RequirementsStayWithTheirRule",
                   Rules("<Rule index=\"1\"><BMCResetRequiredRule/></Rule><Rule index=\"2\">" +
                         kNicRule + "</Rule>"),
                   true,
                   {{1, 3, "", true}, {2, 0, "", true}}},
        ParserCase{"SortedByIndex",
                   Rules("<Rule index=\"3\"><SystemRule/></Rule><Rule index=\"1\"><OSRule/></Rule>"
                         "<Rule index=\"2\"><ContextLabel/></Rule>"),
                   true,
                   {{1, 0, "", false}, {2, 0, "", false}, {3, 0, "", false}}},
        ParserCase{"IndexConversion",
                   Rules("<Rule index=\"2abc\"/><Rule index=\"abc\"/><Rule/><Rule index=\" -4\"/>"
                         "<Rule index=\"+7\"/><Rule index=\"4294967297\"/>"),
                   true,
                   {{-4, 0, "", false},
                    {0, 0, "", false},
                    {0, 0, "", false},
                    {1, 0, "", false},
                    {2, 0, "", false},
                    {7, 0, "", false}}},
        ParserCase{"FirstMessageOnly",
                   Rules("<Rule index=\"1\"><Message text=\"one\"/><Message text=\"two\"/></Rule>"),
                   true,
                   {{1, 0, "one", false}}},
        ParserCase{"LastConditionDecides",
                   Rules("<Rule index=\"1\">" + kNicRule + "<OR>" + kOtherRule + "</OR></Rule>"),
                   true,
                   {{1, 0, "", false}}},
        ParserCase{
            "DevicePciInfoChildrenWin",
            Rules("<Rule index=\"1\"><ComponentRule><Device vendorID=\"14e4\" deviceID=\"1\" "
                  "subVendorID=\"2\" subDeviceID=\"3\"><PCIInfo vendorID=\"8086\" "
                  "deviceID=\"1572\" subVendorID=\"1D6A\" subDeviceID=\"1F9C\"/></Device>"
                  "</ComponentRule></Rule>"),
            true,
            {{1, 0, "", true}}},
        ParserCase{"DeviceOwnAttributes",
                   Rules("<Rule index=\"1\"><ComponentRule><Device vendorID=\"8086\" "
                         "deviceID=\"1572\" subVendorID=\"1d6a\" subDeviceID=\"1f9c\"/>"
                         "</ComponentRule></Rule>"),
                   true,
                   {{1, 0, "", true}}},
        ParserCase{
            "SeveralDevicesAddUp",
            Rules("<Rule index=\"1\"><ComponentRule>" +
                  std::string("<Device vendorID=\"14e4\" deviceID=\"1\" subVendorID=\"2\" "
                              "subDeviceID=\"3\"/><Device vendorID=\"8086\" deviceID=\"1572\" "
                              "subVendorID=\"1d6a\" subDeviceID=\"1f9c\"/>") +
                  "</ComponentRule></Rule>"),
            true,
            {{1, 0, "", true}}},
        ParserCase{
            "NonPciComponent",
            Rules("<Rule index=\"1\"><ComponentRule version=\"2.1.0\"><Device componentID=\"159\"/>"
                  "<ComponentType value=\"FRMW\"/></ComponentRule></Rule>"),
            true,
            {{1, 0, "", true}}},
        ParserCase{
            "NonPciComponentVersionDiffers",
            Rules("<Rule index=\"1\"><ComponentRule version=\"2.1\"><Device componentID=\"159\"/>"
                  "<ComponentType value=\"FRMW\"/></ComponentRule></Rule>"),
            true,
            {{1, 0, "", false}}},
        ParserCase{
            "LaterComponentTypeReplaces",
            Rules(
                "<Rule index=\"1\"><ComponentRule version=\"2.1.0\"><ComponentType value=\"FRMW\"/>"
                "<Device componentID=\"159\"/><ComponentType "
                "value=\"BIOS\"/></ComponentRule></Rule>"),
            true,
            {{1, 0, "", false}}},
        ParserCase{"VersionRule",
                   Rules("<Rule index=\"1\"><VersionRule version=\"2.1.0\"/></Rule>"),
                   true,
                   {{1, 0, "", true}}},
        ParserCase{"VersionRuleWithoutVersionDropped",
                   Rules("<Rule index=\"1\"><VersionRule/></Rule>"),
                   true,
                   {{1, 0, "", false}}},
        ParserCase{"ComparisonRule",
                   Rules("<Rule index=\"1\"><ComparisonRule attributeName=\"vendorVersion\" "
                         "format=\"major.minor.build\" operator=\"LessThan\" "
                         "formatPartForComparison=\"minor\"/></Rule>"),
                   true,
                   {{1, 0, "", true}}},
        ParserCase{"CommentsAndTextBetweenConditions",
                   Rules("<Rule index=\"1\"><AND> <!-- first --> " + kNicRule +
                         " <!-- second --> <?pi x?> <RebootRequiredRule/> </AND></Rule>"),
                   true,
                   {{1, 2, "", true}}},
        ParserCase{"UnknownElementDropsSubtree",
                   Rules("<Rule index=\"1\"><AND><Unknown><NOT/><BMCResetRequiredRule/></Unknown>"
                         "</AND></Rule>"),
                   true,
                   {{1, 0, "", true}}},
        ParserCase{"ElementNamedTextSkipped",
                   Rules("<Rule index=\"1\"><AND><text/><OSRule/></AND></Rule>"),
                   true,
                   {{1, 0, "", false}}},
        ParserCase{"LeafTakesNoChildren",
                   Rules("<Rule index=\"1\"><OSRule><RebootRequiredRule/></OSRule></Rule>"),
                   true,
                   {{1, 2, "", false}}},
        // A Rule inside a Rule is ignored with everything below it; the
        // enclosing rule keeps receiving its own requirement.
        ParserCase{"NestedRuleUnderLeafThenRequirement",
                   Rules("<Rule index=\"1\"><ComponentRule><Rule index=\"2\"/></ComponentRule>"
                         "<RebootRequiredRule/></Rule>"),
                   true,
                   {{1, 2, "", true}}},
        ParserCase{"NestedRuleReplacedByLaterCondition",
                   Rules("<Rule index=\"1\"><Rule index=\"2\"/><AND/><RebootRequiredRule/></Rule>"),
                   true,
                   {{1, 2, "", true}}},
        ParserCase{"NestedRuleUnderNotReplaced",
                   Rules("<Rule index=\"1\"><NOT><Rule index=\"2\"/><OSRule/></NOT>"
                         "<BMCResetRequiredRule/></Rule>"),
                   true,
                   {{1, 3, "", true}}},
        ParserCase{"NestedRuleRequirementIgnored",
                   Rules("<Rule index=\"1\"><AND><Rule index=\"2\"><BMCResetRequiredRule/></Rule>" +
                         kNicRule + "</AND></Rule>"),
                   true,
                   {{1, 0, "", true}}},
        ParserCase{"DeeplyNestedRules",
                   Rules("<Rule index=\"5\"><OR><AND><Rule><Rule><Rule/></Rule><NOT/></Rule></AND>"
                         "<ContainerPowerCycleRequiredRule/></OR><NOT><Rule/></NOT>"
                         "<OR><Rule/><RebootRequiredRule/></OR></Rule><Rule index=\"4\"/>"),
                   true,
                   {{4, 0, "", false}, {5, 2, "", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule list is built inside a block, and the input devices are destroyed before it is
// evaluated. The match can then only come from the devices the rule holds itself.
TEST(RuleParser, DeviceTestsOwnCopiesOfTheInputDevices) {
    std::unique_ptr<WYRRuleList> list;
    {
        DeviceList devices = InputDevices();
        list = ParseActivationRules(Rules("<Rule index=\"1\">" + kNicRule + "</Rule>"), devices);
    }  // the input devices are gone; the rule keeps its own
    ASSERT_NE(list, nullptr);
    std::unique_ptr<IWYRActivationRuleResult> result;
    // This is true only because the rule still matches the NIC, using device data it copied during
    // parsing.
    EXPECT_TRUE(list->Evaluate(result));
    // "1D6A" is the input device's spelling; kNicRule writes "1d6a". The text therefore shows the
    // copied input device, not the rule's own attribute.
    EXPECT_NE(list->ToString().find("VendorID: 8086, SubVendorID: 1D6A"), std::string::npos);
}

// Builds 400 nested NOT elements, a depth that libxml2 may refuse by default. The parse may
// therefore succeed or fail.
TEST(RuleParser, SurvivesTheLibraryDepthLimit) {
    std::string open, close;
    for (int i = 0; i < 400; ++i) {
        open += "<NOT>";
        close += "</NOT>";
    }
    const std::string text = Rules("<Rule index=\"1\">" + open + close + "</Rule>");
    const DeviceList devices = InputDevices();
    // Whatever libxml2 accepts, parsing ends and nothing leaks or crashes.
    std::unique_ptr<WYRRuleList> list = ParseActivationRules(text, devices);
    // A null list is an accepted outcome here; evaluation is only exercised when a list came back.
    if (list) {
        std::unique_ptr<IWYRActivationRuleResult> result;
        list->Evaluate(result);
    }
    // No result is checked. The test fails only if parsing or evaluation crashes, or if a leak
    // checker reports a leak.
    SUCCEED();
}

}  // namespace
}  // namespace quon::rules
