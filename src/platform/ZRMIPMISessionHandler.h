// The process-wide owner of the per-thread IPMI sessions.
#pragma once

#include <cstdint>
#include <map>

#include "platform/IPMICommandBuffer.h"
#include "platform/ZRMIPMISession.h"

class ZRMIPMISessionHandler {
  public:
    // Created on first use under the handler mutex.
    static ZRMIPMISessionHandler* GetInstance();
    // Destroys the handler with the sessions of every thread.
    static void DestroyInstance();

    // The calling thread's session, created when it has none.
    ZRMIPMISession* GetSession();
    static std::uint64_t GetSessionID();
    // Releases and deletes the calling thread's session.
    bool ReleaseSession();
    bool Cleanup();
    void SetDefaultConfig(const IPMIRetryConfig& settings);
    IPMIRetryConfig* GetDefaultConfig();

    ZRMIPMISessionHandler(const ZRMIPMISessionHandler&) = delete;
    ZRMIPMISessionHandler& operator=(const ZRMIPMISessionHandler&) = delete;

  private:
    ZRMIPMISessionHandler();
    ~ZRMIPMISessionHandler();

    std::map<std::uint64_t, ZRMIPMISession*> m_sessions;
    IPMIRetryConfig m_defaults;
};
