// Test-only seams of the runner core. Nothing in the product includes this
// header; the product has no way to reach these setters from its input.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quon::testing {

// Moves "/var/log/quon/updatepackage/" (the log root, its support folder and the
// lock file below it) to `base_dir`, which must end with "/".
void set_updatepackage_dir_for_testing(const std::string& base_dir);

// Replaces the single-instance socket name.
void set_instance_name_for_testing(const std::string& name);

// Replaces the clock; an empty function restores the system clock.
void set_clock_for_testing(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace quon::testing
