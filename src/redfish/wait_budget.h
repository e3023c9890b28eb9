// How long a wait of the Redfish library may go on. Every wait and poll
// measures what has passed since it began on the platform's monotonic clock
// (platform/wait_clock.h), its requests included and not only its pauses, and
// gives up once more whole seconds have passed than its budget allows: the
// "more than" of the summed pauses it replaces. A request the wait runs
// through Step() counts in whole seconds, rounded down, for the wait and for
// every wait it runs in, so that a controller that answers at once gets
// exactly as many queries as before: the milliseconds each real request takes
// never add up to a second that would cost it one, while a request that hangs
// counts with all of its seconds.
//
// Every wait also ends at once when a stop was requested (SIGTERM or SIGHUP).
// While it lives, a wait's budget binds everything its thread runs inside it:
// a wait or retry loop within (the controller and readiness waits of a job
// poll's reset handling, a GET's retries) ends as soon as an enclosing budget
// is spent, so no wait can outlast the one it runs in. Waits nest as scopes:
// a budget lives on the stack and ends before the one it runs in.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

namespace quon::redfish {

class WaitBudget {
  public:
    // The clock starts now, and the budget binds the waits inside it.
    explicit WaitBudget(std::uint64_t seconds);
    ~WaitBudget();
    WaitBudget(const WaitBudget&) = delete;
    WaitBudget& operator=(const WaitBudget&) = delete;

    // Whole seconds since the start, rounded down, without the sub-second
    // parts of its steps.
    std::uint64_t ElapsedSeconds() const;
    std::uint64_t Seconds() const { return m_seconds; }
    // More whole seconds have passed than the budget allows.
    bool Exceeded() const { return ElapsedSeconds() > m_seconds; }
    // Milliseconds until Exceeded() holds; 0 once it does.
    std::uint64_t MsUntilExceeded() const;
    // The wait must end: its budget is exceeded, a stop was requested, or the
    // budget of a wait it runs in is spent.
    bool Spent() const;

    // Runs one request of the wait and returns its result; the request counts
    // in whole seconds.
    template <typename Request>
    auto Step(Request&& request) {
        const std::uint64_t start = NowMs();
        if constexpr (std::is_void_v<decltype(request())>) {
            request();
            Forgive(start);
        } else {
            auto result = request();
            Forgive(start);
            return result;
        }
    }
    // One pause of the wait (platform_hooks.h sleep_ms). It counts as long as
    // it was meant to last; a real sleep's sub-second overshoot does not.
    void Pause(std::uint64_t milliseconds);

  private:
    friend bool WaitsMustEnd();
    friend std::optional<std::uint64_t> MsUntilWaitsMustEnd();

    static std::uint64_t NowMs();
    // What the step begun at `startMs` took beyond its whole seconds.
    void Forgive(std::uint64_t startMs);
    // Leaves `milliseconds` uncounted here and in every wait this one runs in.
    void Uncount(std::uint64_t milliseconds);

    std::uint64_t m_startMs;
    std::uint64_t m_seconds;
    std::uint64_t m_forgivenMs = 0;
    // The wait this one runs in, on the same thread.
    WaitBudget* m_outer;
};

// For loops without a budget of their own (retries of a busy answer, walks
// over a list of requests): true when a stop was requested or the budget of
// a wait they run in is spent.
bool WaitsMustEnd();

// Milliseconds until WaitsMustEnd() holds through the budget of a wait (0
// when it holds already, a stop included); nullopt outside every wait.
std::optional<std::uint64_t> MsUntilWaitsMustEnd();

// A retry loop's pause (platform_hooks.h sleep_ms) that lasts no longer than
// the enclosing waits have left, and does not begin once one must end: the
// loop then ends with its wait instead of outlasting it.
void PauseWithinWaits(std::uint64_t milliseconds);

}  // namespace quon::redfish
