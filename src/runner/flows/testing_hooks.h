// Test-only seams of the flows. Nothing in the product includes this header.
#pragma once

#include <string>
#include <vector>

namespace quon::testing {

// Replaces the reboot command line ("sudo" "shutdown" "-r" "now", program
// looked up in PATH) by an absolute program and its arguments, so that a unit
// test can never reach a real reboot; an empty vector restores the real one.
void set_reboot_command_for_testing(std::vector<std::string> argv);

// Returns the flows' process-wide state to that of a fresh process: the real
// reboot command, no USB-NIC session yet (a session a test left open is
// dropped without touching the interface), and no update or rollback outcome
// known yet.
void reset_flows_state_for_testing();
void reset_usbnic_guard_for_testing();
void reset_update_outcome_for_testing();

}  // namespace quon::testing
