// The processes of the installers that a run has started, recorded on disk so
// that a later run can tell whether an installer of an earlier run that died
// (kill -9, power loss of the runner alone), or what an installer left running
// in its process group, is still alive. Two flashing tools must never overlap.
//
// The record names processes by their ID and start time, in one boot and PID
// namespace; a run whose /proc is not its own PID namespace's can tell no
// process by its number, so it neither records nor is kept out by the record.
#pragma once

#include <sys/types.h>

namespace quon {

// Records the installer this run has just started (the leader of process
// group `pgid`), beside the processes on record that still live.
void note_installer_group(pid_t pgid);
// Called once the installer has been reaped: the record keeps the processes
// on record that still live and gains those of the installer's group that
// have not ended (a child the installer left running is on record, though
// nothing waits for it), and goes when there are none. A child that left the
// group before (setsid, setpgid) is not followed.
void clear_installer_group();
// Called once everything of the installer's run is over, its output read:
// installer_running() is false from then on, and the listener, when set, is
// called.
void note_installer_done();
// True from note_installer_group() to note_installer_done(): an installer
// this run started has not ended yet. Safe in a signal handler.
bool installer_running();
// Called by note_installer_done(), on the thread that waited for the
// installer, after installer_running() has turned false.
void set_installer_done_listener(void (*listener)());
// True when the record names a process, started by an earlier run's
// installer in this run's boot and PID namespace, that still lives.
bool earlier_installer_group_alive();

}  // namespace quon
