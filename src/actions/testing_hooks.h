// Test-only seams of the actions. Nothing in the product includes this header.
#pragma once

#include <functional>
#include <optional>

#include "actions/os_identity.h"

namespace quon::testing {

// Replaces the identification of the running operating system in the
// completion of vx_inv.xml; nullopt restores the real one.
void set_os_identity_for_testing(std::optional<OsIdentity> identity);

// Runs `hook` in the inventory step right before it takes its document, once
// the run has written its own copy (the installer's output, Output.xml);
// an empty hook removes it.
void set_before_inventory_read_hook_for_testing(std::function<void()> hook);

// Makes the installer process runner behave as on a kernel without process
// descriptors (before 5.3); false restores the normal behaviour.
void set_process_descriptors_unavailable_for_testing(bool unavailable);

// Runs `hook` in the installer's start once the installer is on record,
// right before the run looks at its stop and lets the installer run; an empty
// hook removes it.
void set_before_installer_go_ahead_hook_for_testing(std::function<void()> hook);

// Gives this process a stop of its own, not requested yet: a forked child
// otherwise shares the stop of the process it was forked from, and a stop one
// child requests would end the installers of the next.
void reset_installer_stop_for_testing();

}  // namespace quon::testing
