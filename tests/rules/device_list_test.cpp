// Device records and the rule list with its result.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rules/device_component_details.h"
#include "rules/rule_elements.h"
#include "rules/rule_list.h"

namespace quon::rules {
namespace {

// A PCI device lists each identity record's four identifiers, with "; " after every record, then
// ", ComponentType" and the version. The expected text shows that componentID, packageVersion and
// each record's fifth field are not printed for a PCI device.
TEST(DeviceComponentDetails, DescribesPciDeviceWithEveryIdentity) {
    DeviceComponentDetails device;
    device.isPCI = true;
    device.componentID = "ignored";
    device.componentType = "DRVR";
    device.version = "1.2";
    device.packageVersion = "9.9";
    // The second record's empty sub-identifiers still print with their labels ("SubVendorID: , "),
    // so the layout does not depend on which fields are filled.
    device.pciInfos = {PCIInfo{"8086", "1d6a", "1572", "1f9c", "3"},
                       PCIInfo{"14e4", "", "16d7", "", ""}};
    EXPECT_EQ(device.ToString(),
              "PCI Device Details: VendorID: 8086, SubVendorID: 1d6a, DeviceID: 1572, "
              "SubDeviceID: 1f9c; VendorID: 14e4, SubVendorID: , DeviceID: 16d7, SubDeviceID: ; "
              ", ComponentType: DRVR, Version: 1.2");
}

// With isPCI left at its default, the device prints as non-PCI: ComponentID takes the place of the
// identity records.
TEST(DeviceComponentDetails, DescribesNonPciDevice) {
    DeviceComponentDetails device;
    device.componentID = "25227";
    device.componentType = "BIOS";
    device.version = "2.4.1";
    EXPECT_EQ(device.ToString(),
              "Non-PCI Device Details: ComponentID: 25227, ComponentType: BIOS, Version: 2.4.1");
    // DeviceListToString puts a newline after every device, the last one included. A
    // default-constructed device prints every label with nothing after it.
    DeviceList list;
    list.push_back(std::make_unique<DeviceComponentDetails>(device));
    list.push_back(std::make_unique<DeviceComponentDetails>());
    EXPECT_EQ(DeviceListToString(list),
              device.ToString() + "\n" +
                  "Non-PCI Device Details: ComponentID: , ComponentType: , Version: \n");
}

// Assigning a device to itself through a reference must keep every field, the PCI record list
// included. The last PCIInfo constructor argument ends up in enum_.
TEST(DeviceComponentDetails, SelfAssignmentAndCopies) {
    DeviceComponentDetails device;
    device.isPCI = true;
    device.version = "1";
    device.packageVersion = "2";
    device.pciInfos = {PCIInfo{"a", "b", "c", "d", "e"}};
    DeviceComponentDetails& alias = device;
    device = alias;
    EXPECT_TRUE(device.isPCI);
    ASSERT_EQ(device.pciInfos.size(), 1u);
    EXPECT_EQ(device.pciInfos[0].enum_, "e");

    DeviceList from;
    from.push_back(std::make_unique<DeviceComponentDetails>(device));
    DeviceList to;
    // CopyDevices makes new objects rather than sharing pointers: the copy's address differs,
    // while its text and packageVersion match the source.
    ASSERT_TRUE(CopyDevices(from, to));
    // Copying an empty list still returns true, and the target keeps the one device copied before,
    // so copying nothing does not clear the target.
    ASSERT_TRUE(CopyDevices(DeviceList{}, to));
    ASSERT_EQ(to.size(), 1u);
    EXPECT_NE(to[0].get(), from[0].get());
    EXPECT_EQ(to[0]->ToString(), device.ToString());
    EXPECT_EQ(to[0]->packageVersion, "2");
}

// ---- rule list ------------------------------------------------------------------

// A condition with a fixed answer that records the order of evaluation.
class Probe : public WYRRuleLeaf {
  public:
    // The order vector must outlive the probe. Each Evaluate appends the probe's id, so a test can
    // read which conditions were asked and in what sequence.
    Probe(bool answer, int id, std::vector<int>* order) : answer_(answer), id_(id), order_(order) {}
    bool Evaluate() override {
        order_->push_back(id_);
        return answer_;
    }
    std::string ToString() override { return "<probe>"; }

  private:
    bool answer_;
    int id_;
    std::vector<int>* order_;
};

// Builds a root rule named "r<id>" with message "message <id>" and one Probe as its only
// condition, so the rule holds exactly when holds is true. The default type 0 sets no requirement
// flag, as RequirementTypeSetsOneFlag shows.
std::unique_ptr<WYRRuleRootElement> MakeRule(int index, bool holds, int id, std::vector<int>* order,
                                             int type = 0) {
    auto rule = std::make_unique<WYRRuleRootElement>(index, "r" + std::to_string(id),
                                                     "message " + std::to_string(id));
    rule->SetRequirementType(type);
    rule->AddChild(std::make_unique<Probe>(holds, id, order));
    return rule;
}

// No rule holds, so every rule is evaluated and the record shows the full order: ascending index
// (-2, 0, 1, 2, 3, 5, 5), negatives first. The two index-5 rules keep their insertion order, id 2
// before id 4.
TEST(RuleList, EvaluatesByAscendingIndexAndKeepsDocumentOrderForTies) {
    std::vector<int> order;
    WYRRuleList list;
    // (index, id): ids give document order.
    list.Add(MakeRule(3, false, 1, &order));
    list.Add(MakeRule(5, false, 2, &order));
    list.Add(MakeRule(1, false, 3, &order));
    list.Add(MakeRule(5, false, 4, &order));
    list.Add(MakeRule(-2, false, 5, &order));
    list.Add(MakeRule(0, false, 6, &order));
    list.Add(MakeRule(2, false, 7, &order));
    std::unique_ptr<IWYRActivationRuleResult> result;
    // When no rule holds, Evaluate returns false and leaves result null.
    EXPECT_FALSE(list.Evaluate(result));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(order, (std::vector<int>{5, 6, 3, 7, 1, 2, 4}));
}

// Index 0 fails, and index 1 holds and stops the evaluation. The rules at indexes 2 and 9 would
// hold but are never asked. The result carries only rule 1's message and its reboot requirement.
TEST(RuleList, FirstRuleThatHoldsDecidesAlone) {
    std::vector<int> order;
    WYRRuleList list;
    list.Add(MakeRule(2, true, 2, &order, RuleRequirementBMCReset));
    list.Add(MakeRule(9, true, 9, &order, RuleRequirementContainerPowerCycle));
    list.Add(MakeRule(1, true, 1, &order, RuleRequirementReboot));
    list.Add(MakeRule(0, false, 0, &order, RuleRequirementBMCReset));
    std::unique_ptr<IWYRActivationRuleResult> result;
    ASSERT_TRUE(list.Evaluate(result));
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetMessage(), "message 1");
    EXPECT_TRUE(result->IsRebootRequired());
    EXPECT_FALSE(result->IsBMCResetRequired());
    EXPECT_FALSE(result->IsContainerPowerCycleRequired());
}

TEST(RuleList, EmptyListHoldsNothing) {
    WYRRuleList list;
    // The result is filled with a stale object beforehand. Evaluate on an empty list resets it to
    // null, so a caller never sees an earlier answer. An empty list prints as a lone newline.
    std::unique_ptr<IWYRActivationRuleResult> result =
        std::make_unique<WYRImplActivationRuleResult>("stale", 2);
    EXPECT_FALSE(list.Evaluate(result));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(list.ToString(), "\n");
}

TEST(RuleResult, RequirementTypeSetsOneFlag) {
    struct Case {
        int type;
        bool powerCycle, reboot, bmcReset;
    };
    // Type 1 sets power cycle, 2 sets reboot and 3 sets BMC reset. 0, 4 and -1 set no flag. The
    // message is kept in every case.
    const Case cases[] = {{0, false, false, false}, {1, true, false, false},
                          {2, false, true, false},  {3, false, false, true},
                          {4, false, false, false}, {-1, false, false, false}};
    for (const Case& c : cases) {
        WYRImplActivationRuleResult result("text", c.type);
        EXPECT_EQ(result.IsContainerPowerCycleRequired(), c.powerCycle) << c.type;
        EXPECT_EQ(result.IsRebootRequired(), c.reboot) << c.type;
        EXPECT_EQ(result.IsBMCResetRequired(), c.bmcReset) << c.type;
        EXPECT_EQ(result.GetMessage(), "text");
    }
}

// A root rule with no conditions evaluates false. With two conditions, only the last is asked
// (order {2}), and its false decides: the first probe's true never counts. The requirement type
// defaults to RuleRequirementNone.
TEST(RuleRoot, LastConditionCountsAndNoConditionNeverHolds) {
    std::vector<int> order;
    WYRRuleRootElement rule(4, "name", "msg");
    EXPECT_FALSE(rule.Evaluate());
    EXPECT_EQ(rule.ToString(),
              "WYRRuleRootElement with details Index: 4, Name: name, Message: msg"
              "\n----------Root Rule Start--------\n----------Root Rule End--------");
    rule.AddChild(std::make_unique<Probe>(true, 1, &order));
    rule.AddChild(std::make_unique<Probe>(false, 2, &order));
    EXPECT_FALSE(rule.Evaluate());
    EXPECT_EQ(order, (std::vector<int>{2}));
    EXPECT_EQ(rule.GetRequirementType(), RuleRequirementNone);

    // The list prints each rule followed by a newline and then one more newline. That gives "\n\n"
    // after a single rule, and "\n" alone for an empty list.
    WYRRuleList list;
    list.Add(std::make_unique<WYRRuleRootElement>(-7, "n", "m"));
    EXPECT_EQ(list.ToString(),
              "WYRRuleRootElement with details Index: -7, Name: n, Message: m"
              "\n----------Root Rule Start--------\n----------Root Rule End--------\n\n");
}

}  // namespace
}  // namespace quon::rules
