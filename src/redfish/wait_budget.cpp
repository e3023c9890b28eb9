#include "redfish/wait_budget.h"

#include <algorithm>
#include <limits>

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

// The innermost wait of this thread; each links to the one it runs in.
thread_local Wait* t_innermost = nullptr;

// The start of the read open on this thread, if any.
thread_local bool t_readOpen = false;
thread_local std::uint64_t t_readStartMs = 0;

std::uint64_t NowMs() { return quon::platform::monotonic_ms(); }

std::uint64_t ToMs(std::uint64_t seconds) {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max() / kMsPerSecond;
    return std::min(seconds, kMost) * kMsPerSecond;
}

}  // namespace

Wait::Wait(const char* name, std::uint64_t ceilingSeconds)
    : m_name(name), m_startMs(NowMs()), m_ceilingMs(ToMs(ceilingSeconds)), m_outer(t_innermost) {
    t_innermost = this;
}

Wait::~Wait() { t_innermost = m_outer; }

std::uint64_t Wait::SecondsSinceStart() const { return (NowMs() - m_startMs) / kMsPerSecond; }

bool Wait::CeilingCame() const { return NowMs() - m_startMs >= m_ceilingMs; }

std::uint64_t Wait::MsUntilCeiling() const {
    const std::uint64_t passed = NowMs() - m_startMs;
    return passed >= m_ceilingMs ? 0 : m_ceilingMs - passed;
}

bool Wait::MustEnd() const {
    if (quon::platform::stop_requested()) return true;
    for (const Wait* wait = this; wait != nullptr; wait = wait->m_outer) {
        if (wait->CeilingCame()) return true;
    }
    return false;
}

bool Wait::Pause(std::uint64_t milliseconds) {
    if (MustEnd()) return false;
    for (const Wait* wait = this; wait != nullptr; wait = wait->m_outer)
        milliseconds = std::min(milliseconds, wait->MsUntilCeiling());
    if (milliseconds > 0) quon::platform::sleep_ms(milliseconds);
    return !MustEnd();
}

void Wait::TraceEnded() const {
    if (quon::platform::stop_requested()) {
        REDFISH_LOG("%s ends: the run is stopping", m_name);
        return;
    }
    for (const Wait* wait = this; wait != nullptr; wait = wait->m_outer) {
        if (!wait->CeilingCame()) continue;
        if (wait == this)
            REDFISH_LOG("%s ended by its ceiling of %llu s", m_name,
                        static_cast<unsigned long long>(CeilingSeconds()));
        else
            REDFISH_LOG("%s ended by the ceiling of %s (%llu s)", m_name, wait->m_name,
                        static_cast<unsigned long long>(wait->CeilingSeconds()));
        return;
    }
}

bool WaitsMustEnd() {
    if (quon::platform::stop_requested()) return true;
    for (const Wait* wait = t_innermost; wait != nullptr; wait = wait->m_outer) {
        if (wait->CeilingCame()) return true;
    }
    return false;
}

std::optional<std::uint64_t> MsUntilWaitsMustEnd() {
    std::optional<std::uint64_t> left;
    for (const Wait* wait = t_innermost; wait != nullptr; wait = wait->m_outer) {
        const std::uint64_t ms = wait->MsUntilCeiling();
        left = left ? std::min(*left, ms) : ms;
    }
    if (quon::platform::stop_requested()) return 0;
    return left;
}

void PauseWithinWaits(std::uint64_t milliseconds) {
    if (WaitsMustEnd()) return;
    const std::uint64_t pause =
        std::min(milliseconds, MsUntilWaitsMustEnd().value_or(milliseconds));
    if (pause > 0) quon::platform::sleep_ms(pause);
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
    return !WaitsMustEnd() && Within(quon::platform::monotonic_ms());
}

bool ReadRetries::PauseBeforeRetry(std::uint64_t milliseconds) const {
    // A pause after which nothing may be sent would only delay the caller:
    // neither the read's bound nor an enclosing wait's ceiling may come
    // before it ends.
    if (!MayRetry() || !Within(quon::platform::monotonic_ms() + milliseconds)) return false;
    const std::optional<std::uint64_t> waitsLeft = MsUntilWaitsMustEnd();
    if (waitsLeft && *waitsLeft <= milliseconds) return false;
    PauseWithinWaits(milliseconds);
    return MayRetry();
}

}  // namespace quon::redfish
