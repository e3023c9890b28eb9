/*
 * Builds an activation-rule engine from two XML texts and runs it. Initialize reads each Device
 * element of the validation text into a DeviceList through AddDevice. The rule text is then parsed
 * against that list, so the devices must be read first. Evaluate only delegates to the parsed rule
 * list. CreateActivationRuleEngine hands out an engine only after both steps succeed, and each
 * failure is traced through CDebugLogger.
 */
#include "rules/activation_rule_engine.h"

#include <new>

#include "base/CDebugLogger.h"
#include "rules/rule_parser.h"
#include "rules/xml_document.h"

#define AR_TRACE(text) CDebugLogger::GetInstance()->Log(__FILE__, __LINE__, (text))

namespace quon::rules {

namespace {

// A null text is read as empty, so the XML parsers below always get a string.
std::string SafeText(const char* text) { return text == nullptr ? std::string() : text; }

// Text, comment and other non-element nodes are skipped. The first matching element wins, and
// later ones of the same name are ignored.
xmlNodePtr FirstChildElementNamed(const XmlDocument& doc, xmlNodePtr parent, const char* name) {
    for (xmlNodePtr child = doc.FirstChild(parent); child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && doc.NodeName(child) == name) return child;
    }
    return nullptr;
}

}  // namespace

int CreateActivationRuleEngine(const char* rulesText, const char* validationText,
                               std::unique_ptr<IWYRActivationRuleEngine>& engine) {
    // Cleared first so that every failing return leaves the caller with a null engine.
    engine.reset();
    // Allocating without throwing turns a failed new into AR_ERROR_NO_MEMORY instead of an
    // exception.
    std::unique_ptr<WYRImplActivationRuleEngine> impl(new (std::nothrow)
                                                          WYRImplActivationRuleEngine);
    if (!impl) {
        AR_TRACE("No memory: Error occurred during initialize activation rule engine.");
        return AR_ERROR_NO_MEMORY;
    }
    const int code = impl->InitializeWithRules(rulesText, validationText);
    if (code != AR_OK) {
        AR_TRACE("Error occurred during initialize activation rule engine.");
        return code;
    }
    engine = std::move(impl);
    return AR_OK;
}

bool WYRImplActivationRuleEngine::Evaluate(std::unique_ptr<IWYRActivationRuleResult>& result) {
    // Cleared first so a false answer never leaves an earlier result behind. An engine whose rules
    // were never parsed answers false.
    result.reset();
    return m_pRuleList ? m_pRuleList->Evaluate(result) : false;
}

int WYRImplActivationRuleEngine::InitializeWithRules(const char* rulesText,
                                                     const char* validationText) {
    // Initialize returns true only when at least one device was read, so m_pInputDataSet is
    // non-null where it is dereferenced below.
    if (!Initialize(validationText)) {
        AR_TRACE("Error occured during parsing the validation XML data.");
        return AR_ERROR_INIT_FAILED;
    }
    m_pRuleList = quon::rules::ParseActivationRules(SafeText(rulesText), *m_pInputDataSet);
    if (!m_pRuleList) {
        AR_TRACE("Error occured during parsing the Activation rule data.");
        AR_TRACE("Error occured during parsing the activtion rule node from package.xml file.");
        return AR_ERROR_INIT_FAILED;
    }
    return AR_OK;
}

bool WYRImplActivationRuleEngine::ParseActivationRules(const char* rulesText) {
    // When no devices were read, the rules are parsed against this shared empty list instead of
    // through a null pointer.
    static const DeviceList kNoDevices;
    m_pRuleList = quon::rules::ParseActivationRules(
        SafeText(rulesText), m_pInputDataSet ? *m_pInputDataSet : kNoDevices);
    if (!m_pRuleList) {
        AR_TRACE("Error occured during parsing the Activation rule data.");
        return false;
    }
    return true;
}

bool WYRImplActivationRuleEngine::Initialize(const char* validationText) {
    XmlDocument doc(SafeText(validationText));
    xmlNodePtr root = doc.Root();
    bool answer = false;
    // Any other root name leaves the answer false and the device list as it was.
    if (doc.NodeName(root) == "RXVValidation") {
        // A fresh list replaces any devices read by an earlier call.
        m_pInputDataSet.reset(new (std::nothrow) DeviceList);
        if (!m_pInputDataSet) {
            AR_TRACE("Error occured during allocating memory for m_pInputDataSet.");
            return false;
        }
        for (xmlNodePtr child = doc.FirstChild(root); child != nullptr; child = child->next) {
            // Only children named Device are read; all other children are skipped.
            if (doc.NodeName(child) != "Device") continue;
            // A device that fails its checks ends the reading; those before it stay.
            if (!AddDevice(doc.Serialise(child))) break;
        }
        // An empty list is dropped, so InputDevices() returns null rather than an empty list.
        if (m_pInputDataSet->empty()) {
            AR_TRACE("Did not find any device information from validation xml file.");
            m_pInputDataSet.reset();
        } else {
            answer = true;
        }
    }
    AR_TRACE("Leaving WYRImplActivationRuleEngine::Initialize().");
    return answer;
}

bool WYRImplActivationRuleEngine::AddDevice(const std::string& deviceText) {
    // Initialize serialises each Device element and it is parsed again here, so that element is
    // the root of doc.
    XmlDocument doc(deviceText);
    xmlNodePtr device = doc.Root();
    std::unique_ptr<DeviceComponentDetails> details(new (std::nothrow) DeviceComponentDetails);
    if (!details) {
        AR_TRACE("Error occured during allocating memory for DeviceComponentDetails.");
        return false;
    }
    const std::string vendorID = doc.Attribute(device, "vendorID");
    // A vendorID makes the device PCI; without one, the device is identified by componentID.
    if (!vendorID.empty()) {
        details->isPCI = true;
        PCIInfo pci{vendorID, doc.Attribute(device, "subVendorID"),
                    doc.Attribute(device, "deviceID"), doc.Attribute(device, "subDeviceID"),
                    doc.Attribute(device, "enum")};
        // validation.xml writes an all-zero sub-identifier pair as two empty
        // attributes; such a device is still a device.
        const bool subIdsAllZero = pci.subVendorID.empty() && pci.subDeviceID.empty();
        // deviceID is required, and the two sub-identifiers must be both present or both empty: a
        // subVendorID of "00a1" with an empty subDeviceID is refused.
        if (pci.deviceID.empty() ||
            (!subIdsAllZero && (pci.subVendorID.empty() || pci.subDeviceID.empty()))) {
            AR_TRACE(
                "Error: either subvendorID, deviceID or SubDeviceID is NULL in validation xml "
                "file.");
            return false;
        }
        details->pciInfos.push_back(std::move(pci));
    } else {
        details->componentID = doc.Attribute(device, "componentID");
        if (details->componentID.empty()) {
            AR_TRACE("Error: Component ID is NULL in validation xml file for Non-PCI device.");
            return false;
        }
    }

    xmlNodePtr application = FirstChildElementNamed(doc, device, "Application");
    // A device without an Application element is refused, with no trace line.
    if (application == nullptr) return false;
    details->componentType = doc.Attribute(application, "componentType");
    details->version = doc.Attribute(application, "version");
    if (details->componentType.empty() || details->version.empty()) {
        AR_TRACE("Error: either inventory version or component type is NULL.");
        return false;
    }
    xmlNodePtr package = FirstChildElementNamed(doc, application, "Package");
    // Package is optional. Without it, packageVersion stays empty, and a ComparisonRule then skips
    // the device because it has no version parts.
    if (package != nullptr) details->packageVersion = doc.Attribute(package, "version");

    // Creates the list when AddDevice runs without Initialize having made one first.
    if (!m_pInputDataSet) m_pInputDataSet = std::make_unique<DeviceList>();
    m_pInputDataSet->push_back(std::move(details));
    return true;
}

}  // namespace quon::rules
