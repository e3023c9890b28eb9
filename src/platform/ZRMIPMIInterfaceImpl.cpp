/*
 * Public entry points of the IPMI library, all routed through the process-wide
 * ZRMIPMISessionHandler. Initialize turns on tracing when the marker is present, checks the
 * drivers, stores any given defaults and initializes the calling thread's session. IPMIRequest
 * checks the buffer, wraps it and passes it to that session, while Release and the destructor end
 * one session or all of them.
 */
#include "platform/ZRMIPMIInterfaceImpl.h"

#include <string>

#include "base/CDebugLogger.h"
#include "base/ZRMFile.h"
#include "base/ZRMLogger.h"
#include "base/library_files.h"
#include "platform/LZRMIPMIDriverManager.h"
#include "platform/ZRMIPMICommandData.h"
#include "platform/ZRMIPMISessionHandler.h"
#include "platform/ZRMIPMITrace.h"

// The handler is destroyed before the logger closes so the trace lines written by the session
// destructors still reach an open logger.
ZRMIPMIInterfaceImpl::~ZRMIPMIInterfaceImpl() {
    ZRMIPMI_INFO("ZRMIPMIInterfaceImpl::~ZRMIPMIInterfaceImpl() Entering");
    ZRMIPMISessionHandler::DestroyInstance();
    ZRMIPMI_INFO("ZRMIPMIInterfaceImpl::~ZRMIPMIInterfaceImpl() Leaving");
    ZRMLogger::Close();
}

void ZRMIPMIInterfaceImpl::SetupLogging() {
    // Only a regular file counts: the marker stands in the extraction folder,
    // where an installer may have left a link or a FIFO under its name.
    std::string said;
    // Without the marker the logger is never initialized and every trace line is dropped.
    if (!quon::base::library_file_present(kQafDebugLogMarker, said)) return;
    ZRMLogConfig config;
    config.SetInternalLogLevel(5);
    config.SetUserLogLevel(5);
    config.SetModuleName(ZRMString("ZRMIPMILibrary", ZRMStringEncoding::UTF8));
    config.SetUserLogFile(ZRMFile(ZRMString("zrmipmi.log", ZRMStringEncoding::UTF8)));
    config.SetInternalLogFile(ZRMFile(ZRMString("zrmipmi_internal.log", ZRMStringEncoding::UTF8)));
    ZRMLogger::Initialize(config);
}

std::uint32_t ZRMIPMIInterfaceImpl::Initialize(IPMIRetryConfig* settings) {
    SetupLogging();
    ZRMIPMI_INFO("Started Logging for ZRMIPMI Library");
    DriverManager drivers;
    std::uint32_t available = drivers.IsIPMIDriverAvailable();
    // A nonzero driver result is returned unchanged and no session is created.
    if (available != 0) return available;
    // The defaults are stored before the session is fetched because the session's Initialize
    // copies them from the handler.
    if (settings != nullptr) ZRMIPMISessionHandler::GetInstance()->SetDefaultConfig(*settings);
    ZRMIPMISession* session = ZRMIPMISessionHandler::GetInstance()->GetSession();
    // The session reports failure only when it cannot create its processor.
    return session->Initialize(nullptr) ? IPMI_SUCCESS : IPMI_INVALID_PARAMETER;
}

std::uint32_t ZRMIPMIInterfaceImpl::Initialize(const ZRMString& configFile) {
    // The path is set before initializing, but a thread whose session is already initialized does
    // not read the file again.
    ZRMIPMISessionHandler::GetInstance()->GetSession()->SetConfigFile(configFile);
    return Initialize(static_cast<IPMIRetryConfig*>(nullptr));
}

std::uint32_t ZRMIPMIInterfaceImpl::IPMIRequest(IPMICommandBuffer* buffer) {
    ZRMIPMI_INFO("ZRMIPMIInterfaceImpl::IPMIRequest() Entering");
    // A request needs its network function and command and must fit its area.
    if (buffer == nullptr || buffer->requestLength < 2 ||
        buffer->requestLength > IPMI_MAX_BUFFER_LENGTH) {
        ZRMIPMI_INFO("Invalid parameter passed");
        return IPMI_INVALID_PARAMETER;
    }
    // The wrapper lives only for this call, and its constructor clears the caller's response bytes
    // before the command runs.
    CZRMIPMICommandData data(buffer);
    std::uint32_t result =
        ZRMIPMISessionHandler::GetInstance()->GetSession()->ProcessCommand(&data);
    ZRMIPMI_INFO("ZRMIPMIInterfaceImpl::IPMIRequest() Leaving");
    return result;
}

bool ZRMIPMIInterfaceImpl::Release() {
    ZRMIPMI_INFO("ZRMIPMIInterfaceImpl::Release() Entering");
    // Returns true whether or not the calling thread had a session.
    ZRMIPMISessionHandler::GetInstance()->ReleaseSession();
    return true;
}
