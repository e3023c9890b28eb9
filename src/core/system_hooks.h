// Fixed places and the clock the runner reads. The product always gets the
// values below; only unit tests move them (core/testing_hooks.h), so that
// no test touches the host's /var/log/quon or its lock file.
#pragma once

#include <chrono>
#include <string>

namespace quon {

// "/var/log/quon/updatepackage/log/" with the trailing slash.
std::string log_root_dir();
// log_root_dir() + "support/".
std::string support_log_dir();
// "/var/log/quon/updatepackage/.lock".
std::string lock_file_path();
// "/var/log/quon/updatepackage/.installer": the record of the installer
// process group that a run has started (core/installer_group.h).
std::string installer_group_record_path();
// The single-instance name bound as an abstract UNIX socket.
std::string instance_name();
// Wall-clock time for log lines and headers.
std::chrono::system_clock::time_point current_time();

}  // namespace quon
