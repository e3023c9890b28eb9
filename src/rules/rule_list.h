// The package's rules: each a numbered condition tree with a message and the
// follow-up it asks for; the lowest-numbered rule that holds decides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rules/rule_element.h"

namespace quon::rules {

enum RuleRequirementType : std::int32_t {
    RuleRequirementNone = 0,
    RuleRequirementContainerPowerCycle = 1,
    RuleRequirementReboot = 2,
    RuleRequirementBMCReset = 3,
};

class IWYRActivationRuleResult {
  public:
    virtual ~IWYRActivationRuleResult() = default;
    virtual std::string GetMessage() = 0;
    virtual bool IsContainerPowerCycleRequired() = 0;
    virtual bool IsRebootRequired() = 0;
    virtual bool IsBMCResetRequired() = 0;
};

class WYRImplActivationRuleResult : public IWYRActivationRuleResult {
  public:
    WYRImplActivationRuleResult(const std::string& message, std::int32_t requirementType);
    std::string GetMessage() override { return message_; }
    bool IsContainerPowerCycleRequired() override { return containerPowerCycle_; }
    bool IsRebootRequired() override { return reboot_; }
    bool IsBMCResetRequired() override { return bmcReset_; }

  private:
    bool reboot_ = false;
    bool containerPowerCycle_ = false;
    bool bmcReset_ = false;
    std::string message_;
};

// One Rule element: its condition tree is its single child.
class WYRRuleRootElement : public IWYRRuleElement {
  public:
    WYRRuleRootElement(std::int32_t index, const std::string& name, const std::string& message);
    bool Evaluate() override;
    // Replaces the condition: of several conditions only the last one counts.
    void AddChild(std::unique_ptr<IWYRRuleElement> child) override;
    std::string ToString() override;

    std::int32_t GetIndex() const { return index_; }
    std::int32_t GetRequirementType() const { return requirementType_; }
    void SetRequirementType(std::int32_t type) { requirementType_ = type; }
    const std::string& GetMessage() const { return message_; }
    const std::string& GetName() const { return name_; }

  private:
    std::int32_t index_;
    std::int32_t requirementType_ = RuleRequirementNone;
    std::string message_;
    std::string name_;
    std::unique_ptr<IWYRRuleElement> child_;
};

// The rules, kept sorted by ascending index; equal indexes keep document order.
class WYRRuleList {
  public:
    void Add(std::unique_ptr<WYRRuleRootElement> rule);
    size_t Count() const { return rules_.size(); }
    const WYRRuleRootElement& At(size_t i) const { return *rules_[i]; }
    // Evaluates in order and stops at the first rule that holds. True when one
    // did; `result` then holds its outcome, unless that could not be allocated.
    bool Evaluate(std::unique_ptr<IWYRActivationRuleResult>& result);
    std::string ToString();

  private:
    std::vector<std::unique_ptr<WYRRuleRootElement>> rules_;
};

}  // namespace quon::rules
