// The activation-rule engine's exported entry points: evaluate the package's
// rules once after the update, and hand out the winning rule's message.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/CDebugLogger.h"
#include "base/VXString.h"
#include "base/VXUString.h"
#include "base/VXXMLObject.h"
#include "quon/library_side.h"
#include "rules/activation_rule_engine.h"
#include "rules/rule_file_reader.h"

namespace {

// Owned by this module; allocated with malloc because callers on the other side
// of the C interface only ever see a char*.
char* g_keptMessage = nullptr;

const VXUString kRulesElement(L"ActivationRules");
const VXString kPackageFile("package.xml");
const VXString kValidationFile("validation.xml");
const std::string kTraceFile("activationre.log");
const std::string kFailureLine("get_activation_rule_details() failed");

// The rule documents are handed on as UTF-8, the encoding libxml2 assumes for a
// text without declaration, so a device name or message holding a character
// beyond ASCII (a registered sign, an umlaut) still parses instead of silently
// dropping every rule.
std::string Narrow(const std::wstring& text) {
    std::string bytes;
    vx::WideToUtf8(text, bytes);  // a text that cannot be encoded stays empty
    return bytes;
}

int EvaluateRules() {
    using namespace quon::rules;

    VXXMLObject package;
    package.SetXML(ReadRuleDocument(kPackageFile));
    if (package.GetElements(kRulesElement).empty()) return 0;
    const std::string rulesText = Narrow(package.GetElementXml(kRulesElement));

    VXXMLObject validation;
    validation.SetXML(ReadRuleDocument(kValidationFile));
    const std::string validationText = Narrow(validation.GetXML());

    CDebugLogger* trace = CDebugLogger::GetInstance();
    trace->Open(kTraceFile);

    bool bmcReset = false;
    bool powerCycle = false;
    bool reboot = false;
    std::unique_ptr<IWYRActivationRuleEngine> engine;
    if (CreateActivationRuleEngine(rulesText.c_str(), validationText.c_str(), engine) == AR_OK) {
        std::unique_ptr<IWYRActivationRuleResult> result;
        if (engine->Evaluate(result) && result) {
            std::string message = result->GetMessage();
            reboot = result->IsRebootRequired();
            powerCycle = result->IsContainerPowerCycleRequired();
            bmcReset = result->IsBMCResetRequired();
            if (!message.empty()) {
                message += "\n\n";
                char* copy = strdup(message.c_str());
                if (copy == nullptr) throw std::bad_alloc();
                std::free(g_keptMessage);
                g_keptMessage = copy;
                trace->Log(__FILE__, __LINE__, g_keptMessage);
            }
        }
    }
    engine.reset();
    trace->Close();
    return (bmcReset ? ACTIVATION_BMC_RESET : 0) | (powerCycle ? ACTIVATION_POWER_CYCLE : 0) |
           (reboot ? ACTIVATION_REBOOT : 0);
}

}  // namespace

extern "C" {

int32_t get_activation_rule_details(void) {
    try {
        return EvaluateRules();
    } catch (...) {
        // Also the file reader's VXException, which is not a std::exception.
        try {
            CDebugLogger::GetInstance()->Log(__FILE__, __LINE__, kFailureLine);
        } catch (...) {
        }
        return 0;
    }
}

char* get_activation_rule_message(void) { return g_keptMessage; }

void free_activation_rule_message(void) {
    std::free(g_keptMessage);
    g_keptMessage = nullptr;
}

}  // extern "C"
