// How long a wait of the Redfish library goes on. A wait counts what it is
// meant to count: its cycles, its probes or the sum of its pauses, each pause
// as long as it was meant. The time the controller takes to answer is not
// taken from that count, nor is the reset handling a wait runs with limits of
// its own: a slow but sound controller gets every cycle of the wait.
//
// Against a controller that misbehaves (one that answers every request at the
// request's own time limit, or resets in a loop) each wait has one ceiling on
// the platform's monotonic clock (platform/wait_clock.h), far above what a
// sound one needs: twice its budget in pauses, plus, where the wait handles
// the controller's reset, twice the limits of one whole reset handling
// (CeilingSeconds below). Once its ceiling has come the wait ends and says so
// in the trace; whatever runs inside it ends with it: the waits within it,
// and the retries of its requests, which begin no attempt and take no pause
// past the ceiling. A request under way keeps its own time limit. Waits nest
// as scopes on their thread: a wait lives on the stack and ends before the one
// it runs in.
//
// Every wait also ends at once when a stop was requested (SIGTERM or SIGHUP).
//
// A read of one resource (a GET with its retries, and the busy-retry loops of
// its callers around it) has a bound of its own, ReadRetries below.
#pragma once

#include <cstdint>
#include <optional>

namespace quon::redfish {

// The ceiling of a wait whose budget is `budgetSeconds` of pauses and whose
// reset handling, if any, has limits of `resetSeconds` of pauses. Never
// overflows for 32-bit budgets.
constexpr std::uint64_t CeilingSeconds(std::uint64_t budgetSeconds,
                                       std::uint64_t resetSeconds = 0) {
    return 2 * budgetSeconds + 2 * resetSeconds;
}

class Wait {
  public:
    // The wait starts now; `name` is what the trace calls it (a literal).
    Wait(const char* name, std::uint64_t ceilingSeconds);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // One pause of the wait (platform_hooks.h sleep_ms), as long as meant but
    // no longer than until the nearest ceiling of this wait and of those it
    // runs in; not begun once the wait must end. True when the wait may go on
    // after it.
    bool Pause(std::uint64_t milliseconds);
    // The wait must end: a stop was requested, or its ceiling or that of a
    // wait it runs in has come.
    bool MustEnd() const;
    // Says in the trace why the wait ended before its count: the stop, its
    // ceiling, or the ceiling of the wait it runs in.
    void TraceEnded() const;

    std::uint64_t CeilingSeconds() const { return m_ceilingMs / 1000; }
    // Whole seconds on the clock since the wait began.
    std::uint64_t SecondsSinceStart() const;

  private:
    friend bool WaitsMustEnd();
    friend std::optional<std::uint64_t> MsUntilWaitsMustEnd();

    bool CeilingCame() const;
    std::uint64_t MsUntilCeiling() const;

    const char* m_name;
    std::uint64_t m_startMs;
    std::uint64_t m_ceilingMs;
    // The wait this one runs in, on the same thread.
    Wait* m_outer;
};

// For loops without a count of their own (retries of a busy answer, walks
// over a list of requests): true when a stop was requested or the ceiling of
// a wait they run in has come.
bool WaitsMustEnd();

// Milliseconds until WaitsMustEnd() holds through the ceiling of a wait (0
// when it holds already, a stop included); nullopt outside every wait.
std::optional<std::uint64_t> MsUntilWaitsMustEnd();

// A retry loop's pause (platform_hooks.h sleep_ms) that lasts no longer than
// the enclosing waits' ceilings allow, and does not begin once one must end:
// the loop then ends with its wait instead of outlasting it.
void PauseWithinWaits(std::uint64_t milliseconds);

// One read of a resource with every retry loop around it: a GET's attempts
// and transfers, and the busy-retry loops of its callers that call the GET
// again. The outermost loop opens the read; a GET or loop inside it joins it
// and shares its start, so that the read as a whole begins no attempt once
// more than 300 whole seconds have passed, however many loops it runs
// through. Nor does it begin one, or pause for one, once a stop was
// requested or the ceiling of a wait the read runs in has come.
class ReadRetries {
  public:
    // Opens the read on this thread, or joins the one open.
    ReadRetries();
    ~ReadRetries();
    ReadRetries(const ReadRetries&) = delete;
    ReadRetries& operator=(const ReadRetries&) = delete;

    // Another attempt of the read may begin now.
    bool MayRetry() const;
    // The pause before another attempt. Not taken when no attempt could
    // begin after it: the read's bound or the ceiling of a wait the read runs
    // in would have come by its end, or an attempt may not begin now. True
    // when the next attempt may begin.
    bool PauseBeforeRetry(std::uint64_t milliseconds) const;

  private:
    // Whether an attempt beginning at `atMs` is inside the read's bound.
    bool Within(std::uint64_t atMs) const;

    std::uint64_t m_startMs;
    bool m_opened;
};

}  // namespace quon::redfish
