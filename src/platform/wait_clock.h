// The clock and the stop request that bound every wait of the library side.
// Waits measure what has passed on monotonic_ms() (requests included, not only
// their own pauses) and pause through sleep_ms() (platform_hooks.h). A stop
// request (the runner's SIGTERM or SIGHUP) wakes every pause at once and makes
// every wait and retry loop give up, so that a run ends promptly.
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

}  // namespace quon::platform
