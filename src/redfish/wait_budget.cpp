#include "redfish/wait_budget.h"

#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/redfish_log.h"

namespace quon::redfish {
namespace {

constexpr std::uint64_t kMsPerSecond = 1000;
// A read begins no attempt once more whole seconds than these have passed:
// a controller that answers 503 at once still gets a GET's eleven attempts
// and the rounds of its callers' loops up to five minutes, one whose answers
// come just inside the request limit no longer holds a read for 11 x 3 limits.
constexpr std::uint64_t kReadRetrySeconds = 300;

// The start of the read open on this thread, if any.
thread_local bool t_readOpen = false;
thread_local std::uint64_t t_readStartMs = 0;

}  // namespace

bool Wait::MustEnd() { return quon::platform::stop_requested(); }

bool Wait::Pause(std::uint64_t milliseconds) const {
    if (MustEnd()) return false;
    if (milliseconds > 0) quon::platform::sleep_ms(milliseconds);
    return !MustEnd();
}

void Wait::TraceEnded() const {
    if (MustEnd()) REDFISH_LOG("%s ends: the run is stopping", m_name);
}

ReadRetries::ReadRetries()
    : m_startMs(t_readOpen ? t_readStartMs : quon::platform::monotonic_ms()),
      m_opened(!t_readOpen) {
    if (m_opened) {
        t_readOpen = true;
        t_readStartMs = m_startMs;
    }
}

ReadRetries::~ReadRetries() {
    if (m_opened) t_readOpen = false;
}

bool ReadRetries::Within(std::uint64_t atMs) const {
    return (atMs - m_startMs) / kMsPerSecond <= kReadRetrySeconds;
}

bool ReadRetries::MayRetry() const {
    return !quon::platform::stop_requested() && Within(quon::platform::monotonic_ms());
}

bool ReadRetries::PauseBeforeRetry(std::uint64_t milliseconds) const {
    // A pause after which nothing may be sent would only delay the caller.
    if (!MayRetry() || !Within(quon::platform::monotonic_ms() + milliseconds)) return false;
    quon::platform::sleep_ms(milliseconds);
    // The attempt was judged to begin within the bound before the pause: the
    // moments the pause itself overran by are no reason to drop it.
    return !quon::platform::stop_requested();
}

}  // namespace quon::redfish
