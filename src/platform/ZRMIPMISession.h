// One IPMI session per calling thread: its own command processor (and so its
// own open device) and its own retry settings.
#pragma once

#include <cstdint>

#include "base/ZRMString.h"
#include "platform/IPMICommandBuffer.h"
#include "platform/LZRMIPMIProcessor.h"

class ZRMIPMISession {
  public:
    ZRMIPMISession();
    virtual ~ZRMIPMISession();
    ZRMIPMISession(const ZRMIPMISession&) = delete;
    ZRMIPMISession& operator=(const ZRMIPMISession&) = delete;

    // Opens the device and fills the settings once; `fallback` (may be null)
    // replaces them when ZRMIPMIConfig.xml cannot be used.
    bool Initialize(const IPMIRetryConfig* fallback);
    std::uint32_t ProcessCommand(CZRMIPMICommandData* data);
    bool Release();
    bool LoadConfig();
    void SetConfigFile(const ZRMString& path);

    bool IsInitialized() const { return m_initialized; }
    bool SettingsFromFile() const { return m_settingsFromFile; }
    const IPMIRetryConfig* GetSettings() const { return m_settings; }
    const IIPMICommandProcessor* GetProcessor() const { return m_processor; }

  private:
    IIPMICommandProcessor* m_processor;
    bool m_initialized;
    bool m_settingsFromFile;
    IPMIRetryConfig* m_settings;
};
