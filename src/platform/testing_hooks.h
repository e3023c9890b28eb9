// Test-only seams of the platform library. Nothing in the product includes this
// header; the product has no way to reach these setters from its input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform_hooks.h"

namespace quon::testing {

// Replaces the kernel IPMI device (not owned); nullptr restores it.
void set_ipmi_device_for_testing(platform::IpmiDevice* device);

// Replaces sleeping; an empty function restores real sleeps. The pauses the
// replacement is handed count as passed time on platform::monotonic_ms().
void set_sleeper_for_testing(std::function<void(std::uint64_t milliseconds)> sleeper);

// Moves platform::monotonic_ms() on, as a request that took that long would.
void advance_monotonic_clock_for_testing(std::uint64_t milliseconds);
// Holds the real clock still, so that platform::monotonic_ms() moves only by
// the test sleeper's pauses and the advances above: requests to a local
// controller then take no time on it, whatever the build's speed, as those of
// a controller that answers at once. Nothing may wait for real time meanwhile.
void hold_real_time_for_testing();
// Clock offset back to 0, the real clock running again and no stop requested
// (part of the reset below).
void reset_wait_clock_for_testing();

// Replaces starting programs (waited-for runs and background starts alike);
// the function gets the argument vector and the output sink (null when the
// output is not wanted) and returns the wait status. Empty restores the real one.
void set_program_runner_for_testing(
    std::function<int(const std::vector<std::string>& argv, std::string* output)> runner);

// Moves the SMBIOS reader's sources; reset restores the fixed system paths.
void set_smbios_sources_for_testing(const platform::SmbiosSources& sources);
void reset_smbios_sources_for_testing();

// Returns the platform library's process-wide state to that of a fresh
// process, so that tests sharing one process start alike: the seams above
// restored, the wait clock and stop request reset, ZRMIPMIConfig.xml read anew, exchange
// identifiers from 1 again, no module loads remembered. Sessions are left to their owners.
void reset_platform_state_for_testing();

// The parts of that reset kept beside their state.
void reset_ipmi_message_id_for_testing();
void reset_linux_impl_for_testing();

}  // namespace quon::testing
