// The clock, time zone and kernel identification that the base library reads.
// The product always gets the system's; only unit tests move them
// (base/testing_hooks.h).
#pragma once

#include <sys/utsname.h>

#include <ctime>
#include <string>

namespace quon::base {

std::time_t current_time();
// Local broken-down time of `t`; false when it cannot be converted.
bool to_local_time(std::time_t t, std::tm& out);
// Seconds since the epoch of a local broken-down time (as mktime).
std::time_t from_local_time(std::tm& local);
// uname(2)
int system_uname(struct utsname& out);
// "/etc/vmware-release"
std::string vmware_release_path();

}  // namespace quon::base
