// The condition-tree nodes: logical operators, the tests against the input
// devices, placeholder tests and the requirement leaves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rules/device_component_details.h"
#include "rules/rule_element.h"

namespace quon::rules {

// Base for elements that take no children.
class WYRRuleLeaf : public IWYRRuleElement {
  public:
    void AddChild(std::unique_ptr<IWYRRuleElement> child) override {}
};

class WYRRuleElementANDOperation : public IWYRRuleElement {
  public:
    bool Evaluate() override;
    void AddChild(std::unique_ptr<IWYRRuleElement> child) override;
    std::string ToString() override;

  private:
    std::vector<std::unique_ptr<IWYRRuleElement>> operands_;
};

class WYRRuleElementOROperation : public IWYRRuleElement {
  public:
    bool Evaluate() override;
    void AddChild(std::unique_ptr<IWYRRuleElement> child) override;
    std::string ToString() override;

  private:
    std::vector<std::unique_ptr<IWYRRuleElement>> operands_;
};

class WYRRuleElementNOTOperation : public IWYRRuleElement {
  public:
    bool Evaluate() override;
    // Replaces the operand.
    void AddChild(std::unique_ptr<IWYRRuleElement> child) override;
    std::string ToString() override;

  private:
    std::unique_ptr<IWYRRuleElement> operand_;
};

// Compares one named part of the packaged and the installed dotted version.
class WYRRuleElementComparisonRule : public WYRRuleLeaf {
  public:
    bool SetDetails(const std::string& attributeName, const std::string& format,
                    const std::string& op, const std::string& formatPartForComparison);
    bool SetInputDevices(const DeviceList& devices) { return CopyDevices(devices, devices_); }
    bool Evaluate() override;
    std::string ToString() override;

  private:
    std::string attributeName_;
    std::string format_;
    std::string operator_;
    std::string formatPartForComparison_;
    DeviceList devices_;
};

// True when some input device has exactly the rule's installed version.
class WYRRuleElementVersionRule : public WYRRuleLeaf {
  public:
    bool SetRuleDevice(const DeviceComponentDetails& device);
    bool SetInputDevices(const DeviceList& devices) { return CopyDevices(devices, devices_); }
    bool Evaluate() override;
    std::string ToString() override;

  private:
    std::unique_ptr<DeviceComponentDetails> ruleDevice_;
    DeviceList devices_;
};

// True when some input device is the device the rule names.
class WYRRuleElementComponentRule : public WYRRuleLeaf {
  public:
    bool SetRuleDevice(const DeviceComponentDetails& device);
    bool SetInputDevices(const DeviceList& devices) { return CopyDevices(devices, devices_); }
    bool Evaluate() override;
    std::string ToString() override;

    // Whether one input device matches the rule device.
    static bool Matches(const DeviceComponentDetails& input, const DeviceComponentDetails& rule);

  private:
    std::unique_ptr<DeviceComponentDetails> ruleDevice_;
    DeviceList devices_;
};

// Placeholders for tests the rule language names but that were never defined:
// always false.
class WYRRuleElementContextLabel : public WYRRuleLeaf {
  public:
    bool Evaluate() override { return false; }
    std::string ToString() override;
};

class WYRRuleElementSystemRule : public WYRRuleLeaf {
  public:
    bool Evaluate() override { return false; }
    std::string ToString() override;
};

class WYRRuleElementOSRule : public WYRRuleLeaf {
  public:
    bool Evaluate() override { return false; }
    std::string ToString() override;
};

// Requirement leaves: always true; their effect (the rule's requirement type)
// is set by the parser.
class WYRRebootRequiredRule : public WYRRuleLeaf {
  public:
    bool Evaluate() override { return true; }
    std::string ToString() override;
};

class WYRPowerCycleRequiredRule : public WYRRuleLeaf {
  public:
    bool Evaluate() override { return true; }
    std::string ToString() override;
};

class WYRBMCResetRequiredRule : public WYRRuleLeaf {
  public:
    bool Evaluate() override { return true; }
    std::string ToString() override;
};

}  // namespace quon::rules
