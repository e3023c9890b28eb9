#include "rules/rule_parser.h"

#include <cstdlib>
#include <new>

#include "rules/rule_elements.h"
#include "rules/xml_document.h"

namespace quon::rules {

namespace {

// Allocates without throwing: a parser that runs out of memory drops the
// element instead of failing the whole document.
template <typename T>
std::unique_ptr<T> NewElement() {
    return std::unique_ptr<T>(new (std::nothrow) T);
}

std::int32_t ParseIndex(const std::string& text) {
    // Leading blanks and a sign are accepted, conversion stops at the first
    // non-digit; the index keeps the low 32 bits.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

PCIInfo ReadPciInfo(const XmlDocument& doc, xmlNodePtr node) {
    return PCIInfo{doc.Attribute(node, "vendorID"), doc.Attribute(node, "subVendorID"),
                   doc.Attribute(node, "deviceID"), doc.Attribute(node, "subDeviceID"),
                   doc.Attribute(node, "enum")};
}

// Appends the PCIInfo children of a Device element text; true when any was.
bool ReadPciInfoChildren(const std::string& deviceText, DeviceComponentDetails& device) {
    XmlDocument doc(deviceText);
    xmlNodePtr root = doc.Root();
    if (doc.NodeName(root) != "Device") return false;
    bool found = false;
    for (xmlNodePtr child = doc.FirstChild(root); child != nullptr; child = child->next) {
        if (doc.NodeName(child) != "PCIInfo" || doc.Attribute(child, "vendorID").empty()) continue;
        device.isPCI = true;
        device.pciInfos.push_back(ReadPciInfo(doc, child));
        found = true;
    }
    return found;
}

class RuleDocumentParser {
  public:
    explicit RuleDocumentParser(const DeviceList& devices) : devices_(devices) {}

    std::unique_ptr<WYRRuleList> Parse(const std::string& text) {
        XmlDocument doc(text);
        xmlNodePtr root = doc.Root();
        if (doc.NodeName(root) != "ActivationRules") return nullptr;
        std::unique_ptr<WYRRuleList> list(new (std::nothrow) WYRRuleList);
        if (!list) return nullptr;
        for (xmlNodePtr child = doc.FirstChild(root); child != nullptr; child = child->next) {
            if (doc.NodeName(child) != "Rule") continue;
            std::unique_ptr<WYRRuleRootElement> rule = BuildRule(doc.Serialise(child));
            if (rule) list->Add(std::move(rule));
        }
        if (list->Count() == 0) return nullptr;
        return list;
    }

  private:
    // A top-level Rule and its condition tree.
    std::unique_ptr<WYRRuleRootElement> BuildRule(const std::string& text) {
        XmlDocument doc(text);
        xmlNodePtr root = doc.Root();
        std::unique_ptr<WYRRuleRootElement> rule = CreateRule(doc, root);
        // The requirement leaves below write into this rule; it stays owned
        // here until the list takes it, so the pointer cannot dangle.
        current_ = rule.get();
        if (!rule) return nullptr;
        BuildChildren(doc, root, *rule);
        current_ = nullptr;
        return rule;
    }

    // One element below a Rule and its subtree, given to `parent`.
    void BuildTree(const std::string& text, IWYRRuleElement& parent) {
        XmlDocument doc(text);
        xmlNodePtr root = doc.Root();
        std::unique_ptr<IWYRRuleElement> element = CreateElement(doc, root);
        if (!element) return;  // unknown names drop their whole subtree
        BuildChildren(doc, root, *element);
        // Elements that take no children drop it here, subtree and all.
        parent.AddChild(std::move(element));
    }

    void BuildChildren(const XmlDocument& doc, xmlNodePtr root, IWYRRuleElement& element) {
        // Text nodes are skipped by name; comments and processing instructions
        // do not parse on their own and so build nothing.
        for (xmlNodePtr child = doc.FirstChild(root); child != nullptr; child = child->next) {
            if (doc.NodeName(child) == "text") continue;
            BuildTree(doc.Serialise(child), element);
        }
    }

    std::unique_ptr<IWYRRuleElement> CreateElement(const XmlDocument& doc, xmlNodePtr root) {
        const std::string name = doc.NodeName(root);
        // A Rule inside a Rule is ignored: the enclosing rule stays the one
        // that requirement leaves refer to.
        if (name == "Rule") return nullptr;
        if (name == "AND") return NewElement<WYRRuleElementANDOperation>();
        if (name == "OR") return NewElement<WYRRuleElementOROperation>();
        if (name == "NOT") return NewElement<WYRRuleElementNOTOperation>();
        if (name == "ComponentRule") return CreateComponentRule(doc, root);
        if (name == "ComparisonRule") return CreateComparisonRule(doc, root);
        if (name == "VersionRule") return CreateVersionRule(doc, root);
        if (name == "ContextLabel") return NewElement<WYRRuleElementContextLabel>();
        if (name == "SystemRule") return NewElement<WYRRuleElementSystemRule>();
        if (name == "OSRule") return NewElement<WYRRuleElementOSRule>();
        if (name == "RebootRequiredRule") {
            return CreateRequirement<WYRRebootRequiredRule>(RuleRequirementReboot);
        }
        if (name == "ContainerPowerCycleRequiredRule") {
            return CreateRequirement<WYRPowerCycleRequiredRule>(RuleRequirementContainerPowerCycle);
        }
        if (name == "BMCResetRequiredRule") {
            return CreateRequirement<WYRBMCResetRequiredRule>(RuleRequirementBMCReset);
        }
        return nullptr;
    }

    // The requirement is the rule's, wherever the leaf stands inside it; the
    // last leaf in document order wins.
    template <typename T>
    std::unique_ptr<IWYRRuleElement> CreateRequirement(RuleRequirementType type) {
        auto element = std::make_unique<T>();
        if (current_ != nullptr) current_->SetRequirementType(type);
        return element;
    }

    static std::unique_ptr<WYRRuleRootElement> CreateRule(const XmlDocument& doc, xmlNodePtr root) {
        if (doc.NodeName(root) != "Rule") return nullptr;
        const std::int32_t index = ParseIndex(doc.Attribute(root, "index"));
        const std::string name = doc.Attribute(root, "name");
        std::string message;
        for (xmlNodePtr child = doc.FirstChild(root); child != nullptr; child = child->next) {
            if (doc.NodeName(child) == "Message") {
                message = doc.Attribute(child, "text");
                break;
            }
        }
        return std::unique_ptr<WYRRuleRootElement>(new (std::nothrow)
                                                       WYRRuleRootElement(index, name, message));
    }

    std::unique_ptr<IWYRRuleElement> CreateComparisonRule(const XmlDocument& doc, xmlNodePtr root) {
        auto rule = NewElement<WYRRuleElementComparisonRule>();
        if (!rule) return nullptr;
        rule->SetDetails(doc.Attribute(root, "attributeName"), doc.Attribute(root, "format"),
                         doc.Attribute(root, "operator"),
                         doc.Attribute(root, "formatPartForComparison"));
        if (!rule->SetInputDevices(devices_)) return nullptr;
        return rule;
    }

    std::unique_ptr<IWYRRuleElement> CreateVersionRule(const XmlDocument& doc, xmlNodePtr root) {
        DeviceComponentDetails ruleDevice;
        ruleDevice.version = doc.Attribute(root, "version");
        if (ruleDevice.version.empty()) return nullptr;
        auto rule = NewElement<WYRRuleElementVersionRule>();
        if (!rule || !rule->SetRuleDevice(ruleDevice) || !rule->SetInputDevices(devices_)) {
            return nullptr;
        }
        return rule;
    }

    std::unique_ptr<IWYRRuleElement> CreateComponentRule(const XmlDocument& doc, xmlNodePtr root) {
        DeviceComponentDetails ruleDevice;
        ruleDevice.version = doc.Attribute(root, "version");
        for (xmlNodePtr child = doc.FirstChild(root); child != nullptr; child = child->next) {
            const std::string name = doc.NodeName(child);
            if (name == "Device") {
                if (ReadPciInfoChildren(doc.Serialise(child), ruleDevice)) continue;
                if (!doc.Attribute(child, "vendorID").empty()) {
                    ruleDevice.isPCI = true;
                    ruleDevice.pciInfos.push_back(ReadPciInfo(doc, child));
                } else {
                    ruleDevice.componentID = doc.Attribute(child, "componentID");
                }
            } else if (name == "ComponentType") {
                ruleDevice.componentType = doc.Attribute(child, "value");
            }
        }
        auto rule = NewElement<WYRRuleElementComponentRule>();
        if (!rule || !rule->SetRuleDevice(ruleDevice) || !rule->SetInputDevices(devices_)) {
            return nullptr;
        }
        return rule;
    }

    const DeviceList& devices_;
    WYRRuleRootElement* current_ = nullptr;
};

}  // namespace

std::unique_ptr<WYRRuleList> ParseActivationRules(const std::string& rulesText,
                                                  const DeviceList& inputDevices) {
    return RuleDocumentParser(inputDevices).Parse(rulesText);
}

}  // namespace quon::rules
