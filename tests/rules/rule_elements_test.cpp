// Truth tables of every condition-tree element.
#include "rules/rule_elements.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quon::rules {
namespace {

// A leaf with a fixed answer that counts its evaluations.
class FixedLeaf : public WYRRuleLeaf {
  public:
    // Holds a pointer to a counter owned by the test, which must outlive the leaf; each Evaluate
    // call adds one, so a test can see how many operands an operator actually ran.
    FixedLeaf(bool answer, int* evaluations) : answer_(answer), evaluations_(evaluations) {}
    bool Evaluate() override {
        ++*evaluations_;
        return answer_;
    }
    // Prints "[T]" or "[F]", the markers the operator text tests look for between the start and
    // end banners.
    std::string ToString() override { return answer_ ? "[T]" : "[F]"; }

  private:
    bool answer_;
    // Several leaves share one counter, so the total covers evaluations across all of a node's
    // operands.
    int* evaluations_;
};

// ---- operators ------------------------------------------------------------

enum class Op { And, Or };

struct OperatorCase {
    Op op;
    std::vector<bool> operands;
    bool expected;
    // Shows short-circuiting: AND stops at the first false operand and OR at the first true one,
    // so {true, false, true} under AND gives 2.
    int evaluated;  // operands evaluated before the answer was known
};

class OperatorTable : public ::testing::TestWithParam<OperatorCase> {};

TEST_P(OperatorTable, AnswersAndStopsEarly) {
    const OperatorCase& c = GetParam();
    // Held through the base interface so both operators go through the same AddChild and Evaluate
    // calls.
    std::unique_ptr<IWYRRuleElement> node;
    if (c.op == Op::And) {
        node = std::make_unique<WYRRuleElementANDOperation>();
    } else {
        node = std::make_unique<WYRRuleElementOROperation>();
    }
    int evaluations = 0;
    for (bool answer : c.operands)
        node->AddChild(std::make_unique<FixedLeaf>(answer, &evaluations));
    // The null child is added last in every row and no expected answer or count changes because of
    // it, so a null operand is neither run nor counted; an empty AND still gives true and an empty
    // OR false.
    node->AddChild(nullptr);  // ignored
    EXPECT_EQ(node->Evaluate(), c.expected);
    // Checked against the row's count, so a node that ran operands after its answer was fixed
    // fails here even when the answer is right.
    EXPECT_EQ(evaluations, c.evaluated);
}

// The empty rows fix the identities: AND of nothing is true and OR of nothing is false, both with
// zero evaluations; the mixed rows put the deciding operand first or second to show where
// evaluation stops.
INSTANTIATE_TEST_SUITE_P(Rules, OperatorTable,
                         ::testing::Values(OperatorCase{Op::And, {}, true, 0},
                                           OperatorCase{Op::And, {true}, true, 1},
                                           OperatorCase{Op::And, {false}, false, 1},
                                           OperatorCase{Op::And, {true, true, true}, true, 3},
                                           OperatorCase{Op::And, {false, true}, false, 1},
                                           OperatorCase{Op::And, {true, false, true}, false, 2},
                                           OperatorCase{Op::Or, {}, false, 0},
                                           OperatorCase{Op::Or, {true}, true, 1},
                                           OperatorCase{Op::Or, {false}, false, 1},
                                           OperatorCase{Op::Or, {false, false, false}, false, 3},
                                           OperatorCase{Op::Or, {true, false}, true, 1},
                                           OperatorCase{Op::Or, {false, true, false}, true, 2}));

// NOT keeps a single operand: a second AddChild replaces the first, so after both calls only the
// false leaf is negated and the text shows only "[F]".
TEST(NotOperation, NegatesItsLastOperand) {
    int evaluations = 0;
    WYRRuleElementNOTOperation node;
    // With no operand NOT gives false rather than negating anything, and its text carries " - "
    // where an operand would be.
    EXPECT_FALSE(node.Evaluate()) << "no operand";
    EXPECT_NE(node.ToString().find(" - "), std::string::npos);
    node.AddChild(std::make_unique<FixedLeaf>(true, &evaluations));
    EXPECT_FALSE(node.Evaluate());
    node.AddChild(std::make_unique<FixedLeaf>(false, &evaluations));  // replaces the first
    EXPECT_TRUE(node.Evaluate());
    // Two, not three: each Evaluate ran exactly one leaf, and the replaced true leaf was not run
    // again.
    EXPECT_EQ(evaluations, 2);
    EXPECT_EQ(node.ToString(),
              "\n----------NOT Operator Start--------[F]\n----------NOT Operator End--------");
}

// Operator text wraps the children's text, joined in insertion order, between an opening and a
// closing banner; with no children only the two banners remain.
TEST(OperatorText, ListsOperandsInOrder) {
    int evaluations = 0;
    WYRRuleElementANDOperation node;
    node.AddChild(std::make_unique<FixedLeaf>(true, &evaluations));
    node.AddChild(std::make_unique<FixedLeaf>(false, &evaluations));
    EXPECT_EQ(node.ToString(),
              "\n----------AND Operator Start--------[T][F]\n----------AND Operator End--------");
    WYRRuleElementOROperation empty;
    EXPECT_EQ(empty.ToString(),
              "\n----------OR Operator Start--------\n----------OR Operator End--------");
}

// ---- device helpers ---------------------------------------------------------

DeviceComponentDetails Installed(const std::string& version, const std::string& packageVersion) {
    // Each device from this helper has component ID "104" and type "FRMW", which the non-PCI
    // component rows match against; only the installed and packaged versions vary.
    DeviceComponentDetails device;
    device.componentID = "104";
    device.componentType = "FRMW";
    device.version = version;
    device.packageVersion = packageVersion;
    return device;
}

DeviceList ListOf(const std::vector<DeviceComponentDetails>& devices) {
    // Each device is copied into its own heap object because the list holds unique pointers; the
    // returned list is moved into SetInputDevices.
    DeviceList list;
    for (const auto& device : devices)
        list.push_back(std::make_unique<DeviceComponentDetails>(device));
    return list;
}

// ---- comparison rule ------------------------------------------------------------

struct ComparisonCase {
    const char* name;
    std::string attributeName;
    std::string format;
    std::string op;
    std::string part;
    std::vector<std::pair<std::string, std::string>> devices;  // (packaged, installed)
    bool expected;
};

class ComparisonTable : public ::testing::TestWithParam<ComparisonCase> {};

TEST_P(ComparisonTable, ComparesOnePartAsText) {
    const ComparisonCase& c = GetParam();
    std::vector<DeviceComponentDetails> devices;
    // The pair is unpacked packaged first, but Installed takes the installed version first, hence
    // the swapped order in the call.
    for (const auto& [packaged, installed] : c.devices)
        devices.push_back(Installed(installed, packaged));
    WYRRuleElementComparisonRule rule;
    // SetDetails returns true for every row, even unknown operators, attributes and parts, so
    // those show up only as a false from Evaluate.
    EXPECT_TRUE(rule.SetDetails(c.attributeName, c.format, c.op, c.part));
    ASSERT_TRUE(rule.SetInputDevices(ListOf(devices)));
    // The chosen part of the packaged version sits on the left of the operator: GreaterThan on
    // minor with packaged "1.5.0" and installed "1.4.9" compares "5" with "4" and holds, and
    // LessThan on major with packaged "1.0.0" and installed "2.0.0" holds too.
    EXPECT_EQ(rule.Evaluate(), c.expected);
}

// Only this exact spelling is accepted; the "VendorVersion" and "version" rows both give false.
const std::string kVV = "vendorVersion";
// Parts are named by their position in this dot-separated format, so "minor" selects the second
// field of each version.
const std::string kFmt = "major.minor.build";

// Parts compare as text, not numbers: "10" sorts before "9", so packaged "1.10.0" is not greater
// than installed "1.9.0". A row holds when any device passes; a missing part, an empty packaged
// version or no devices gives false. In the empty-part row, ".major..minor." has the parts major
// and minor, "..7.3" and "7..3." both split into 7 and 3, and minor compares "3" with "3".
INSTANTIATE_TEST_SUITE_P(
    Rules, ComparisonTable,
    ::testing::Values(
        ComparisonCase{"TextOrderTenBeforeNine",
                       kVV,
                       kFmt,
                       "GreaterThan",
                       "minor",
                       {{"1.10.0", "1.9.0"}},
                       false},
        ComparisonCase{
            "GreaterMinor", kVV, kFmt, "GreaterThan", "minor", {{"1.5.0", "1.4.9"}}, true},
        ComparisonCase{
            "GreaterEqualParts", kVV, kFmt, "GreaterThan", "major", {{"1.5.0", "1.4.9"}}, false},
        ComparisonCase{"PartBeyondVersions", kVV, kFmt, "Equal", "build", {{"1.5", "1.5"}}, false},
        ComparisonCase{"PartNotInFormat", kVV, kFmt, "Equal", "patch", {{"1.5.0", "1.5.0"}}, false},
        ComparisonCase{"AttributeNameCase",
                       "VendorVersion",
                       kFmt,
                       "Equal",
                       "major",
                       {{"1.5.0", "1.5.0"}},
                       false},
        ComparisonCase{
            "OtherAttribute", "version", kFmt, "Equal", "major", {{"1.5.0", "1.5.0"}}, false},
        ComparisonCase{"Equal", kVV, kFmt, "Equal", "build", {{"1.5.7", "2.0.7"}}, true},
        ComparisonCase{"EqualDiffers", kVV, kFmt, "Equal", "build", {{"1.5.7", "1.5.8"}}, false},
        ComparisonCase{"NotEqualTo", kVV, kFmt, "NotEqualTo", "build", {{"1.5.7", "1.5.8"}}, true},
        ComparisonCase{
            "NotEqualToSame", kVV, kFmt, "NotEqualTo", "build", {{"1.5.7", "1.5.7"}}, false},
        ComparisonCase{"LessThan", kVV, kFmt, "LessThan", "major", {{"1.0.0", "2.0.0"}}, true},
        ComparisonCase{"LessThanNot", kVV, kFmt, "LessThan", "major", {{"2.0.0", "2.0.0"}}, false},
        ComparisonCase{"GreaterOrEqualSame",
                       kVV,
                       kFmt,
                       "GreaterThanOrEqualTo",
                       "minor",
                       {{"1.4.0", "1.4.9"}},
                       true},
        ComparisonCase{"GreaterOrEqualAfter",
                       kVV,
                       kFmt,
                       "GreaterThanOrEqualTo",
                       "minor",
                       {{"1.5.0", "1.4.9"}},
                       true},
        ComparisonCase{"GreaterOrEqualBefore",
                       kVV,
                       kFmt,
                       "GreaterThanOrEqualTo",
                       "minor",
                       {{"1.3.0", "1.4.9"}},
                       false},
        ComparisonCase{
            "LessOrEqualSame", kVV, kFmt, "LessThanOrEqualTo", "minor", {{"1.4.0", "1.4.9"}}, true},
        ComparisonCase{"LessOrEqualBefore",
                       kVV,
                       kFmt,
                       "LessThanOrEqualTo",
                       "minor",
                       {{"1.3.0", "1.4.9"}},
                       true},
        ComparisonCase{"LessOrEqualAfter",
                       kVV,
                       kFmt,
                       "LessThanOrEqualTo",
                       "minor",
                       {{"1.5.0", "1.4.9"}},
                       false},
        ComparisonCase{
            "UnknownOperator", kVV, kFmt, "greaterthan", "minor", {{"1.5.0", "1.4.9"}}, false},
        ComparisonCase{
            "EmptyPackageVersion", kVV, kFmt, "NotEqualTo", "major", {{"", "1.4.9"}}, false},
        ComparisonCase{"NoDevices", kVV, kFmt, "Equal", "major", {}, false},
        ComparisonCase{"SecondDeviceFires",
                       kVV,
                       kFmt,
                       "GreaterThan",
                       "major",
                       {{"1.0", "1.0"}, {"3.0", "2.0"}},
                       true},
        // Empty parts from leading, trailing or doubled dots are not counted.
        ComparisonCase{"EmptyPartsSkipped",
                       kVV,
                       ".major..minor.",
                       "Equal",
                       "minor",
                       {{"..7.3", "7..3."}},
                       true},
        ComparisonCase{"EmptyPartName", kVV, "major..minor", "Equal", "", {{"1.1", "1.1"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// After the details the text lists each device in input order, installed version before packaged,
// so Installed("1.0", "2.0") prints installed 1.0 and then packaged 2.0.
TEST(ComparisonRule, TextNamesEveryDevice) {
    WYRRuleElementComparisonRule rule;
    rule.SetDetails(kVV, kFmt, "Equal", "minor");
    rule.SetInputDevices(ListOf({Installed("1.0", "2.0"), Installed("3.0", "4.0")}));
    EXPECT_EQ(rule.ToString(),
              "\nWYRRuleElementComparisonRule with details AttributeName: vendorVersion, Format: "
              "major.minor.build, Operator: Equal, FormatPartForComparison: minor, Installed "
              "version : 1.0, Packaged version : 2.0, Installed version : 3.0, Packaged version : "
              "4.0");
}

// ---- version rule -------------------------------------------------------------

struct VersionCase {
    const char* name;
    std::string ruleVersion;
    std::vector<std::string> installed;
    bool expected;
};

class VersionTable : public ::testing::TestWithParam<VersionCase> {};

// The rule device carries only a version; the rule holds when any input device's installed version
// equals it exactly as text.
TEST_P(VersionTable, MatchesInstalledVersionExactly) {
    const VersionCase& c = GetParam();
    std::vector<DeviceComponentDetails> devices;
    // Every input gets packaged version "9.9.9", so the PackagedVersionIgnored row shows that a
    // matching packaged version does not count.
    for (const auto& version : c.installed) devices.push_back(Installed(version, "9.9.9"));
    DeviceComponentDetails ruleDevice;
    ruleDevice.version = c.ruleVersion;
    WYRRuleElementVersionRule rule;
    ASSERT_TRUE(rule.SetRuleDevice(ruleDevice));
    ASSERT_TRUE(rule.SetInputDevices(ListOf(devices)));
    EXPECT_EQ(rule.Evaluate(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, VersionTable,
    ::testing::Values(VersionCase{"Exact", "2.1.0", {"2.1.0"}, true},
                      VersionCase{"AnyDevice", "2.1.0", {"1.0", "2.1.0"}, true},
                      VersionCase{"Prefix", "2.1", {"2.1.0"}, false},
                      VersionCase{"Longer", "2.1.0.0", {"2.1.0"}, false},
                      VersionCase{"Case", "a01", {"A01"}, false},
                      VersionCase{"PackagedVersionIgnored", "9.9.9", {"1.0"}, false},
                      VersionCase{"NoDevices", "2.1.0", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With SetRuleDevice never called the rule is false even against an input whose installed version
// is empty, and both versions in the text are empty.
TEST(VersionRule, WithoutRuleDeviceNeverHolds) {
    WYRRuleElementVersionRule rule;
    rule.SetInputDevices(ListOf({Installed("", "")}));
    EXPECT_FALSE(rule.Evaluate());
    EXPECT_EQ(rule.ToString(),
              "\nWYRRuleElementVersionRule with details Installed version: ,  Activation Rule "
              "Version: ");
}

// ---- component rule ---------------------------------------------------------------

PCIInfo Pci(const std::string& vendor, const std::string& device, const std::string& subVendor,
            const std::string& subDevice, const std::string& enumValue = "") {
    // The brace initializer takes vendor, sub-vendor, device, sub-device, enum value, so the
    // parameters are placed in that order while the table rows read vendor, device, sub-vendor,
    // sub-device.
    return PCIInfo{vendor, subVendor, device, subDevice, enumValue};
}

struct PciCase {
    const char* name;
    std::vector<PCIInfo> rule;
    std::vector<PCIInfo> input;
    bool expected;
};

class ComponentPciTable : public ::testing::TestWithParam<PciCase> {};

TEST_P(ComponentPciTable, MatchesByPciIdentity) {
    const PciCase& c = GetParam();
    DeviceComponentDetails ruleDevice;
    // An empty rule list leaves the rule device non-PCI with empty identifier, type and version,
    // and that row expects false.
    ruleDevice.isPCI = !c.rule.empty();
    ruleDevice.pciInfos = c.rule;
    ruleDevice.version = "7.0";  // versions are not compared for PCI devices
    // The input's installed version "1.0" differs from the rule's "7.0", so each row expected true
    // confirms versions play no part in PCI matching.
    DeviceComponentDetails input = Installed("1.0", "2.0");
    input.isPCI = true;
    input.pciInfos = c.input;
    WYRRuleElementComponentRule rule;
    ASSERT_TRUE(rule.SetRuleDevice(ruleDevice));
    ASSERT_TRUE(rule.SetInputDevices(ListOf({input})));
    EXPECT_EQ(rule.Evaluate(), c.expected);
}

// The four identities compare without regard to case; values shorter than four characters are
// padded with leading zeros ("a0" matches "00a0") while longer ones stay as they are, so "01572"
// does not match "1572". A "0x" prefix is kept as text, matching only when both sides carry it, in
// either case. Empty sub-identifiers match "0000", "0" or empty ones, but not real values. The
// enum value is ignored, and any rule entry matching any input entry is enough.
INSTANTIATE_TEST_SUITE_P(
    Rules, ComponentPciTable,
    ::testing::Values(PciCase{"Same",
                              {Pci("8086", "1572", "1d6a", "1f9c")},
                              {Pci("8086", "1572", "1d6a", "1f9c")},
                              true},
                      PciCase{"UpperCaseInput",
                              {Pci("8086", "1572", "1d6a", "1f9c")},
                              {Pci("8086", "1572", "1D6A", "1F9C")},
                              true},
                      PciCase{"UpperCaseRule",
                              {Pci("8086", "15AB", "1D6A", "1F9C")},
                              {Pci("8086", "15ab", "1d6a", "1f9c")},
                              true},
                      PciCase{"ZeroXPrefixOnOneSide",
                              {Pci("8086", "0x1572", "1d6a", "1f9c")},
                              {Pci("8086", "1572", "1d6a", "1f9c")},
                              false},
                      PciCase{"ZeroXPrefixBothSides",
                              {Pci("8086", "0x1572", "1d6a", "1f9c")},
                              {Pci("8086", "0X1572", "1d6a", "1f9c")},
                              true},
                      PciCase{"ShortPadded",
                              {Pci("8086", "1572", "00a0", "1f9c")},
                              {Pci("8086", "1572", "a0", "1f9c")},
                              true},
                      PciCase{"ShortPaddedUpper",
                              {Pci("8086", "1572", "a0", "1f9c")},
                              {Pci("8086", "1572", "00A0", "1f9c")},
                              true},
                      PciCase{"FiveCharsUnpadded",
                              {Pci("8086", "01572", "1d6a", "1f9c")},
                              {Pci("8086", "1572", "1d6a", "1f9c")},
                              false},
                      PciCase{"FiveCharsSame",
                              {Pci("8086", "01572", "1d6a", "1f9c")},
                              {Pci("8086", "01572", "1D6A", "1f9c")},
                              true},
                      PciCase{"VendorDiffers",
                              {Pci("8087", "1572", "1d6a", "1f9c")},
                              {Pci("8086", "1572", "1d6a", "1f9c")},
                              false},
                      PciCase{"DeviceDiffers",
                              {Pci("8086", "1573", "1d6a", "1f9c")},
                              {Pci("8086", "1572", "1d6a", "1f9c")},
                              false},
                      PciCase{"SubVendorDiffers",
                              {Pci("8086", "1572", "1d6b", "1f9c")},
                              {Pci("8086", "1572", "1d6a", "1f9c")},
                              false},
                      PciCase{"SubDeviceDiffers",
                              {Pci("8086", "1572", "1d6a", "1f9d")},
                              {Pci("8086", "1572", "1d6a", "1f9c")},
                              false},
                      PciCase{"EnumIgnored",
                              {Pci("8086", "1572", "1d6a", "1f9c", "1")},
                              {Pci("8086", "1572", "1d6a", "1f9c", "2")},
                              true},
                      // validation.xml writes zero sub-identifiers as empty attributes.
                      PciCase{"AllZeroSubIdsEmptyVsZeros",
                              {Pci("8086", "1572", "0000", "0000")},
                              {Pci("8086", "1572", "", "")},
                              true},
                      PciCase{"AllZeroSubIdsEmptyVsZero",
                              {Pci("8086", "1572", "0", "0")},
                              {Pci("8086", "1572", "", "")},
                              true},
                      PciCase{"AllZeroSubIdsBothEmpty",
                              {Pci("8086", "1572", "", "")},
                              {Pci("8086", "1572", "", "")},
                              true},
                      PciCase{"ZeroSubIdsAgainstReal",
                              {Pci("8086", "1572", "0000", "0000")},
                              {Pci("8086", "1572", "1d6a", "1f9c")},
                              false},
                      PciCase{"AnyPairMatches",
                              {Pci("1", "2", "3", "4"), Pci("8086", "1572", "1d6a", "1f9c")},
                              {Pci("a", "b", "c", "d"), Pci("8086", "1572", "1d6a", "1f9c")},
                              true},
                      PciCase{
                          "RuleWithoutPciInfo", {}, {Pci("8086", "1572", "1d6a", "1f9c")}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct NonPciCase {
    const char* name;
    std::string componentID, componentType, version;
    bool expected;
};

class ComponentNonPciTable : public ::testing::TestWithParam<NonPciCase> {};

// Identifier, type and version are compared as exact text against each input, and one matching
// input makes the rule hold.
TEST_P(ComponentNonPciTable, MatchesIdTypeAndVersionExactly) {
    const NonPciCase& c = GetParam();
    DeviceComponentDetails ruleDevice;
    ruleDevice.componentID = c.componentID;
    ruleDevice.componentType = c.componentType;
    ruleDevice.version = c.version;
    // The input: componentID 104, type FRMW, version 1.0.
    WYRRuleElementComponentRule rule;
    ASSERT_TRUE(rule.SetRuleDevice(ruleDevice));
    // The first input, version "0.5", matches no row, so the AllEqual row can hold only through
    // the second device.
    ASSERT_TRUE(rule.SetInputDevices(ListOf({Installed("0.5", ""), Installed("1.0", "2.0")})));
    EXPECT_EQ(rule.Evaluate(), c.expected);
}

// "frmw" against "FRMW" fails, so type is case-sensitive; "1.0.0" against "1.0" fails; a rule with
// all fields empty matches nothing.
INSTANTIATE_TEST_SUITE_P(Rules, ComponentNonPciTable,
                         ::testing::Values(NonPciCase{"AllEqual", "104", "FRMW", "1.0", true},
                                           NonPciCase{"IdDiffers", "105", "FRMW", "1.0", false},
                                           NonPciCase{"TypeCase", "104", "frmw", "1.0", false},
                                           NonPciCase{"VersionDiffers", "104", "FRMW", "1.0.0",
                                                      false},
                                           NonPciCase{"EmptyRule", "", "", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ComponentRule, PciRuleDeviceAgainstNonPciInputComparesIds) {
    // A non-PCI input is compared by identifier, type and version even when the
    // rule names PCI identities.
    DeviceComponentDetails ruleDevice = Installed("1.0", "");
    ruleDevice.isPCI = true;
    ruleDevice.pciInfos = {Pci("8086", "1572", "1d6a", "1f9c")};
    // Matches takes the input first and the rule device second; the input is not flagged PCI, so
    // its identifier, type and version "1.0" are compared with the rule device's and match, while
    // its packaged version "x" plays no part.
    EXPECT_TRUE(WYRRuleElementComponentRule::Matches(Installed("1.0", "x"), ruleDevice));
}

TEST(ComponentRule, WithoutRuleDeviceNeverHolds) {
    WYRRuleElementComponentRule rule;
    rule.SetInputDevices(ListOf({Installed("1.0", "")}));
    // Without SetRuleDevice the rule is false even though the input carries the helper's
    // identifier and type.
    EXPECT_FALSE(rule.Evaluate());
}

// ---- fixed leaves ---------------------------------------------------------------

struct FixedCase {
    // Held as shared pointers so elements of different types can sit in one initializer list,
    // whose entries are copied.
    std::shared_ptr<IWYRRuleElement> element;
    bool expected;
    std::string text;
};

// Each element returns a fixed answer, drops added children and prints a fixed text.
TEST(FixedLeaves, AnswerAndDescribeThemselves) {
    const std::vector<FixedCase> cases = {
        {std::make_shared<WYRRuleElementContextLabel>(), false,
         "\nWYRRuleElementContextLabel -- To be implemented -- returning as false."},
        {std::make_shared<WYRRuleElementSystemRule>(), false,
         "\nWYRRuleElementSystemRule -- To be implemented -- returning as false."},
        {std::make_shared<WYRRuleElementOSRule>(), false,
         "\nWYRRuleElementOSRule -- To be implemented -- returning as false."},
        {std::make_shared<WYRRebootRequiredRule>(), true,
         "\nWYRRuleElementRebootRequiredRule with reboot flag as True."},
        {std::make_shared<WYRPowerCycleRequiredRule>(), true,
         "\nWYRContainerPowerCycleRequiredRuleElement with container power cycle flag as True."},
        {std::make_shared<WYRBMCResetRequiredRule>(), true,
         "\nWYRBMCResetRequiredRule with BMCReset flag as True."},
    };
    for (const auto& c : cases) {
        int evaluations = 0;
        // The child's answer is the opposite of the expected one, so a kept and consulted child
        // would change the answer or the count below.
        c.element->AddChild(std::make_unique<FixedLeaf>(!c.expected, &evaluations));  // dropped
        EXPECT_EQ(c.element->Evaluate(), c.expected) << c.text;
        // Zero evaluations shows the child was never run.
        EXPECT_EQ(evaluations, 0);
        EXPECT_EQ(c.element->ToString(), c.text);
    }
}

}  // namespace
}  // namespace quon::rules
