/*
 * Evaluates the logical operators and leaf rules of an activation rule's condition tree. AND, OR
 * and NOT combine the children given through AddChild, and AND and OR short-circuit in the order
 * the children were added. The comparison, version and component leaves each test a rule value
 * against the devices in devices_, and each holds when any one device satisfies it. Version texts
 * are split on dots, PCI identities are padded and lower-cased before comparison, and each
 * ToString builds a multi-line trace of its subtree.
 */
#include "rules/rule_elements.h"

#include <new>

namespace quon::rules {

namespace {

// The non-empty runs between "." characters.
std::vector<std::string> SplitParts(const std::string& text) {
    std::vector<std::string> parts;
    size_t pos = 0;
    // Empty runs are dropped, so "1..2." gives {"1","2"} and part indexes count only non-empty
    // parts.
    while (pos < text.size()) {
        size_t end = text.find('.', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) parts.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// PCI identifiers are compared as four-digit lower-case hexadecimal texts, so
// "a0" and "00A0" are the same identifier. A "0x" prefix is not removed.
std::string NormalisePciId(const std::string& id) {
    // Shorter IDs are left-padded with zeros to four characters and upper-case letters are
    // lowered, so "A0" becomes "00a0". Longer IDs keep their length.
    std::string text = id.size() < 4 ? std::string(4 - id.size(), '0') + id : id;
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// All four identifiers must agree; the enum_ attribute takes no part in the match.
bool SamePciIdentity(const PCIInfo& a, const PCIInfo& b) {
    return NormalisePciId(a.deviceID) == NormalisePciId(b.deviceID) &&
           NormalisePciId(a.subDeviceID) == NormalisePciId(b.subDeviceID) &&
           NormalisePciId(a.vendorID) == NormalisePciId(b.vendorID) &&
           NormalisePciId(a.subVendorID) == NormalisePciId(b.subVendorID);
}

// Version parts are compared as texts, byte by byte, as the package format
// defines it (so "10" sorts before "9").
bool CompareParts(const std::string& op, const std::string& packaged,
                  const std::string& installed) {
    // std::string::compare gives byte order: "5" against "4" is positive, so GreaterThan holds.
    const int order = packaged.compare(installed);
    if (op == "Equal") return order == 0;
    if (op == "NotEqualTo") return order != 0;
    if (op == "GreaterThan") return order > 0;
    if (op == "LessThan") return order < 0;
    if (op == "GreaterThanOrEqualTo") return order >= 0;
    if (op == "LessThanOrEqualTo") return order <= 0;
    // An operator name outside these six never holds.
    return false;
}

// Null when the copy cannot be allocated; the SetRuleDevice callers report that as false.
std::unique_ptr<DeviceComponentDetails> CopyOf(const DeviceComponentDetails& device) {
    std::unique_ptr<DeviceComponentDetails> copy(new (std::nothrow) DeviceComponentDetails);
    if (copy) *copy = device;
    return copy;
}

}  // namespace

// ---- operators ----------------------------------------------------------------

bool WYRRuleElementANDOperation::Evaluate() {
    // Stops at the first false operand. With no operands, the AND holds.
    for (const auto& operand : operands_) {
        if (!operand->Evaluate()) return false;
    }
    return true;
}

void WYRRuleElementANDOperation::AddChild(std::unique_ptr<IWYRRuleElement> child) {
    // Null children are dropped, so operands_ never holds a null pointer.
    if (child) operands_.push_back(std::move(child));
}

std::string WYRRuleElementANDOperation::ToString() {
    std::string text = "\n----------AND Operator Start--------";
    for (const auto& operand : operands_) text += operand->ToString();
    return text + "\n----------AND Operator End--------";
}

// Stops at the first true operand. With no operands, the OR fails.
bool WYRRuleElementOROperation::Evaluate() {
    for (const auto& operand : operands_) {
        if (operand->Evaluate()) return true;
    }
    return false;
}

void WYRRuleElementOROperation::AddChild(std::unique_ptr<IWYRRuleElement> child) {
    if (child) operands_.push_back(std::move(child));
}

std::string WYRRuleElementOROperation::ToString() {
    std::string text = "\n----------OR Operator Start--------";
    for (const auto& operand : operands_) text += operand->ToString();
    return text + "\n----------OR Operator End--------";
}

// A NOT without an operand evaluates false, not true.
bool WYRRuleElementNOTOperation::Evaluate() { return operand_ ? !operand_->Evaluate() : false; }

void WYRRuleElementNOTOperation::AddChild(std::unique_ptr<IWYRRuleElement> child) {
    // A later child replaces the earlier one, and a null child removes it.
    operand_ = std::move(child);
}

std::string WYRRuleElementNOTOperation::ToString() {
    return "\n----------NOT Operator Start--------" + (operand_ ? operand_->ToString() : " - ") +
           "\n----------NOT Operator End--------";
}

// ---- comparison rule --------------------------------------------------------

bool WYRRuleElementComparisonRule::SetDetails(const std::string& attributeName,
                                              const std::string& format, const std::string& op,
                                              const std::string& formatPartForComparison) {
    attributeName_ = attributeName;
    format_ = format;
    operator_ = op;
    formatPartForComparison_ = formatPartForComparison;
    return true;
}

bool WYRRuleElementComparisonRule::Evaluate() {
    // Only the vendorVersion attribute is compared; any other name makes the rule false.
    if (attributeName_ != "vendorVersion") return false;
    const std::vector<std::string> formatParts = SplitParts(format_);
    size_t index = 0;
    while (index < formatParts.size() && formatParts[index] != formatPartForComparison_) ++index;
    // A part not named in the format makes the rule false.
    if (index == formatParts.size()) return false;

    for (const auto& device : devices_) {
        const std::vector<std::string> packaged = SplitParts(device->packageVersion);
        const std::vector<std::string> installed = SplitParts(device->version);
        // With index 1, a packaged "2.5.1" and an installed "2.4.9" compare "5" with "4". A device
        // whose versions have too few parts is skipped, and the first device that satisfies the
        // operator makes the rule hold.
        if (index < packaged.size() && index < installed.size() &&
            CompareParts(operator_, packaged[index], installed[index])) {
            return true;
        }
    }
    return false;
}

std::string WYRRuleElementComparisonRule::ToString() {
    std::string text =
        "\nWYRRuleElementComparisonRule with details AttributeName: " + attributeName_ +
        ", Format: " + format_ + ", Operator: " + operator_ +
        ", FormatPartForComparison: " + formatPartForComparison_;
    for (const auto& device : devices_) {
        text += ", Installed version : " + device->version +
                ", Packaged version : " + device->packageVersion;
    }
    return text;
}

// ---- version rule -------------------------------------------------------------

bool WYRRuleElementVersionRule::SetRuleDevice(const DeviceComponentDetails& device) {
    // The rule keeps its own copy of the device; false when the copy could not be allocated.
    ruleDevice_ = CopyOf(device);
    return ruleDevice_ != nullptr;
}

bool WYRRuleElementVersionRule::Evaluate() {
    if (!ruleDevice_) return false;
    for (const auto& device : devices_) {
        // Versions are compared whole as texts, so "1.0" and "1.00" differ. Any one matching
        // device is enough.
        if (device->version == ruleDevice_->version) return true;
    }
    return false;
}

std::string WYRRuleElementVersionRule::ToString() {
    std::string text = "\nWYRRuleElementVersionRule with details Installed version: ";
    for (const auto& device : devices_) text += device->version + ", ";
    text += " Activation Rule Version: ";
    if (ruleDevice_) text += ruleDevice_->version;
    return text;
}

// ---- component rule -----------------------------------------------------------

bool WYRRuleElementComponentRule::SetRuleDevice(const DeviceComponentDetails& device) {
    ruleDevice_ = CopyOf(device);
    return ruleDevice_ != nullptr;
}

bool WYRRuleElementComponentRule::Matches(const DeviceComponentDetails& input,
                                          const DeviceComponentDetails& rule) {
    // A PCI input matches when any of its identities equals any of the rule's. A rule device with
    // no pciInfos never matches a PCI input.
    if (input.isPCI) {
        for (const PCIInfo& a : input.pciInfos) {
            for (const PCIInfo& b : rule.pciInfos) {
                if (SamePciIdentity(a, b)) return true;
            }
        }
        return false;
    }
    // A non-PCI input needs an identical componentID, componentType and version.
    return input.componentID == rule.componentID && input.componentType == rule.componentType &&
           input.version == rule.version;
}

bool WYRRuleElementComponentRule::Evaluate() {
    // Without a rule device, because none was set or its copy failed, the rule is false.
    if (!ruleDevice_) return false;
    for (const auto& device : devices_) {
        if (Matches(*device, *ruleDevice_)) return true;
    }
    return false;
}

std::string WYRRuleElementComponentRule::ToString() {
    std::string text = "\nWYRRuleElementComponentRule with details: ";
    for (const auto& device : devices_) text += device->ToString() + ", ";
    text += " Activation Rule details: ";
    if (ruleDevice_) text += ruleDevice_->ToString();
    return text;
}

// ---- placeholders and requirement leaves ---------------------------------------

std::string WYRRuleElementContextLabel::ToString() {
    return "\nWYRRuleElementContextLabel -- To be implemented -- returning as false.";
}

std::string WYRRuleElementSystemRule::ToString() {
    return "\nWYRRuleElementSystemRule -- To be implemented -- returning as false.";
}

std::string WYRRuleElementOSRule::ToString() {
    return "\nWYRRuleElementOSRule -- To be implemented -- returning as false.";
}

std::string WYRRebootRequiredRule::ToString() {
    return "\nWYRRuleElementRebootRequiredRule with reboot flag as True.";
}

std::string WYRPowerCycleRequiredRule::ToString() {
    return "\nWYRContainerPowerCycleRequiredRuleElement with container power cycle flag as True.";
}

std::string WYRBMCResetRequiredRule::ToString() {
    return "\nWYRBMCResetRequiredRule with BMCReset flag as True.";
}

}  // namespace quon::rules
