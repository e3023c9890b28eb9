// The face of the IPMI library. Interface objects carry no state: all of them
// share the process-wide session handler and so the calling thread's session.
#pragma once

#include <cstdint>

#include "base/ZRMString.h"
#include "platform/IPMICommandBuffer.h"

class ZRMIPMIInterfaceImpl {
  public:
    ZRMIPMIInterfaceImpl() = default;
    // Ends the sessions of every thread and closes the library's trace log.
    virtual ~ZRMIPMIInterfaceImpl();

    // Checks the kernel modules and opens the calling thread's session: 0, 1
    // (modules missing) or 257 (no device). Given settings become the defaults
    // of later sessions.
    std::uint32_t Initialize(IPMIRetryConfig* settings = nullptr);
    std::uint32_t Initialize(const ZRMString& configFile);
    // 0, 257 or 320; the completion code is in response byte 2.
    std::uint32_t IPMIRequest(IPMICommandBuffer* buffer);
    // Ends the calling thread's session.
    bool Release();

    // Opens zrmipmi_internal.log when the marker file "qafdebuglog" exists.
    static void SetupLogging();
};
