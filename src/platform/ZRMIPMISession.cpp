/*
 * A session owns one command processor and one heap IPMIRetryConfig. Initialize creates the
 * processor once, copies the handler's defaults and then applies ZRMIPMIConfig.xml, or the
 * caller's fallback when the XML configuration cannot start. ProcessCommand initializes lazily and
 * attaches settings to each request, and Release frees both so a later call can rebuild them.
 */
#include "platform/ZRMIPMISession.h"

#include <new>

#include "platform/ZRMIPMISessionHandler.h"
#include "platform/ZRMIPMITrace.h"
#include "platform/ZRMIPMIXMLConfiguration.h"

ZRMIPMISession::ZRMIPMISession()
    : m_processor(nullptr), m_initialized(false), m_settingsFromFile(false), m_settings(nullptr) {
    ZRMIPMI_INFO("ZRMIPMISession::ZRMIPMISession() Entering");
    // Value-initialized, so every field starts at zero.
    m_settings = new IPMIRetryConfig{};
    ZRMIPMI_INFO("ZRMIPMISession::ZRMIPMISession() Leaving");
}

ZRMIPMISession::~ZRMIPMISession() {
    ZRMIPMI_INFO("ZRMIPMISession::~ZRMIPMISession() Entering");
    delete m_processor;
    m_processor = nullptr;
    delete m_settings;
    m_settings = nullptr;
    ZRMIPMI_INFO("ZRMIPMISession::~ZRMIPMISession() Leaving");
}

bool ZRMIPMISession::Initialize(const IPMIRetryConfig* fallback) {
    ZRMIPMI_INFO("ZRMIPMISession::Initialize() Entering");
    if (!m_initialized) {
        // On failure m_initialized stays false, so the next ProcessCommand tries again.
        m_processor = IPMICommandProcessorCreator::Create();
        if (m_processor == nullptr) return false;
        // The settings are recreated here because Release frees them.
        if (m_settings == nullptr) m_settings = new IPMIRetryConfig{};
        const IPMIRetryConfig* defaults = ZRMIPMISessionHandler::GetInstance()->GetDefaultConfig();
        // Only the four retry and polling values are copied; the polling state and flag keep their
        // current values.
        m_settings->PollingInterval = defaults->PollingInterval;
        m_settings->PollingCount = defaults->PollingCount;
        m_settings->RetryCount = defaults->RetryCount;
        m_settings->RetryInterval = defaults->RetryInterval;
        // LoadConfig always returns true, so the fallback is used only when the XML configuration
        // cannot be initialized; the fallback then replaces the whole struct, defaults included.
        if (!ZRMIPMIXMLConfig::Instance().Initialize() || !LoadConfig()) {
            ZRMIPMI_INFO("Config couldn't be initialized from configuration file");
            m_settingsFromFile = false;
            if (fallback != nullptr) *m_settings = *fallback;
        }
        m_initialized = true;
    }
    ZRMIPMI_INFO("ZRMIPMISession::Initialize() Leaving");
    return true;
}

bool ZRMIPMISession::LoadConfig() {
    struct Key {
        const char* name;
        std::int32_t IPMIRetryConfig::*field;
    };
    static const Key keys[] = {
        {"RetryCount", &IPMIRetryConfig::RetryCount},
        {"PollingInterval", &IPMIRetryConfig::PollingInterval},
        {"PollingCount", &IPMIRetryConfig::PollingCount},
        {"RetryInterval", &IPMIRetryConfig::RetryInterval},
    };
    // Keys that are absent keep the default value, and the settings are marked as coming from the
    // file even when no key was found.
    for (const Key& key : keys) {
        int value = 0;
        if (ZRMIPMIXMLConfig::Instance().GetConfigInt(key.name, &value)) {
            m_settings->*key.field = value;
        }
    }
    m_settingsFromFile = true;
    return true;
}

std::uint32_t ZRMIPMISession::ProcessCommand(CZRMIPMICommandData* data) {
    ZRMIPMI_INFO("ZRMIPMISession::ProcessCommand() Entering");
    // The result of Initialize is ignored; a failed start shows up as a null processor on the next
    // line.
    if (!m_initialized) Initialize(nullptr);
    if (m_processor == nullptr) return IPMI_INVALID_PARAMETER;
    // The file's settings win over the caller's; a buffer without settings
    // takes the session's.
    if (m_settingsFromFile || data->GetRetryConfig() == nullptr) data->SetRetryConfig(m_settings);
    std::uint32_t result = m_processor->ExecuteCommand(data);
    ZRMIPMI_INFO("ZRMIPMISession::ProcessCommand() Leaving");
    return result;
}

bool ZRMIPMISession::Release() {
    ZRMIPMI_INFO("ZRMIPMISession::Release() Entering");
    delete m_processor;
    m_processor = nullptr;
    delete m_settings;
    m_settings = nullptr;
    // Clearing the flag lets the next ProcessCommand or Initialize rebuild the processor and
    // settings.
    m_initialized = false;
    ZRMIPMI_INFO("ZRMIPMISession::Release() Leaving");
    return true;
}

void ZRMIPMISession::SetConfigFile(const ZRMString& path) {
    // The path goes to the process-wide XML singleton, so every thread's session that initializes
    // later sees it.
    ZRMIPMIXMLConfig::Instance().SetConfigFile(path);
}
