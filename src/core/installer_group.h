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

#include <optional>
#include <string>

namespace quon {

// Records the installer this run has just started and the process group it
// runs in: its own (`group` is `installer`), or the run's, which an installer
// shares at a terminal. Beside the installer itself the record holds the
// group, with its leader's start time, the installer's and its session:
// should this run die before it reaps the installer, whatever the installer
// started in that group keeps later runs out while it lives. A group this
// namespace cannot name (0 or 1) is not recorded. Called before the installer
// runs its first instruction; false when the record could not be replaced
// (the one before, if any, stands). True without a record where the run can
// tell no process by its number.
bool note_installer_group(pid_t installer, pid_t group);
// Called once the installer has been reaped: the record keeps the processes
// on record that still live and gains what the installer left running (those
// processes of its group, and those below this run, that it started), and
// goes when there are none. A child that left the group before (setsid,
// setpgid) and was not handed back to this run is not followed.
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
// A process that keeps a later run out, with its command line as it can be
// shown on one line.
struct EarlierInstaller {
    pid_t id = 0;
    std::string command;
};
// The first process the record names, started by an earlier run's installer
// in this run's boot and PID namespace, that still lives: a process on
// record, or one of a recorded group that its installer started there (in its
// session, not this run nor one of its ancestors, and none that a process of
// the group older than the installer, such as the script that runs the
// package, started). nullopt when there is none.
std::optional<EarlierInstaller> earlier_installer_process();

}  // namespace quon
