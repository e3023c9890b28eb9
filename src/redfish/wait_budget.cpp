#include "redfish/wait_budget.h"

#include <algorithm>

#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"

namespace quon::redfish {
namespace {

constexpr std::uint64_t kMsPerSecond = 1000;

// The innermost wait of this thread; each links to the one it runs in.
thread_local WaitBudget* t_innermost = nullptr;

}  // namespace

WaitBudget::WaitBudget(std::uint64_t seconds)
    : m_startMs(NowMs()), m_seconds(seconds), m_outer(t_innermost) {
    t_innermost = this;
}

WaitBudget::~WaitBudget() { t_innermost = m_outer; }

std::uint64_t WaitBudget::NowMs() { return quon::platform::monotonic_ms(); }

std::uint64_t WaitBudget::ElapsedSeconds() const {
    const std::uint64_t passed = NowMs() - m_startMs;
    return passed > m_forgivenMs ? (passed - m_forgivenMs) / kMsPerSecond : 0;
}

std::uint64_t WaitBudget::MsUntilExceeded() const {
    const std::uint64_t passed = NowMs() - m_startMs;
    const std::uint64_t counted = passed > m_forgivenMs ? passed - m_forgivenMs : 0;
    // Exceeded from the first millisecond of the second past the budget.
    const std::uint64_t limit = (m_seconds + 1) * kMsPerSecond;
    return counted >= limit ? 0 : limit - counted;
}

void WaitBudget::Uncount(std::uint64_t milliseconds) {
    // A budget once spent stays spent: a step that ran up to its end (a retry
    // pause cut to what the wait had left) must not be forgiven back inside
    // it, or the wait would take one more of its own pauses.
    for (WaitBudget* wait = this; wait != nullptr; wait = wait->m_outer) {
        if (!wait->Exceeded()) wait->m_forgivenMs += milliseconds;
    }
}

void WaitBudget::Forgive(std::uint64_t startMs) { Uncount((NowMs() - startMs) % kMsPerSecond); }

void WaitBudget::Pause(std::uint64_t milliseconds) {
    const std::uint64_t start = NowMs();
    quon::platform::sleep_ms(milliseconds);
    // The pause itself counts whole; only a real sleep's overshoot is forgiven.
    const std::uint64_t took = NowMs() - start;
    if (took > milliseconds) Uncount((took - milliseconds) % kMsPerSecond);
}

bool WaitBudget::Spent() const { return Exceeded() || WaitsMustEnd(); }

bool WaitsMustEnd() {
    if (quon::platform::stop_requested()) return true;
    for (const WaitBudget* wait = t_innermost; wait != nullptr; wait = wait->m_outer) {
        if (wait->Exceeded()) return true;
    }
    return false;
}

std::optional<std::uint64_t> MsUntilWaitsMustEnd() {
    std::optional<std::uint64_t> left;
    for (const WaitBudget* wait = t_innermost; wait != nullptr; wait = wait->m_outer) {
        const std::uint64_t ms = wait->MsUntilExceeded();
        left = left ? std::min(*left, ms) : ms;
    }
    if (quon::platform::stop_requested()) return 0;
    return left;
}

void PauseWithinWaits(std::uint64_t milliseconds) {
    const std::uint64_t pause =
        std::min(milliseconds, MsUntilWaitsMustEnd().value_or(milliseconds));
    if (pause > 0) quon::platform::sleep_ms(pause);
}

}  // namespace quon::redfish
