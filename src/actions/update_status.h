// Update status reporting and the installed-version interpreter: what is
// installed before the update, and what the execution installer reported
// for each device after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documents/inventory.h"
#include "documents/selfextractable_controller.h"

namespace quon {

// One device's installed version beside the package's.
struct InventoryStatusEntry {
    std::string device_name;
    std::string package_version;
    std::string application_name;
    std::string installed_version;  // "NotAvailable" when there is no inventory
    std::vector<std::string> messages;
    bool operator==(const InventoryStatusEntry&) const = default;
};

struct VersionsResult {
    std::uint8_t code = 1;  // 0 applies, 1 no usable inventory or descriptor, 5 not applicable
    std::vector<InventoryStatusEntry> entries;
};

// One device's outcome after the execution.
struct UpdateStatusEntry {
    std::string device_name;
    std::string application_name;
    std::string version;
    std::vector<std::string> messages;
    bool operator==(const UpdateStatusEntry&) const = default;
};

struct UpdateXmlStatus {
    std::vector<UpdateStatusEntry> entries;
    std::uint8_t execution_code = 1;  // 0 success, 1 failure, 2 success with a reboot required
    bool success = false;             // at least one device (or the document) reported success
    // The result document could not be read, or was cut short, broken or too
    // large: whether the update was applied is not known (execution_code
    // stays 1, so the run ends as a failure, but never says "not applied").
    bool outcome_unknown = false;
    // For the console: the result document could not be written (the outcome
    // then comes from the copy held in memory) or read, or why it gave no
    // outcome (the file and where it broke), a line each. Empty when none.
    std::string notice;
};

// What the execution installer reported, as the execution step holds it in
// memory for the result files it writes from it: the update's outcome is read
// from here, whether or not its copies on disk could be written.
struct HeldExecutionResult {
    std::vector<std::string> file_names;  // the result files the text was written to
    std::string text;
    std::string write_failure;  // "<file> could not be written: <cause>"; empty when written
    // "The result document <file> could not be read: <cause>" for a result
    // file the installer left that the run does not take (one another user
    // could have written, a link, not a regular file); empty otherwise.
    std::string read_failure;
    // The installer left no result file under the name, and the run wrote
    // none: there is no outcome, as for an installer that reported a failure.
    bool left_none = false;
};

// Set by the execution step; cleared when it begins.
void hold_execution_result(HeldExecutionResult held);
void forget_execution_result();
std::optional<HeldExecutionResult> held_execution_result();

// Why the execution installer was not started ("The package holds no
// qsupdate"), logged to the package and support logs when noted and given
// to the console with the update's status; cleared when the execution step
// begins.
void note_execution_start_failure(const std::string& failure);
std::string execution_start_failure();

// The run was ending before the execution installer could run: the update
// was never begun. Noted by the execution step; cleared when it begins.
void note_execution_not_begun();
bool execution_not_begun();

// The run's stop ended the execution installer after it had begun, or a
// signal killed it (it did not end by itself): what it did, and what it left
// of its result document, says nothing of the update's outcome. Noted by the
// execution step; cleared when it begins.
void note_execution_stopped();
bool execution_stopped();
// A signal that was not the run's stop killed it: stopped as above, and
// execution_killed_by() says how ("signal: 9 (SIGKILL)"); empty otherwise.
void note_execution_killed(const std::string& status_text);
std::string execution_killed_by();

// "vx_inv.xml".
std::string get_invxml_filename();

// The inventory devices that the package's component IDs or PCI identity
// keys designate, once per match, in inventory order.
std::vector<InventoryDevice> get_installed_version(const std::vector<std::uint64_t>& component_ids,
                                                   const std::vector<std::string>& identity_keys,
                                                   const RXVInventory& inventory);

// The installed beside the packaged version of every device of `folder`'s
// package.xml that vx_inv.xml lists.
VersionsResult get_versions(const std::string& folder);

// get_versions with its log lines.
VersionsResult get_invxml_status(const std::string& folder);

// The execution result file's name: the Execution plug-in's CliforceToFile
// (force) or CliToFile Output; "update.xml" without a readable configuration.
std::string get_execxml_filename(const SelfExtractableController& controller, bool force);

UpdateXmlStatus get_updatexml_status(const SelfExtractableController& controller, bool force);

// Writes the outcome to the package and support logs and closes it with the
// update result block.
void log_update_status(bool package_reboot, std::uint8_t execution_code,
                       const std::vector<UpdateStatusEntry>& entries);

}  // namespace quon
