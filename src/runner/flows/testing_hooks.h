// Test-only seams of the flows. Nothing in the product includes this header.
#pragma once

#include <string>
#include <vector>

namespace quon::testing {

// Replaces the reboot command line ("sudo" "shutdown" "-r" "now", program
// looked up in PATH) by an absolute program and its arguments, so that a unit
// test can never reach a real reboot; an empty vector restores the real one.
void set_reboot_command_for_testing(std::vector<std::string> argv);

}  // namespace quon::testing
