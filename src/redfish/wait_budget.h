// How long a wait of the Redfish library goes on. A wait ends only as it is
// meant to: when what it counts is spent (its cycles, its probes or the sum
// of its pauses, each pause as long as it was meant), or when the controller
// reports a state that ends it. No clock ends a wait. However long the
// controller takes to answer, a wait gets every cycle, probe and pause it
// counts: each request is bounded by its own time limit (two minutes, an
// upload 30 minutes) and each read with its retries by ReadRetries below, so
// a wait is bounded by its count times those bounds. A reset handling inside
// a wait keeps its own limits every time and takes the cycle in which it
// began, so a controller that resets in a loop ends the wait once its cycles
// are spent.
//
// Every wait ends at once when a stop was requested (SIGTERM or SIGHUP).
#pragma once

#include <cstdint>

namespace quon::redfish {

class Wait {
  public:
    // `name` is what the trace calls the wait (a literal).
    explicit Wait(const char* name) : m_name(name) {}

    // One pause of the wait (platform_hooks.h sleep_ms), as long as meant;
    // not begun once a stop was requested. True when the wait may go on
    // after it.
    bool Pause(std::uint64_t milliseconds) const;
    // A stop was requested: the wait ends at once.
    static bool MustEnd();
    // Says in the trace that the wait ended for the stop.
    void TraceEnded() const;

  private:
    const char* m_name;
};

// One read of a resource with every retry loop around it: a GET's attempts
// and transfers, and the busy-retry loops of its callers that call the GET
// again. The outermost loop opens the read; a GET or loop inside it joins it
// and shares its start, so that the read as a whole begins no attempt once
// more than 300 whole seconds have passed, however many loops it runs
// through. Nor does it begin one, or pause for one, once a stop was
// requested. The wait a read runs in does not shorten it.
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
    // begin after it (the read's bound would have come by its end) or an
    // attempt may not begin now. True when the next attempt may begin.
    bool PauseBeforeRetry(std::uint64_t milliseconds) const;

  private:
    // Whether an attempt beginning at `atMs` is inside the read's bound.
    bool Within(std::uint64_t atMs) const;

    std::uint64_t m_startMs;
    bool m_opened;
};

}  // namespace quon::redfish
