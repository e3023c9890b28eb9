// The clock and the stop request of the library side's waits. A limit given
// in time (a request's, a read's) is measured on monotonic_ms(); waits pause
// through sleep_ms() (platform_hooks.h). A stop request (the runner's SIGTERM
// or SIGHUP) wakes every pause at once and makes every wait and retry loop
// give up, so that a run ends promptly.
#pragma once

#include <cstdint>

namespace quon::platform {

// Milliseconds on the monotonic clock. Under a test sleeper the pauses it
// recorded count as passed time (platform/testing_hooks.h).
std::uint64_t monotonic_ms();

// Asks every wait to end; async-signal-safe, callable from a signal handler.
void request_stop() noexcept;

// True once a stop was requested.
bool stop_requested() noexcept;

// A descriptor that becomes readable once a stop was requested, for a poll
// that must wake with it; -1 when it could not be created.
int stop_descriptor() noexcept;

// Once a stop was requested no request to the controller is started, except
// those that undo what this run did there (switching off the USB-NIC it
// switched on, ending the secure-update session it began) and the one that
// activates the update it applied (the controller reset its activation rules
// ask for): while one of these lives on a thread, that thread's requests
// still go out, each with the short answer wait of a stop. Nests.
enum class AfterStop { Undo, Activate };
template <AfterStop kind>
class AllowedAfterStop {
  public:
    AllowedAfterStop() noexcept;
    ~AllowedAfterStop();
    AllowedAfterStop(const AllowedAfterStop&) = delete;
    AllowedAfterStop& operator=(const AllowedAfterStop&) = delete;
};

// Undoing what this run did, and activating the update it applied: each
// allowance keeps its own count.
using UndoAfterStop = AllowedAfterStop<AfterStop::Undo>;
using ActivateAfterStop = AllowedAfterStop<AfterStop::Activate>;

// True when a request may start now: no stop was requested, or the calling
// thread is undoing what this run did or activating the update it applied.
bool request_may_start() noexcept;

}  // namespace quon::platform
