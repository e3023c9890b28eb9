#include "redfish/wait_budget.h"

#include <algorithm>

#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"

namespace quon::redfish {
namespace {

constexpr std::uint64_t kMsPerSecond = 1000;
// What a wait forgives in all: enough for the milliseconds of prompt answers,
// too little for answers that each take just under a second to count for
// nothing.
constexpr std::uint64_t kMostForgivenMs = kMsPerSecond;
// A read begins no attempt once more whole seconds than these have passed:
// a controller that answers 503 at once still gets a GET's eleven attempts
// and the rounds of its callers' loops up to five minutes, one whose answers
// come just inside the request limit no longer holds a read for 11 x 3 limits.
constexpr std::uint64_t kReadRetrySeconds = 300;

// The innermost wait of this thread; each links to the one it runs in.
thread_local WaitBudget* t_innermost = nullptr;

// The start of the read open on this thread, if any.
thread_local bool t_readOpen = false;
thread_local std::uint64_t t_readStartMs = 0;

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

std::uint64_t WaitBudget::SecondsLeft() const {
    const std::uint64_t elapsed = ElapsedSeconds();
    return elapsed >= m_seconds ? 0 : m_seconds - elapsed;
}

void WaitBudget::Uncount(std::uint64_t milliseconds) {
    // A budget once spent stays spent: a step that ran up to its end (a retry
    // pause cut to what the wait had left) must not be forgiven back inside
    // it, or the wait would take one more of its own pauses.
    for (WaitBudget* wait = this; wait != nullptr; wait = wait->m_outer) {
        if (wait->Exceeded()) continue;
        wait->m_forgivenMs += std::min(milliseconds, kMostForgivenMs - wait->m_forgivenMs);
    }
}

void WaitBudget::Forgive(std::uint64_t startMs) { Uncount((NowMs() - startMs) % kMsPerSecond); }

void WaitBudget::Pause(std::uint64_t milliseconds) {
    // No longer than the waits this one runs in have left: a wait inside
    // another ends with it rather than outlasting it by a pause.
    for (const WaitBudget* wait = m_outer; wait != nullptr; wait = wait->m_outer)
        milliseconds = std::min(milliseconds, wait->MsUntilExceeded());
    if (milliseconds == 0) return;
    const std::uint64_t start = NowMs();
    quon::platform::sleep_ms(milliseconds);
    // The pause itself counts whole; only a real sleep's overshoot is forgiven.
    const std::uint64_t took = NowMs() - start;
    if (took > milliseconds) Uncount((took - milliseconds) % kMsPerSecond);
}

bool WaitBudget::PauseBeforeNext(std::uint64_t intervalMs) {
    return PauseBefore(intervalMs, false);
}

bool WaitBudget::PauseBeforeFirst(std::uint64_t intervalMs) {
    return PauseBefore(intervalMs, true);
}

bool WaitBudget::PauseBefore(std::uint64_t intervalMs, bool first) {
    if (Spent()) return false;
    // To the nearest end of this wait and those it runs in: the last query
    // falls at it, and once it has come no query follows but the first.
    // Whole seconds, as budgets count: what a step's logging adds to the
    // clock does not turn the last pause into an odd one.
    std::uint64_t pause = intervalMs;
    for (const WaitBudget* wait = this; wait != nullptr; wait = wait->m_outer) {
        const std::uint64_t left = wait->SecondsLeft();
        if (left == 0 && !first) return false;
        pause = std::min(pause, left * kMsPerSecond);
    }
    if (pause > 0) Pause(pause);
    return !Spent();
}

bool WaitBudget::Spent() const { return Exceeded() || WaitsMustEnd(); }

StoppedClock::StoppedClock(WaitBudget& wait)
    : m_wait(wait), m_stoppedAtMs(WaitBudget::NowMs()), m_unlinked(t_innermost == &wait) {
    if (m_unlinked) t_innermost = m_wait.m_outer;
}

StoppedClock::~StoppedClock() {
    // The wait counts on from where it stopped, spent or not as it was.
    m_wait.m_startMs += WaitBudget::NowMs() - m_stoppedAtMs;
    if (m_unlinked) t_innermost = &m_wait;
}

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
    // neither the read's bound nor an enclosing wait may end before it does.
    if (!MayRetry() || !Within(quon::platform::monotonic_ms() + milliseconds)) return false;
    const std::optional<std::uint64_t> waitsLeft = MsUntilWaitsMustEnd();
    if (waitsLeft && *waitsLeft <= milliseconds) return false;
    PauseWithinWaits(milliseconds);
    return MayRetry();
}

}  // namespace quon::redfish
