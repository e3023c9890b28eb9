/*
 * Implements the rule list: each root element answers through its single condition child, the list
 * keeps its roots ordered by index, and evaluation turns the first rule that holds into a result
 * object carrying that rule's message and at most one requirement flag.
 */
#include "rules/rule_list.h"

#include <algorithm>
#include <new>

namespace quon::rules {

WYRImplActivationRuleResult::WYRImplActivationRuleResult(const std::string& message,
                                                         std::int32_t requirementType)
    : message_(message) {
    // Each known requirement type sets exactly one flag, e.g. 2 sets only reboot_;
    // RuleRequirementNone or any unknown value leaves all three flags false.
    switch (requirementType) {
        case RuleRequirementContainerPowerCycle:
            containerPowerCycle_ = true;
            break;
        case RuleRequirementReboot:
            reboot_ = true;
            break;
        case RuleRequirementBMCReset:
            bmcReset_ = true;
            break;
        default:
            break;
    }
}

WYRRuleRootElement::WYRRuleRootElement(std::int32_t index, const std::string& name,
                                       const std::string& message)
    : index_(index), message_(message), name_(name) {}

// A rule whose conditions were all dropped has no child and never holds.
bool WYRRuleRootElement::Evaluate() { return child_ ? child_->Evaluate() : false; }

void WYRRuleRootElement::AddChild(std::unique_ptr<IWYRRuleElement> child) {
    child_ = std::move(child);
}

std::string WYRRuleRootElement::ToString() {
    return "WYRRuleRootElement with details Index: " + std::to_string(index_) + ", Name: " + name_ +
           ", Message: " + message_ + "\n----------Root Rule Start--------" +
           (child_ ? child_->ToString() : std::string()) + "\n----------Root Rule End--------";
}

void WYRRuleList::Add(std::unique_ptr<WYRRuleRootElement> rule) {
    rules_.push_back(std::move(rule));
    // Sorting after each push keeps equal indexes in insertion order: with [1a, 3b], adding 1c
    // gives [1a, 1c, 3b].
    std::stable_sort(rules_.begin(), rules_.end(),
                     [](const auto& a, const auto& b) { return a->GetIndex() < b->GetIndex(); });
}

bool WYRRuleList::Evaluate(std::unique_ptr<IWYRActivationRuleResult>& result) {
    // Cleared first so a false return never leaves an earlier outcome behind.
    result.reset();
    for (const auto& rule : rules_) {
        if (!rule->Evaluate()) continue;
        // With nothrow allocation, a failure leaves `result` null while true is still returned.
        result.reset(new (std::nothrow) WYRImplActivationRuleResult(rule->GetMessage(),
                                                                    rule->GetRequirementType()));
        return true;
    }
    return false;
}

std::string WYRRuleList::ToString() {
    std::string text;
    for (const auto& rule : rules_) text += rule->ToString() + "\n";
    return text + "\n";
}

}  // namespace quon::rules
