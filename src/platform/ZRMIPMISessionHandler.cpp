/*
 * A process-wide singleton that maps each thread's pthread_self value to its own ZRMIPMISession.
 * GetInstance creates the handler on first use, GetSession finds or creates the calling thread's
 * session, and ReleaseSession and Cleanup release and delete sessions. The default settings held
 * here are copied by each session's Initialize.
 */
#include "platform/ZRMIPMISessionHandler.h"

#include <pthread.h>

#include <mutex>

#include "base/ZRMMutex.h"
#include "platform/ZRMIPMITrace.h"

namespace {

struct HandlerMutexTag {};

ZRMIPMISessionHandler* g_handler = nullptr;

// The handler pointer and the session map are guarded by this one mutex.
class HandlerLock {
  public:
    HandlerLock() : m_mutex(ZRMGetProcessMutex<HandlerMutexTag>()) { ZRMMutex::Lock(m_mutex); }
    ~HandlerLock() { ZRMMutex::Unlock(m_mutex); }
    HandlerLock(const HandlerLock&) = delete;
    HandlerLock& operator=(const HandlerLock&) = delete;

  private:
    ZRMMutex* m_mutex;
};

}  // namespace

ZRMIPMISessionHandler::ZRMIPMISessionHandler() : m_defaults{} {
    ZRMIPMI_INFO("ZRMIPMISessionHandler::ZRMIPMISessionHandler() Entering");
    m_defaults = IPMIRetryConfig{60, 5, 5, 50, 0, 0};
    ZRMIPMI_INFO("ZRMIPMISessionHandler::ZRMIPMISessionHandler() Leaving");
}

ZRMIPMISessionHandler::~ZRMIPMISessionHandler() {
    ZRMIPMI_INFO("ZRMIPMISessionHandler::~ZRMIPMISessionHandler() Entering");
    Cleanup();
    ZRMIPMI_INFO("ZRMIPMISessionHandler::~ZRMIPMISessionHandler() Leaving");
}

ZRMIPMISessionHandler* ZRMIPMISessionHandler::GetInstance() {
    HandlerLock lock;
    // Creating the handler under the lock means concurrent first callers all get the same handler.
    if (g_handler == nullptr) g_handler = new ZRMIPMISessionHandler();
    return g_handler;
}

void ZRMIPMISessionHandler::DestroyInstance() {
    HandlerLock lock;
    if (g_handler != nullptr) {
        delete g_handler;
        g_handler = nullptr;
    }
}

std::uint64_t ZRMIPMISessionHandler::GetSessionID() {
    ZRMIPMI_INFO("ZRMIPMISessionHandler::GetSessionID() Entering");
    std::uint64_t id = static_cast<std::uint64_t>(pthread_self());
    ZRMIPMI_INFO("ZRMIPMISessionHandler::GetSessionID() Leaving");
    return id;
}

ZRMIPMISession* ZRMIPMISessionHandler::GetSession() {
    ZRMIPMI_INFO("ZRMIPMISessionHandler::GetSession() Entering");
    // The ID is taken before locking because it needs no shared state.
    const std::uint64_t id = GetSessionID();
    HandlerLock lock;
    auto found = m_sessions.find(id);
    // The session pointer is returned after the lock is gone, so the caller uses the session
    // without holding the mutex.
    if (found != m_sessions.end()) return found->second;
    ZRMIPMI_INFO("Creating session object for session ID = %lu", static_cast<unsigned long>(id));
    ZRMIPMISession* session = new ZRMIPMISession();
    m_sessions.emplace(id, session);
    return session;
}

bool ZRMIPMISessionHandler::ReleaseSession() {
    const std::uint64_t id = GetSessionID();
    HandlerLock lock;
    auto found = m_sessions.find(id);
    if (found != m_sessions.end()) {
        ZRMIPMISession* session = found->second;
        // The entry is removed from the map before the session is released and deleted, all under
        // the lock.
        m_sessions.erase(found);
        session->Release();
        delete session;
    }
    return true;
}

// Cleanup takes no lock of its own; it runs from the destructor, which DestroyInstance calls while
// holding the handler mutex.
bool ZRMIPMISessionHandler::Cleanup() {
    ZRMIPMI_INFO("ZRMIPMISessionHandler::Cleanup() Entering");
    for (auto& entry : m_sessions) {
        entry.second->Release();
        delete entry.second;
    }
    m_sessions.clear();
    ZRMIPMI_INFO("ZRMIPMISessionHandler::Cleanup() Leaving");
    return true;
}

// Not locked, and only sessions that initialize later pick up the new values, because Initialize
// copies them.
void ZRMIPMISessionHandler::SetDefaultConfig(const IPMIRetryConfig& settings) {
    m_defaults = settings;
}

IPMIRetryConfig* ZRMIPMISessionHandler::GetDefaultConfig() { return &m_defaults; }
