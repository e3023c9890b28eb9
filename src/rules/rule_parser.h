// Builds the rule list from the ActivationRules element of package.xml.
#pragma once

#include <memory>
#include <string>

#include "rules/device_component_details.h"
#include "rules/rule_list.h"

namespace quon::rules {

// The rules of an ActivationRules text, sorted by index; null when the text is
// not an ActivationRules element or yields no rule. The device tests keep
// copies of `inputDevices`.
std::unique_ptr<WYRRuleList> ParseActivationRules(const std::string& rulesText,
                                                  const DeviceList& inputDevices);

}  // namespace quon::rules
