// Test-only seams of the runner core. Nothing in the product includes this
// header; the product has no way to reach these setters from its input.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/process_table.h"

namespace quon::testing {

// Moves "/var/log/quon/updatepackage/" (the log root, its support folder and the
// lock file below it) to `base_dir`, which must end with "/".
void set_updatepackage_dir_for_testing(const std::string& base_dir);

// Replaces the single-instance socket name.
void set_instance_name_for_testing(const std::string& name);

// Replaces the clock; an empty function restores the system clock.
void set_clock_for_testing(std::function<std::chrono::system_clock::time_point()> clock);

// Returns the runner core's process-wide state to that of a fresh process, so
// that tests sharing one process start alike: the seams above restored, no
// logger and no command line yet, the package file unbound.
void reset_core_state_for_testing();

// The parts of that reset, each beside the state it clears: the logger (the
// next init_logger creates one again), the package file and the note that the
// run is ending (core/run_stop.h).
void reset_logger_for_testing();
void reset_package_file_for_testing();
void reset_run_ending_for_testing();

// Replaces what a look at the process table sees (list_processes()); an empty
// function restores /proc. A look is no snapshot: this lets a test show one
// that missed a process born while it went on.
void set_process_list_for_testing(std::function<std::vector<ProcessEntry>()> list);

}  // namespace quon::testing
