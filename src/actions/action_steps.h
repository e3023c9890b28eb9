// Steps of the action execution shared between its source files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result_codes.h"
#include "documents/invoker_context.h"

namespace quon::detail {

// The installation phases ("UnInstall", "PreInstall", "PostInstall").
ResultCode invoke_handle_installation_phases(const std::string& context_name,
                                             const std::string& extraction_dir);

// The execution: command, run, result files; returns the child's exit code
// (1 when it did not exit normally or was not run).
int exec_command(const std::string& extraction_dir, InvokerContext& context, bool force);

// Log the run codes and report whether they show a completed run.
bool get_inventory_ret_code(const InvokerContext& context);
bool get_execution_ret_code(const InvokerContext& context);

// Creates and removes the marker file that switches on the library side's
// trace logs. Removing logs a failure and never stops the run.
void create_marker_file(const std::string& extraction_dir);
void delete_marker_file(const std::string& extraction_dir);

// The installer's time-out in seconds: the package's `configured` one, or the
// command line's `given` one where it was given (`given_set`) and is longer;
// the choice is logged, `what` naming the time-out ("update", "inv").
std::uint64_t chosen_timeout(std::uint64_t configured, bool given_set, std::uint64_t given,
                             std::string_view what);

// Cuts `command` at the first occurrence of the first of `tokens` found in
// it; true when a cut was made.
bool cut_at_redirect(std::string& command, const std::vector<std::string>& tokens);

// Creates or truncates `path` (0666 before the umask) and writes `text`, for
// a file the run relies on: empty when the file was created and written whole
// and closed, else the cause (the system's error text; a write that takes
// nothing counts as a full file system). A symbolic link under the name is
// not followed ("it is a symbolic link"), and a FIFO nobody reads fails at
// once instead of holding the run.
std::string write_file_or_cause(const std::string& path, std::string_view text);

// A result file the installer left under `name` (relative to the extraction
// folder, or absolute), read as it stands (at most one byte past the
// documents' bound). A regular file inside the folder, reached by the kernel
// below it through no link, is the package's own when the folder is one no
// other user may enter (the update's extraction folder): taken whatever its
// mode bits and owner. Any other (a link, a name that leaves the folder, or
// a folder others may enter) is taken only when no other user could have put
// it there or changed it: reached through folders root alone could have made
// or replaced, not a link, a regular file of root's (or of the user the run
// is) that no other user may write. `found` is false when there is no such
// entry; `failure` says why an entry there is not taken.
struct LeftResult {
    bool found = false;
    std::string text;
    std::string failure;
};
LeftResult read_left_result(const std::string& extraction_dir, const std::string& name);

// Why the package's `role` installer ("inventory", "execution") was not
// started by `command`, in one line for the logs and the console, the program
// named as the package holds it: "The package holds no qsupdate" for one the
// package lacks, else the installer and the cause (a folder or an empty file
// said as such, otherwise `start_error`). A command without a program word
// says so.
std::string installer_start_failure(std::string_view role, const std::string& command,
                                    const std::string& extraction_dir,
                                    const std::string& start_error);

// The same for a command that holds no program word at all (empty, or blank
// once its redirect was cut): nothing can be started.
std::string no_program_failure(std::string_view role);

}  // namespace quon::detail
