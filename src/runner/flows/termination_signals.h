// SIGTERM and SIGHUP end a run as a failure does: the running installer is
// stopped with its process group, no other one starts, the library side gives
// up its waits (Redfish transfers and waits, IPMI waits, pauses), the release
// notes' pager is ended, the prompts read end of input, no reboot is started,
// and the flow comes back to the normal shut-down (USB-NIC switched off again,
// closing log lines, clean-up, lock release), which exits with the failure
// code.
//
// The signals a person sends from the keyboard, SIGINT (Ctrl-C) and SIGQUIT
// (Ctrl-\), are held back while an installer of the run runs, and in the
// interactive flow while an action runs: an update is not broken off half-way
// from the keyboard. Once the installer or the action is done, the held signal
// ends the run as SIGTERM does, and the console says so: no later installer
// starts and no reboot. At any other moment (extraction, validation, the
// prompts) they end the run at once, as SIGTERM does.
//
// A signal that comes once the execution's installer has ended by itself
// shortens the rest of the run in the same way but keeps the update's outcome:
// its result is still read and reported, and no reboot is started for it.
#pragma once

#include <signal.h>

namespace quon {

// Installs the handlers; called once, early, by the main thread, which is the
// thread whose blocking reads the handlers interrupt. A signal ignored when
// the run started (`nohup` ignores SIGHUP; a shell without job control ignores
// SIGINT and SIGQUIT for a command it starts in the background) keeps being
// ignored: no handler is installed for it, and what the run starts inherits
// it ignored.
void install_termination_handlers();

// The first signal that ended the run, or 0. A keyboard signal held back is
// none until it is taken.
int termination_signal();

// While one lives (the interactive flow's actions), the keyboard signals are
// held back; the last one to end takes a signal held meanwhile. Nests.
class KeyboardSignalsConsumed {
  public:
    KeyboardSignalsConsumed();
    ~KeyboardSignalsConsumed();
    KeyboardSignalsConsumed(const KeyboardSignalsConsumed&) = delete;
    KeyboardSignalsConsumed& operator=(const KeyboardSignalsConsumed&) = delete;
};

// While one lives, the signals that can end the run wait in the calling
// thread: a step that must not start once the run is ending asks
// termination_signal() and starts inside one, so that no signal comes between.
class EndingSignalsHeld {
  public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  private:
    sigset_t previous_;
};

// The update's outcome is known from now on: called as soon as the execution's
// installer has ended by itself, and by a flow once the execution action has
// returned its result (for an installer that never ran or was ended).
void note_update_outcome_known();

// The update-rollback command's outcome is known from now on and stands,
// whatever signal came while its rollback program ran or comes later: called
// once the program has run, to its end or until a stop ended it (a rollback
// that did not complete). A signal that kept it from starting fails the run.
void note_rollback_outcome_known();
bool rollback_outcome_known();

// True when a signal ended the run before the update's outcome was known: the
// run then failed, whatever the flow made of it.
bool signal_fails_the_run();

}  // namespace quon
