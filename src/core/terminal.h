// The run's terminal as a job of a shell uses it: it takes the terminal's
// modes, sets them, or starts its pager there only while its process group is
// the terminal's foreground (what else it starts in its job the kernel stops
// with it when that touches the terminal from the background); it sets back,
// through a descriptor of the terminal of its own, the modes that an installer
// left changed however it ended, or a pager it ended; and its pager ends when
// the run dies, never reading on at a terminal that its shell has taken back.
#pragma once

#include <termios.h>

namespace quon {

// Whether `fd` is a terminal whose foreground process group is the run's; a
// terminal that is not the run's controlling terminal (the run started with
// `setsid`) is the run's whenever it runs: no job control applies to it.
bool in_terminal_foreground(int fd);

// Async-signal-safe; for a run that is ending. SIGTTIN and SIGTTOU no longer
// stop it: a run in the background of its shell, or continued there by the
// shell's `kill`, ends instead of stopping again as it or its pager touches
// the terminal (a pager setting the terminal's modes back from the
// background stops its whole job, the run with it). Ignored, not caught: a
// write under TOSTOP then proceeds, where a caught SIGTTOU would have it
// restarted again and again. What the run starts afterwards gets them at
// their default; a signal ignored when the run started stays ignored.
void ignore_terminal_stops() noexcept;

enum class TerminalTurn {
    NoTerminal,  // `fd` is no terminal: nothing to wait for
    Foreground,  // the run's group is the terminal's foreground, or no job control
                 // applies (not the run's controlling terminal)
    Unreachable  // the run is ending, or it cannot wait (see below)
};

// Waits, as a job that uses the terminal does, until the run's process group
// is the foreground of the terminal on `fd`: while it is not, it stops its job
// (SIGTTIN, or SIGTTOU where that one is ignored) for the shell to bring it
// back with `fg`, and looks again once continued. A job that a stop does not
// stop (both signals ignored, or an orphaned group, which no shell can bring
// back) cannot wait for its turn, nor a run that is ending: Unreachable then.
TerminalTurn wait_for_terminal(int fd);

// The modes of the terminal on `fd`, taken when the run is its foreground;
// restore() sets them back where they changed, only while the run still is
// (never the modes of a shell that has the terminal meanwhile), and does
// nothing without a terminal. It keeps a descriptor of the terminal of its own:
// `fd` may name something else by then (the ending run puts the end of input
// on its standard input).
class TerminalModes {
  public:
    explicit TerminalModes(int fd);
    ~TerminalModes();
    TerminalModes(const TerminalModes&) = delete;
    TerminalModes& operator=(const TerminalModes&) = delete;
    bool saved() const { return terminal_ >= 0; }
    void restore() const;

  private:
    int terminal_ = -1;
    termios modes_{};
};

}  // namespace quon
