/*
 * Each seam reads a process-wide override first and falls back to the system when that override is
 * empty. The `testing` setters fill the overrides, and `reset_base_state_for_testing` empties all
 * four. It also resets the trace loggers and message catalogues, whose state lives beside their
 * own code. Each override is created with `new` and never deleted, so no destructor runs for it at
 * process exit.
 */
#include "base/system_seams.h"

#include <sys/utsname.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "base/testing_hooks.h"

namespace quon::base {
namespace {

// Set only by unit tests before they start any thread.
std::function<std::time_t()>& clock_override() {
    // An empty function here means `current_time` reads `std::time`.
    static auto* fn = new std::function<std::time_t()>();
    return *fn;
}
std::optional<long>& utc_offset_override() {
    static auto* offset = new std::optional<long>();
    return *offset;
}
std::function<int(struct utsname&)>& uname_override() {
    static auto* fn = new std::function<int(struct utsname&)>();
    return *fn;
}
std::string& vmware_release_override() {
    static auto* path = new std::string();
    return *path;
}

}  // namespace

std::time_t current_time() {
    if (clock_override()) return clock_override()();
    return std::time(nullptr);
}

bool to_local_time(std::time_t t, std::tm& out) {
    if (utc_offset_override()) {
        // With an offset set, local time is UTC shifted by it and never in daylight saving. For
        // example, t=0 with offset 3600 gives 01:00 on 1 January 1970.
        const std::time_t shifted = t + *utc_offset_override();
        if (gmtime_r(&shifted, &out) == nullptr) return false;
        out.tm_isdst = 0;
        return true;
    }
    return localtime_r(&t, &out) != nullptr;
}

std::time_t from_local_time(std::tm& local) {
    if (utc_offset_override()) {
        local.tm_isdst = 0;
        // `timegm` reads the fields as UTC, and subtracting the offset undoes `to_local_time`'s
        // shift. A failure (-1) is returned unshifted so callers still see it.
        const std::time_t utc = timegm(&local);
        if (utc == static_cast<std::time_t>(-1)) return utc;
        return utc - *utc_offset_override();
    }
    return mktime(&local);
}

int system_uname(struct utsname& out) {
    if (uname_override()) return uname_override()(out);
    return uname(&out);
}

std::string vmware_release_path() {
    if (!vmware_release_override().empty()) return vmware_release_override();
    return "/etc/vmware-release";
}

namespace testing {

void set_clock_for_testing(std::function<std::time_t()> clock) {
    clock_override() = std::move(clock);
}
void set_utc_offset_for_testing(std::optional<long> seconds_east) {
    utc_offset_override() = seconds_east;
}
void set_uname_for_testing(std::function<int(struct utsname&)> fake) {
    uname_override() = std::move(fake);
}
void set_vmware_release_path_for_testing(const std::string& path) {
    vmware_release_override() = path;
}

// Every seam is emptied before the logger and catalogue resets run.
void reset_base_state_for_testing() {
    clock_override() = nullptr;
    utc_offset_override().reset();
    uname_override() = nullptr;
    vmware_release_override().clear();
    reset_debug_logger_for_testing();
    reset_zrm_logger_for_testing();
    reset_message_catalogues_for_testing();
}

}  // namespace testing
}  // namespace quon::base
