// The library's seams as redfish-client sets them (platform/testing_hooks.h).
#pragma once

#include <chrono>

namespace quon::client {

// Every pause of the library is printed as {"sleep_ms":N} and lasts a
// thousandth of the time asked for (at least a millisecond, so that the
// controller side still gets a moment between two requests).
void UseFastSleeps();

// With Basic authentication the controller is a remote one: the host's own
// IPMI device belongs to another controller, and no host program has any
// business running. Every attempt to open the IPMI device or to start a
// program is refused and printed ({"refused":...}).
void RefuseHostAccess();

// Requests other than uploads end after `limit` instead of the library's limit.
void ShortenRequestLimit(std::chrono::milliseconds limit);

}  // namespace quon::client
