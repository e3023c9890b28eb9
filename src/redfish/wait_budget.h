// How long a wait of the Redfish library may go on. Every wait and poll
// measures what has passed since it began on the platform's monotonic clock
// (platform/wait_clock.h), its requests included and not only its pauses, and
// gives up once more whole seconds have passed than its budget allows: the
// "more than" of the summed pauses it replaces. A request the wait runs
// through Step() is forgiven what it took beyond its whole seconds, so that a
// controller that answers at once gets as many queries as the pauses allow;
// a wait forgives one second in all, so that requests that each take just
// under a second cannot stretch it: it ends within its budget, that second
// and the request under way when it runs out.
//
// Every wait also ends at once when a stop was requested (SIGTERM or SIGHUP).
// While it lives, a wait's budget binds everything its thread runs inside it:
// a wait or retry loop within (the controller and readiness waits of a job
// poll's reset handling, a GET's retries) ends as soon as an enclosing budget
// is spent, so no wait can outlast the one it runs in. Waits nest as scopes:
// a budget lives on the stack and ends before the one it runs in. A stretch
// of a wait that has limits of its own may stop the wait's clock
// (StoppedClock below): it is then neither counted by the wait nor bound by it.
//
// A read of one resource (a GET with its retries, and the busy-retry loops of
// its callers around it) has a bound of its own, ReadRetries below.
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

    // Whole seconds since the start, rounded down, without what was forgiven.
    std::uint64_t ElapsedSeconds() const;
    std::uint64_t Seconds() const { return m_seconds; }
    // More whole seconds have passed than the budget allows.
    bool Exceeded() const { return ElapsedSeconds() > m_seconds; }
    // Milliseconds until Exceeded() holds; 0 once it does.
    std::uint64_t MsUntilExceeded() const;
    // Whole seconds left until the budget's end (ElapsedSeconds() reaching
    // the budget); 0 once it has come.
    std::uint64_t SecondsLeft() const;
    // The wait must end: its budget is exceeded, a stop was requested, or the
    // budget of a wait it runs in is spent.
    bool Spent() const;

    // Runs one request of the wait and returns its result; what the request
    // took beyond its whole seconds is forgiven while the wait's one second
    // of forgiveness lasts.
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
    // One pause of the wait (platform_hooks.h sleep_ms), cut to what the
    // waits this one runs in have left. It counts as long as it lasted by
    // intent; a real sleep's sub-second overshoot is forgiven as a step's
    // part-second is.
    void Pause(std::uint64_t milliseconds);
    // The pause before the wait's next query: the interval, or the seconds
    // left of this budget or of one this wait runs in when they are fewer,
    // so that the last query falls at the budget's end (within its whole
    // second) rather than up to a pause before it. Not taken once that end
    // has come (the last query fell at it) or the wait is spent. True when
    // the next query may be sent.
    bool PauseBeforeNext(std::uint64_t intervalMs);
    // The pause before the wait's first query, cut in the same way; the query
    // is sent also when the budget's end has come already (a budget of 0
    // asks once, at once). True when it may be sent: the wait is not spent.
    bool PauseBeforeFirst(std::uint64_t intervalMs);

  private:
    friend bool WaitsMustEnd();
    friend std::optional<std::uint64_t> MsUntilWaitsMustEnd();
    friend class StoppedClock;

    // The pause of PauseBeforeNext and PauseBeforeFirst; `first` sends the
    // query at the budget's end too.
    bool PauseBefore(std::uint64_t intervalMs, bool first);

    static std::uint64_t NowMs();
    // What the step begun at `startMs` took beyond its whole seconds.
    void Forgive(std::uint64_t startMs);
    // Leaves `milliseconds` uncounted here and in every wait this one runs in,
    // each within what it has left to forgive.
    void Uncount(std::uint64_t milliseconds);

    std::uint64_t m_startMs;
    std::uint64_t m_seconds;
    std::uint64_t m_forgivenMs = 0;
    // The wait this one runs in, on the same thread.
    WaitBudget* m_outer;
};

// Stops a wait's clock while it lives, for a stretch of the wait that has
// limits of its own: the time passes uncounted by the wait, and the wait
// binds nothing that runs meanwhile (the waits it runs in, and a stop, still
// do). The wait must be the innermost of its thread.
class StoppedClock {
  public:
    explicit StoppedClock(WaitBudget& wait);
    ~StoppedClock();
    StoppedClock(const StoppedClock&) = delete;
    StoppedClock& operator=(const StoppedClock&) = delete;

  private:
    WaitBudget& m_wait;
    std::uint64_t m_stoppedAtMs;
    bool m_unlinked;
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

// One read of a resource with every retry loop around it: a GET's attempts
// and transfers, and the busy-retry loops of its callers that call the GET
// again. The outermost loop opens the read; a GET or loop inside it joins it
// and shares its start, so that the read as a whole begins no attempt once
// more than 300 whole seconds have passed, however many loops it runs
// through. Nor does it begin one, or pause for one, once a stop was
// requested or a wait the read runs in has spent its budget.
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
    // begin after it: the read's bound or the budget of a wait the read runs
    // in would have passed by its end, or an attempt may not begin now. True
    // when the next attempt may begin.
    bool PauseBeforeRetry(std::uint64_t milliseconds) const;

  private:
    // Whether an attempt beginning at `atMs` is inside the read's bound.
    bool Within(std::uint64_t atMs) const;

    std::uint64_t m_startMs;
    bool m_opened;
};

}  // namespace quon::redfish
