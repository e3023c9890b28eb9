// The process group of the installer that a run has started, recorded on disk so
// that a later run can tell whether an installer of an earlier run that died
// (kill -9, power loss of the runner alone) is still alive. Two flashing tools
// must never overlap.
#pragma once

#include <sys/types.h>

namespace quon {

// Records the process group of the installer this run has just started,
// beside the groups on record that still have a live member.
void note_installer_group(pid_t pgid);
// Called once the installer has been reaped: the record keeps only the groups
// that still have a live member (a child the installer left running keeps its
// group on record, though nothing waits for it), and goes when none has.
void clear_installer_group();
// True from note_installer_group() to clear_installer_group(): an installer
// this run started has not ended yet. Safe in a signal handler.
bool installer_running();
// True when the record names a process group, started by an earlier run, that
// still has a live member.
bool earlier_installer_group_alive();

}  // namespace quon
