// SIGTERM and SIGHUP end a run as a failure does: the running installer is
// stopped with its process group, no other one starts, the library side gives
// up its waits (Redfish transfers and waits, IPMI waits, pauses), the prompts
// read end of input, and the flow comes back to the normal shut-down (USB-NIC
// switched off again, closing log lines, clean-up, lock release), which exits
// with the failure code.
#pragma once

namespace quon {

// Installs the handlers; called once, early, by the main thread, which is the
// thread whose blocking reads the handlers interrupt.
void install_termination_handlers();

// The first of SIGTERM or SIGHUP that arrived, or 0.
int termination_signal();

}  // namespace quon
