#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "actions/action_steps.h"
#include "actions/cmd_execute.h"
#include "actions/execute_action.h"
#include "actions/update_status.h"
#include "core/logger.h"
#include "core/utility.h"
#include "documents/execution.h"
#include "documents/pieconfig.h"
#include "documents/text_files.h"
#include "pathwalk/unique_fd.h"

namespace quon {
namespace {
std::atomic<void (*)()> g_execution_end_listener{nullptr};
}  // namespace

void set_execution_end_listener(void (*listener)()) { g_execution_end_listener.store(listener); }

}  // namespace quon

namespace quon::detail {
namespace {

std::string path_in(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

std::string minimal_execution_document(const std::string& summary) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>") +
           "<RXVExecution lang=\"en\">" + "<VXStatus result = \"true\">" + "<Message id=\"0\">" +
           "\"Update Execution: " + summary + "\"</Message>" + "</VXStatus>" + "</RXVExecution>";
}

// The result file the installer left under `name`, read once and held; none
// there is held as such, or, for an installer whose result was `cut` (it ran
// to its end and printed none), as a result cut at its first byte.
HeldExecutionResult take_left_result(const std::string& extraction_dir, const std::string& name,
                                     bool cut) {
    HeldExecutionResult held{{name}, {}, {}, {}};
    LeftResult left = read_left_result(extraction_dir, name);
    if (!left.found) {
        held.left_none = !cut;
        return held;
    }
    held.text = std::move(left.text);
    if (!left.failure.empty()) {
        held.read_failure = "The result document " + path_in(extraction_dir, name) +
                            " could not be read: " + left.failure;
        log_message(held.read_failure, LogKind::PackageAndSupportLog);
    }
    return held;
}

}  // namespace

int exec_command(const std::string& extraction_dir, InvokerContext& context, bool force) {
    debug("execute_action() - Context type is Execution");
    create_marker_file(extraction_dir);

    int exit_code = 1;
    std::string message;
    std::string output_file;
    forget_execution_result();
    std::optional<HeldExecutionResult> held;
    // The run's stop, or another signal, ended the installer: what it left is
    // not read.
    bool stopped = false;
    // A result file the run writes and later reads its outcome from: one that
    // cannot be written is said, and the outcome comes from the held text.
    auto write_result = [&](const std::string& name, const std::string& cause) {
        if (cause.empty() || !held->write_failure.empty()) return;
        held->write_failure = "The result document " + path_in(extraction_dir, name) +
                              " could not be written: " + cause;
        log_message(held->write_failure, LogKind::PackageAndSupportLog);
    };

    std::string fault;
    const std::optional<PIEConfig> config = parse_pieconfig_xml(extraction_dir, &fault);
    if (!config) {
        debug("Parsing PIEConfig.xml Failed");
        // Read again here, after the inventory installer ran: said as the
        // run's first reading says it.
        if (!fault.empty())
            log_message("The installer configuration PIEConfig.xml " + escape_outside_text(fault),
                        LogKind::PackageAndSupportLog);
    } else {
        debug("Parsing PIEConfig.xml Success");
        const PluginConfig& plugin = config->plugins.Execution;

        std::string command;
        bool redirected = false;
        bool direct_document = false;  // pass-through or install-path command
        if (!context.execution_passthrough.empty()) {
            command = plugin.Startfile + " " + context.execution_passthrough;
            debug("Pass through is enabled. " + command);
            direct_document = true;
        } else if (!context.install_path_command.empty()) {
            command = context.install_path_command;
            debug("exec_command");
            direct_document = true;
        } else {
            const CommandOutput& pair = force ? plugin.CliforceToFile : plugin.CliToFile;
            command = pair.command;
            output_file = pair.output;
            redirected = cut_at_redirect(command, context.execution_redirect_tokens);
        }
        if (!context.execution_extra_arguments.empty())
            command += " " + context.execution_extra_arguments;

        const std::uint64_t timeout = chosen_timeout(plugin.timeout, context.cli_update_timeout_set,
                                                     context.cli_update_timeout, "update");

        debug("exec_command : " + command);
        if (split_command_words(command).empty()) {
            // Empty, or only blanks before its redirect: nothing to run (exit
            // code 1), said as such. A result file of the package's own under
            // the name is still read, once.
            note_execution_start_failure(no_program_failure("execution"));
            if (is_name_inside_folder(output_file))
                held = take_left_result(extraction_dir, output_file, false);
        } else if (!output_file.empty() && !is_name_inside_folder(output_file)) {
            // The configuration may only name files of the extraction folder.
            debug("Refused execution output file outside the extraction folder: " + output_file);
            debug("Failed to create process. Error : output file outside the extraction folder");
            context.execution_run_code = CMD_EXEC_START_FAILED;
            output_file.clear();
            debug("ExecCmd returned Error");
        } else {
            const CmdExecResult run = run_cmd_with_timeout(command, extraction_dir, timeout,
                                                           g_execution_end_listener.load());
            context.execution_run_code = run.code;
            if (run.code == CMD_EXEC_STOPPED) {
                stopped = true;
                if (run.ran)
                    note_execution_stopped();
                else
                    note_execution_not_begun();
            } else if (run.code == CMD_EXEC_KILLED) {
                // It did not end by itself: what it printed or left is no result.
                stopped = true;
                note_execution_killed(run.status_text());
            }
            debug("IE Exit Code: " + run.status_text());
            exit_code = run.exit_code();

            // The bytes as the installer wrote them: they are the result document.
            const std::string& out = run.stdout_bytes;
            std::string summary = "Return code: " + std::to_string(run.code) +
                                  "\t,IE Exit code: " + run.status_text();
            if (!out.empty()) {
                if (redirected) {
                    held = HeldExecutionResult{{output_file}, out, {}, {}};
                    const std::string cause =
                        write_file_or_cause(path_in(extraction_dir, output_file), out);
                    if (!cause.empty()) debug("Write to " + output_file + " file failed");
                    write_result(output_file, cause);
                }
                // The logs get a bounded share of the output.
                summary += "\tResultant String: " + run.stdout_log_text();
            }
            if (!held && !output_file.empty() && !stopped) {
                // The installer wrote its result file itself: read once, here,
                // and the outcome taken from what was read. One that ran to its
                // end, printed no result and left no result file gave a result
                // cut at its first byte: whether it applied the update is not
                // known. No file is written for it.
                held = take_left_result(extraction_dir, output_file,
                                        redirected && run.code == CMD_EXEC_COMPLETED);
            }

            if (run.code == CMD_EXEC_COMPLETED) {
                debug("Update Success");
                std::string text = summary;
                if (direct_document) {
                    text = out.empty() ? minimal_execution_document(summary) : out;
                    output_file = "Output.xml";
                    held = HeldExecutionResult{{output_file}, text, {}, {}};
                    write_result(output_file,
                                 write_output_xml(text, path_in(extraction_dir, output_file)));
                    const std::string& configured = plugin.CliToFile.output;
                    if (is_name_inside_folder(configured)) {
                        held->file_names.push_back(configured);
                        write_result(configured,
                                     write_output_xml(text, path_in(extraction_dir, configured)));
                    } else if (!configured.empty()) {
                        debug("Refused execution output file outside the extraction folder: " +
                              configured);
                    }
                }
                if (text.empty())
                    debug("Exec XML length is Zero");
                else
                    message = direct_document && !out.empty() ? run.stdout_log_text() : text;
            } else if (run.code == CMD_EXEC_TIMED_OUT) {
                debug("Execution Timedout");
                log_message("Invenotry Execution Timedout", LogKind::SupportLog);
            } else if (run.code == CMD_EXEC_START_FAILED) {
                debug("ExecCmd returned Error");
                // Named as the inventory installer is: the update was never begun.
                if (!run.start_error.empty())
                    note_execution_start_failure(installer_start_failure(
                        "execution", command, extraction_dir, run.start_error));
            }
        }
    }

    // Read the result back: what the run wrote itself, or read of what the
    // installer left, is taken from memory, never from the copy on disk.
    std::string document;
    if (stopped) {
        debug("The result of " + output_file + " is not read: a signal ended the installer");
    } else if (held && !held->left_none) {
        if (!held->read_failure.empty()) {
            debug("Failed to open " + output_file + " file error : " + held->read_failure);
        } else if (auto loaded = load_update_text(held->text)) {
            debug("Parsed " + output_file + " file");
        } else {
            debug("Failed to open " + output_file + " file error : " + loaded.error_text());
        }
    } else {
        // Nothing was run, or the installer left no result file.
        debug("Failed to open " + output_file +
              " file error : " + std::string(std::strerror(ENOENT)));
    }
    // What the installer reported, read or not. Past the documents' bound the
    // logs get none of it (the summary carries its share); what is not UTF-8
    // reaches them replaced.
    if (held && !held->left_none && held->text.size() <= textfile::kMaxDocumentBytes)
        document = to_utf8_lossy(held->text);
    if (held) hold_execution_result(std::move(*held));
    debug("upd xml data is " + document);
    log_message(document, LogKind::SupportLogMarked);
    append_execution_document_text(document);
    debug(message);

    if (get_execution_ret_code(context)) {
        log_message("Execution completed.", LogKind::AllLogs);
        debug("execute_action() - Execution Success");
    } else {
        debug("execute_action() - Execution Failed. Error code recieve: " +
              std::to_string(context.execution_run_code));
    }
    return exit_code;
}

}  // namespace quon::detail
