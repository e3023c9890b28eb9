// The installer process runner: runs one command line of the package's
// installer configuration as a child process in the extraction folder, with a
// time-out, and hands back its output, wait status and run code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/text_files.h"

namespace quon {

inline constexpr std::uint32_t CMD_EXEC_COMPLETED = 30;
inline constexpr std::uint32_t CMD_EXEC_TIMED_OUT = 31;
inline constexpr std::uint32_t CMD_EXEC_START_FAILED = 35;
// The run is ending (SIGTERM, SIGHUP): the child was killed with its process
// group and reaped, or was never started. A child that died of a signal while
// the run's stop was under way counts here too, whichever was noticed first.
inline constexpr std::uint32_t CMD_EXEC_STOPPED = 36;
// The child died of a signal that was neither its time-out's nor the run's
// stop's (killed alone, by the kernel's out-of-memory killer, or a crash): it
// did not end by itself, so what it printed or left is no result of its.
inline constexpr std::uint32_t CMD_EXEC_KILLED = 37;

// The most of a child's standard output that is kept: one byte more than
// the largest document the readers take, so that any document an installer
// prints is kept whole, and output that was cut is still refused as too large
// wherever it is read as a document. The rest is read (the child never blocks
// on a full pipe) and only counted. Standard error is read and counted only:
// nothing reads it.
inline constexpr std::size_t kKeptOutputBytes = textfile::kMaxDocumentBytes + 1;

struct CmdExecResult {
    // At most kKeptOutputBytes of standard output, from its start.
    std::string stdout_bytes;
    // What the child wrote beyond that, read and dropped.
    std::uint64_t stdout_dropped = 0;
    // What the child wrote to standard error, read and dropped.
    std::uint64_t stderr_dropped = 0;
    // Raw wait status. 1 (read as "terminated by signal 1") until the output
    // was collected, so a child that never started counts as a failure.
    std::int32_t exit_status = 1;
    std::uint32_t code = 0;
    // Why the child was not started (CMD_EXEC_START_FAILED): "No such file or
    // directory" for a program the package lacks.
    std::string start_error;
    // False when the program never ran: it could not be started, or the run
    // was ending before it could (CMD_EXEC_STOPPED).
    bool ran = true;

    bool exited_normally() const;
    // The child's exit status after a normal exit; 1 for anything else, as
    // the action steps count it.
    int exit_code() const;
    // "exit status: 3" or "signal: 9 (SIGKILL)".
    std::string status_text() const;
    // Standard output as a log message or the console carries it: as much of
    // the output's head as gives at most kLoggedPrefixBytes of log text
    // (escapes and continuation marks included), as UTF-8, invalid sequences
    // replaced by U+FFFD, and, when anything was left out, a line that says
    // how many bytes. Documents are read from stdout_bytes as the child wrote
    // them: a replacement character would make another document.
    std::string stdout_log_text() const;
};

// Runs `command` (split into words at Unicode white space, no shell, no
// quoting) as "./" + first word in `working_dir`, with LD_LIBRARY_PATH=".".
// The program must be a regular file below `working_dir` (the held extraction
// folder's descriptor when it names that folder), with no link on the way and
// on the folder's mount: a binary is executed as the very file then opened, a
// "#!" script by its name (its $0 stays "./name"), a link put there since
// refused. Anything else is a start failure whose `start_error` says what
// stood there ("it is a symbolic link", "a symbolic link is on the way to
// it", ...).
// `on_own_end`, when given, is called as soon as the child has ended by itself
// (exited; one that died of a signal did not) and been reaped, before what is
// left in its pipes is read: what it did is done by then, whatever comes later.
// Only such a child gets CMD_EXEC_COMPLETED.
CmdExecResult run_cmd_with_timeout(std::string command, const std::string& working_dir,
                                   std::uint64_t timeout_seconds, void (*on_own_end)() = nullptr);

// Runs a program of the system (an absolute path, e.g. "/usr/bin/getconf")
// with the runner's environment, in "/", with the same time-out handling.
CmdExecResult run_system_program(const std::string& absolute_path,
                                 const std::vector<std::string>& arguments,
                                 std::uint64_t timeout_seconds);

// Children started from now on ignore SIGINT and SIGQUIT (the interactive
// flow sets it so that Ctrl-C or Ctrl-\ at the console cannot kill an
// installer mid-flash).
void set_installer_sigint_ignored(bool ignored);
bool installer_sigint_ignored();

// Installers started from now on stay in the run's process group, when
// standard input is the run's controlling terminal: the job the terminal and
// the shell know is then the run with its installer, so the terminal's
// Ctrl-Z stops both (and `fg` continues both), and Ctrl-C, Ctrl-\ and a
// hang-up reach the run as well. Meanwhile this run is the reaper of what
// the installer leaves behind, so that a time-out or a stop ends everything
// it started. Otherwise an installer leads a session of its own, without a
// controlling terminal, and so a process group of its own.
void set_installer_in_run_job(bool in_run_job);

// Ends the run's installers for good: the running child is killed with its
// process group (or, in the run's job, with everything it started) and
// reaped by its waiting call, and no child starts after it.
// stop_installers() is safe in a signal handler; prepare_installer_stop()
// must have run before it, or the running child is only noticed at its end.
void prepare_installer_stop();
void stop_installers();
bool installers_stopped();
// Readable for good once stop_installers() has run, for a wait that must end
// with the run; -1 before prepare_installer_stop().
int installer_stop_descriptor();

// The words of a command line, split at runs of Unicode White_Space.
std::vector<std::string> split_command_words(std::string_view command);

// True for a relative name without any ".." component: a file that the
// package's configuration may name inside the extraction folder.
bool is_name_inside_folder(std::string_view name);

// "exit status: N" for a normal exit, else "signal: N (SIGNAME)".
std::string wait_status_text(int status);

}  // namespace quon
