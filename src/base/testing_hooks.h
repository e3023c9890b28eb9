// Test-only seams of the base library. Nothing in the product includes this
// header; the product has no way to reach these setters from its input.
#pragma once

#include <sys/utsname.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace quon::base::testing {

// Replaces the clock; an empty function restores the system clock.
void set_clock_for_testing(std::function<std::time_t()> clock);
// Local time becomes UTC plus a fixed offset without daylight saving; an empty
// value restores the system time zone.
void set_utc_offset_for_testing(std::optional<long> seconds_east);
// Replaces uname(2); an empty function restores the system call.
void set_uname_for_testing(std::function<int(struct utsname&)> fake);
// Replaces "/etc/vmware-release"; an empty text restores it.
void set_vmware_release_path_for_testing(const std::string& path);

// Returns the library's process-wide state to that of a fresh process, so that
// tests sharing one process start alike: every seam above restored, both trace
// loggers closed and forgotten, the message catalogues read anew.
void reset_base_state_for_testing();

// The parts of that reset, each beside the state it clears.
void reset_debug_logger_for_testing();
void reset_zrm_logger_for_testing();
void reset_message_catalogues_for_testing();

}  // namespace quon::base::testing
