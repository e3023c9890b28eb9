// The activation-rule engine: the devices of validation.xml and the rules of
// package.xml, evaluated once per update.
#pragma once

#include <memory>
#include <string>

#include "rules/device_component_details.h"
#include "rules/rule_list.h"

namespace quon::rules {

// Codes of CreateActivationRuleEngine.
inline constexpr int AR_OK = 0;
inline constexpr int AR_ERROR_INIT_FAILED = 0xE002;
inline constexpr int AR_ERROR_NO_MEMORY = 0xE005;

class IWYRActivationRuleEngine {
  public:
    virtual ~IWYRActivationRuleEngine() = default;
    // True when a rule holds; `result` then holds its outcome (unless it could
    // not be allocated).
    virtual bool Evaluate(std::unique_ptr<IWYRActivationRuleResult>& result) = 0;
};

class WYRImplActivationRuleEngine : public IWYRActivationRuleEngine {
  public:
    bool Evaluate(std::unique_ptr<IWYRActivationRuleResult>& result) override;

    // Reads the devices, then the rules; AR_OK or AR_ERROR_INIT_FAILED.
    int InitializeWithRules(const char* rulesText, const char* validationText);
    // Reads the Device elements of an RXVValidation text into the input devices.
    bool Initialize(const char* validationText);
    // Reads one Device element's text and appends it to the input devices.
    bool AddDevice(const std::string& deviceText);
    // Parses the rules alone.
    bool ParseActivationRules(const char* rulesText);

    const DeviceList* InputDevices() const { return m_pInputDataSet.get(); }
    WYRRuleList* Rules() const { return m_pRuleList.get(); }

  private:
    std::unique_ptr<WYRRuleList> m_pRuleList;
    std::unique_ptr<DeviceList> m_pInputDataSet;
};

// Builds and initialises an engine from the ActivationRules text and the
// validation text. `engine` is null unless the result is AR_OK.
int CreateActivationRuleEngine(const char* rulesText, const char* validationText,
                               std::unique_ptr<IWYRActivationRuleEngine>& engine);

}  // namespace quon::rules
