// Test-only seams of the secure-update disk code. Nothing in the product
// includes this header; the product has no way to reach these setters from its
// input.
#pragma once

#include <cstdint>

#include "platform/pmdata/secure_disk_seams.h"

namespace quon::testing {

// Replace the device probe and the mounter (not owned); nullptr restores them.
void set_scsi_probe_for_testing(pmdata::ScsiProbe* probe);
void set_disk_mounter_for_testing(pmdata::DiskMounter* mounter);
// Moves the system paths; reset restores the fixed ones.
void set_secure_disk_paths_for_testing(const pmdata::SecureDiskPaths& paths);
void reset_secure_disk_paths_for_testing();

}  // namespace quon::testing
