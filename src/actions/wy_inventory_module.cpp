#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>

#include "actions/action_steps.h"
#include "actions/cmd_execute.h"
#include "actions/inventory.h"
#include "actions/testing_hooks.h"
#include "core/logger.h"
#include "core/utility.h"
#include "documents/execution.h"
#include "documents/package_descriptor.h"
#include "documents/pieconfig.h"
#include "documents/smbios_inventory.h"
#include "documents/text_files.h"
#include "libside/library_side.h"

namespace quon {
namespace {

std::mutex g_os_override_mutex;
std::optional<OsIdentity> g_os_override;
std::mutex g_hook_mutex;
std::function<void()> g_before_read_hook;

void run_before_read_hook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_before_read_hook;
    }
    if (hook) hook();
}

std::string path_in(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

std::string insert_before_inventory_end(const std::string& text, const std::string& fragment) {
    static const std::string kEnd = "</RXVInventory>";
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto pos = text.find(kEnd, start);
        if (pos == std::string::npos) break;
        out.append(text, start, pos - start);
        out += fragment;
        out += kEnd;
        start = pos + kEnd.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

OsIdentity running_os() {
    {
        std::lock_guard<std::mutex> lock(g_os_override_mutex);
        if (g_os_override) return *g_os_override;
    }
    return identify_operating_system(system_os_probe());
}

// The SMBIOS record when the host-platform side reports smbios_inv.xml
// available; nullopt when it does not. A document it could not write is said
// in `failure`: an empty or cut one must never pass for a server without
// identity.
std::optional<LoadResult<SMBIOSInventory>> smbios_record(const std::string& folder,
                                                         std::string& failure) {
    const SmbiosInventoryResult written = library_side().generate_smbios_inventory();
    if (!written.failure.empty()) {
        failure = written.failure;
        return std::nullopt;
    }
    if (written.code == 0) return std::nullopt;
    return parse_smbios_inventory(path_in(folder, "smbios_inv.xml"));
}

// The inventory's message for a member the package lacks.
std::string missing_member(const std::string& name) {
    return "The package holds no " + escape_outside_text(name);
}

// The step ends on a document it could not write (or read back): the
// failure as it is, in the logs and, through the message, on the console.
InventoryOutcome failed_write(InvokerContext& context, const std::string& failure) {
    context.inventory_run_code = 1;
    log_message(failure, LogKind::PackageAndSupportLog);
    return InventoryOutcome{failure, 1};
}

}  // namespace

std::string system_fragment(std::string_view system_id) {
    return "<System systemID=\"" + escape_xml_attribute(system_id) + "\"></System>";
}

std::string operating_system_fragment(const OsIdentity& os) {
    // The attribute names the inventory reader reads back (majorVersion,
    // minorVersion), so that validation sees the version it wrote.
    return "<OperatingSystem osVendor=\"" + escape_xml_attribute(os.vendor) + "\" osArch=\"" +
           escape_xml_attribute(os.word_size) + "\" majorVersion=\"" +
           escape_xml_attribute(os.major_version) + "\" minorVersion=\"" +
           escape_xml_attribute(os.minor_version) + "\"/>";
}

std::string bios_device_fragment(std::string_view bios_version) {
    return "<Device componentID=\"159\" display=\"BIOS\"><Display>\"BIOS\"</Display>"
           "<Application componentType=\"BIOS\" version=\"" +
           escape_xml_attribute(bios_version) +
           "\" display=\"BIOS\" impactsTPMmeasurements=\"TRUE\" /></Device>";
}

std::string complete_vx_inv_text(const RXVInventory& inventory, const std::string& extraction_dir,
                                 std::string text) {
    std::string smbios_failure;
    if (inventory.devices.empty()) {
        std::string system_id;
        if (auto smbios = smbios_record(extraction_dir, smbios_failure);
            smbios && smbios->has_value())
            system_id = (*smbios)->system_id;
        if (!smbios_failure.empty()) return smbios_failure;
        text = insert_before_inventory_end(text, system_fragment(system_id));
    }

    if (inventory.operating_systems.empty()) {
        debug("write the Os info");
        text = insert_before_inventory_end(text, operating_system_fragment(running_os()));
    } else {
        debug("Cannot write the Os info as data is already present");
    }

    const bool has_bios =
        std::any_of(inventory.devices.begin(), inventory.devices.end(),
                    [](const InventoryDevice& d) { return d.component_type == "BIOS"; });
    if (!has_bios) {
        std::string bios_version;
        if (auto smbios = smbios_record(extraction_dir, smbios_failure)) {
            bios_version = "unknown";
            if (smbios->has_value() && !(*smbios)->bios_version.empty())
                bios_version = (*smbios)->bios_version;
        }
        if (!smbios_failure.empty()) return smbios_failure;
        text = insert_before_inventory_end(text, bios_device_fragment(bios_version));
    } else {
        debug("BIOS info is populated");
    }

    const std::string target = path_in(extraction_dir, "vx_inv.xml");
    const std::string cause = detail::write_file_or_cause(target, text);
    if (cause.empty()) return {};
    return "The inventory document " + target + " could not be written: " + cause;
}

InventoryOutcome collect_inventory(InvokerContext& context, const std::string& extraction_dir) {
    // 1. The package's component type.
    bool driver_or_application = false;
    if (auto package = load_package_xml(path_in(extraction_dir, "package.xml"))) {
        const std::string& type = package->component_type.value;
        driver_or_application = (type == "DRVR" || type == "APAC");
    }

    std::string message;
    std::string output_file;
    // The document as the run wrote it to output_file itself: read from here,
    // never back from the file, which another user may have swapped meanwhile.
    std::optional<std::string> written;
    std::uint8_t failed = 1;
    // The run's stop ended the installer: what it left is not read.
    bool stopped = false;
    const bool passthrough = !context.inventory_passthrough.empty();
    // A document the run writes and then reads that cannot be written ends
    // the step as that failure, said with the file and the cause: an empty or
    // missing copy must never read as an inventory of this system.
    std::string write_failure;
    auto written_or_said = [&](const std::string& name, const std::string& cause) {
        if (cause.empty() || !write_failure.empty()) return;
        write_failure = "The inventory document " + path_in(extraction_dir, name) +
                        " could not be written: " + cause;
    };

    // 2. The installer configuration.
    const std::optional<PIEConfig> config = parse_pieconfig_xml(extraction_dir);
    if (!config) {
        debug("Parsing PIEConfig.xml");
        // A package without it has no inventory installer: said as what it is.
        if (path_does_not_exist(path_in(extraction_dir, "PIEConfig.xml"))) {
            message = missing_member("PIEConfig.xml");
            log_message(message, LogKind::PackageAndSupportLog);
        }
    } else {
        debug("Parsing PIEConfig.xml Success");
        debug("PIEConfig file is valid");
        const PluginConfig& plugin = config->plugins.Inventory;

        // 3. The command line.
        std::string command;
        bool cut = false;
        if (passthrough) {
            command = plugin.Startfile + " " + context.inventory_passthrough;
            debug("Pass through is enabled. " + command);
        } else {
            command = plugin.CliToFile.command;
            cut = detail::cut_at_redirect(command, context.inventory_redirect_tokens);
            output_file = plugin.CliToFile.output;
            debug("Pass through is not enabled. " + command + " " + output_file);
        }

        // 4. The time-out.
        const std::uint64_t timeout =
            detail::chosen_timeout(plugin.timeout, context.cli_inventory_timeout_set,
                                   context.cli_inventory_timeout, "inv");

        // 5. Run it.
        debug(command);
        if (split_command_words(command).empty()) {
            // Empty, or only blanks before its redirect: nothing to start.
            debug("Inv xml not Found");
            message = detail::no_program_failure("inventory");
            log_message(message, LogKind::PackageAndSupportLog);
        } else if (!output_file.empty() && !is_name_inside_folder(output_file)) {
            // The configuration may only name files of the extraction folder.
            debug("Refused inventory output file outside the extraction folder: " + output_file);
            debug("Failed to create process. Error : output file outside the extraction folder");
            context.inventory_run_code = CMD_EXEC_START_FAILED;
            output_file.clear();
        } else {
            // 6.
            const CmdExecResult run = run_cmd_with_timeout(command, extraction_dir, timeout);
            context.inventory_run_code = run.code;
            // Killed by a signal, the installer did not end by itself: what it
            // printed or left is no inventory.
            stopped = run.code == CMD_EXEC_STOPPED || run.code == CMD_EXEC_KILLED;
            if (run.code == CMD_EXEC_KILLED) {
                message = "The inventory installer was ended by a signal (" + run.status_text() +
                          "): no inventory was collected";
                log_message(message, LogKind::PackageAndSupportLog);
            }
            if (run.code == CMD_EXEC_START_FAILED && !run.start_error.empty()) {
                message = detail::installer_start_failure("inventory", command, extraction_dir,
                                                          run.start_error);
                log_message(message, LogKind::PackageAndSupportLog);
            }
            // The bytes as the installer wrote them: they are the inventory document.
            const std::string& out = run.stdout_bytes;
            std::string summary =
                "Return code: " + std::to_string(run.code) + "\tExit code: " + run.status_text();
            if (out.size() >= 2) {
                // The logs and the console get a bounded share of the output.
                summary += "\tResultant String: " + run.stdout_log_text();
                if (cut) {
                    const std::string cause =
                        detail::write_file_or_cause(path_in(extraction_dir, output_file), out);
                    if (!cause.empty()) debug("\tWrite to " + output_file + " file failed");
                    written_or_said(output_file, cause);
                    written = out;
                }
            }

            // 7. Judge the exit.
            if (run.exited_normally()) {
                const int exit_code = run.exit_code();
                if (passthrough) {
                    failed = 0;
                    debug("Passthrough Exit Code : " + std::to_string(exit_code));
                } else if (driver_or_application && exit_code == 1) {
                    failed = 0;
                    debug("inventory Exit Code : Partial Failure " + std::to_string(exit_code));
                } else {
                    failed = path_does_not_exist(path_in(extraction_dir, output_file)) ? 1 : 0;
                    if (failed != 0) context.inventory_run_code = 1;
                    // The number is the failure flag: say when no result file backs it.
                    std::string why;
                    if (output_file.empty()) {
                        why = " (no inventory result file is named)";
                    } else if (failed != 0) {
                        why = " (inventory result file " + output_file + " is missing)";
                    }
                    debug("Inventory Exit Code : " + std::to_string(failed) + why);
                }
            }
            debug(summary);

            // 8. Act on the run code.
            if (run.code == CMD_EXEC_TIMED_OUT) {
                debug("Inventory Timedout");
            } else if (run.code == CMD_EXEC_COMPLETED) {
                debug("Inventory success. Populating the data");
                if (passthrough) {
                    std::string document = out;
                    if (document.empty()) {
                        document = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>") +
                                   "<RXVInventory lang=\"en\">" + "<VXStatus result = \"true\">" +
                                   "<Message id=\"0\">" + "\"Inventory Execution: " + summary +
                                   "\"</Message>" + "</VXStatus>" + "</RXVInventory>";
                    }
                    written_or_said(
                        "Output.xml",
                        write_output_xml(document, path_in(extraction_dir, "Output.xml")));
                    output_file = "Output.xml";
                    message = out.empty() ? document : run.stdout_log_text();
                    written = std::move(document);
                } else {
                    message = summary;
                }
            }
        }
    }

    if (stopped) {
        // Whole or cut short, what an installer a signal ended left says
        // nothing of the system, and no reader's fault about it is said: the
        // inventory failed, and the flow says why the run ends.
        debug("The inventory document is not read: a signal ended the installer");
        return InventoryOutcome{message, 1};
    }
    if (!write_failure.empty()) return failed_write(context, write_failure);

    // 9.
    debug("temp_xml_data : (" + quoted_debug(message) + ", " + quoted_debug(output_file) + ", " +
          std::to_string(failed) + ")");

    // 10. The inventory document.
    run_before_read_hook();
    RXVInventory inventory;  // status result false: an unreadable file is a failed inventory
    std::optional<InventoryDocument> parsed;
    std::string fault;
    auto take = [&](LoadResult<InventoryDocument> loaded) {
        if (loaded) {
            parsed = std::move(*loaded);
        } else if (loaded.is_broken()) {
            fault = " " + loaded.fault(escape_outside_text(loaded.broken_at()));
        } else if (loaded.error() == std::errc::file_too_large) {
            fault = " " + textfile::over_bound_text();
        }
    };
    if (written) {
        take(read_inventory_bytes(std::move(*written)));
    } else if (!output_file.empty()) {
        // A file the installer left: in the extraction folder, which no other
        // user may enter, the package's own; named anywhere else, taken only
        // when no other user could have put it there or changed it.
        detail::LeftResult left = detail::read_left_result(extraction_dir, output_file);
        if (!left.found) {
            debug("Failed to read inventory " + std::generic_category().message(ENOENT));
        } else if (!left.failure.empty()) {
            fault = " could not be read: " + left.failure;
        } else {
            take(read_inventory_bytes(std::move(left.text)));
        }
    }
    if (parsed) {
        debug("Parsed inv.xml file");
        inventory = parsed->record;
    } else {
        debug("Failed to open inv.xml file");
    }
    if (!fault.empty()) {
        // What was read of it says nothing of the system: the inventory failed.
        context.inventory_run_code = 1;
        message = "The inventory document " + escape_outside_text(output_file) + fault;
        log_message(message, LogKind::PackageAndSupportLogMarked);
        debug(message);
        return InventoryOutcome{message, 1};
    }

    // 11.
    if (!inventory.status.result) {
        context.inventory_run_code = 1;
        if (!inventory.status.messages.empty()) {
            message = inventory.status.messages.front().text;
            // The package's own installer reports this: the text alone, its later
            // lines still marked.
            log_message(message, LogKind::PackageLog);
            debug(message);
        }
        return InventoryOutcome{message, 1};
    }

    // 12. The document as it was read (through its root's end when more
    // followed it), never a second read of the file.
    const std::string document = parsed ? parsed->text : std::string();
    log_message(document, LogKind::SupportLog);
    debug(document);
    append_inventory_document_text(document);

    // 13.
    if (const std::string failure = complete_vx_inv_text(inventory, extraction_dir, document);
        !failure.empty())
        return failed_write(context, failure);

    // 14.
    if (!inventory.devices.empty() && !context.tpm_measurement_flag) {
        context.tpm_measurement_flag =
            std::any_of(inventory.devices.begin(), inventory.devices.end(),
                        [](const InventoryDevice& d) { return d.impacts_tpm_measurements; });
    }
    return InventoryOutcome{message, failed};
}

namespace testing {
void set_os_identity_for_testing(std::optional<OsIdentity> identity) {
    std::lock_guard<std::mutex> lock(g_os_override_mutex);
    g_os_override = std::move(identity);
}

void set_before_inventory_read_hook_for_testing(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_before_read_hook = std::move(hook);
}
}  // namespace testing

}  // namespace quon
