// Fuzzes the rule engine's builder: the input is an ActivationRules text, a NUL
// byte, and a validation.xml text (without the NUL, all of it is the rules text
// and a fixed validation text is used).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rules/activation_rule_engine.h"
#include "rules/rule_parser.h"

namespace {

const char kValidation[] =
    "<RXVValidation><Device vendorID=\"8086\" deviceID=\"1572\" subVendorID=\"1d6a\" "
    "subDeviceID=\"1f9c\"><Application version=\"2.1.0\" componentType=\"DRVR\"><Package "
    "version=\"2.2.0\"/></Application></Device><Device componentID=\"159\"><Application "
    "version=\"2.1.0\" componentType=\"FRMW\"/></Device><Device vendorID=\"14e4\" "
    "deviceID=\"16d7\"><Application version=\"1\" componentType=\"DRVR\"/></Device>"
    "</RXVValidation>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quon::rules;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string rules = input.substr(0, split);
    const std::string validation =
        split == std::string::npos ? kValidation : input.substr(split + 1);

    std::unique_ptr<IWYRActivationRuleEngine> engine;
    if (CreateActivationRuleEngine(rules.c_str(), validation.c_str(), engine) == AR_OK) {
        std::unique_ptr<IWYRActivationRuleResult> result;
        if (engine->Evaluate(result) && result) {
            (void)result->GetMessage();
        }
        auto* impl = static_cast<WYRImplActivationRuleEngine*>(engine.get());
        if (impl->Rules() != nullptr) (void)impl->Rules()->ToString();
        if (impl->InputDevices() != nullptr) (void)DeviceListToString(*impl->InputDevices());
    }
    return 0;
}
