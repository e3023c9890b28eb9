#include "runner/flows/cmd_rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "actions/cmd_execute.h"
#include "core/logger.h"
#include "core/run_stop.h"
#include "core/utility.h"
#include "documents/package_descriptor.h"
#include "documents/pieconfig.h"
#include "extractor/dir_helpers.h"
#include "extractor/folder_layout.h"
#include "extractor/inside_folder.h"
#include "libside/library_side.h"

namespace fs = std::filesystem;

namespace quon {
namespace {

constexpr const char* kRollbackList = "UpdRollBack.lst";
constexpr const char* kRollbackProgram = "UpdRollBack";
// The rollback program may reflash a whole device; it gets most of a day.
constexpr std::uint64_t kRollbackTimeoutSeconds = 60000;

std::string errno_text() { return std::strerror(errno); }

bool is_directory_followed(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_followed(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// True when `path`, if it is there, is on the file system and mount of the
// folder `holder`: what an installer left mounted in the extraction folder
// is not the copy's to write into or to copy from.
bool on_holders_file_system(const std::string& holder, const std::string& path) {
    FileSystemPlace here;
    FileSystemPlace there;
    // Not there: made where the holder is. A holder that cannot be looked at
    // fails the copy into it by itself.
    if (place_of(AT_FDCWD, path, there) != 0 || place_of(AT_FDCWD, holder, here) != 0) return true;
    return here.same_as(there);
}

// The folder that holds `path`.
std::string holder_of(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().native();
    return parent.empty() ? "." : parent;
}

// What stands at the copy's target name when it is neither a regular file
// nor a folder (which the open refuses in its own words); empty otherwise.
std::string odd_target(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
    return file_kind(st.st_mode);
}

// Content and permission bits of `source` into `target`, replacing it. On a
// failure `why` says which file (escaped: names are the package's bytes) and why.
bool copy_file_contents(const std::string& source, const std::string& target, std::string& why) {
    auto failed = [&](const std::string& path, int error) {
        why = escape_outside_text(path) + ": " + std::strerror(error);
        return false;
    };
    // What an installer put in place of a file (a link, a FIFO, a device) is
    // not copied: opened only as a regular file, never through a link, never
    // waiting for a writer.
    struct stat st {};
    std::string kind;
    const int in = open_left_file(AT_FDCWD, source, st, kind);
    if (in < 0 && !kind.empty()) {
        why = escape_outside_text(source) + ": it is " + kind;
        return false;
    }
    if (in < 0) return failed(source, errno);
    // Nor written through: a link, a FIFO or a device at the target's name is
    // refused, looked at before it is opened (a device's open may act).
    std::string refused;
    std::string odd = odd_target(target);
    const int out = odd.empty() ? open_regular_at(AT_FDCWD, target, O_WRONLY | O_CREAT | O_TRUNC,
                                                  0600, &refused)
                                : -1;
    if (out < 0) {
        ::close(in);
        if (odd.empty()) odd = odd_target(target);  // put there meanwhile
        why = escape_outside_text(target) + ": " + (odd.empty() ? refused : "it is " + odd);
        return false;
    }
    bool ok = true;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = failed(source, errno);
            break;
        }
        if (n == 0) break;
        if (!write_whole(out, std::string_view(block, static_cast<std::size_t>(n)))) {
            ok = failed(target, errno);
            break;
        }
        // A run told to end stops at the next block.
        if (run_ending()) {
            why = kRunEnding;
            ok = false;
            break;
        }
    }
    if (ok && ::fchmod(out, st.st_mode & 07777) != 0) ok = failed(target, errno);
    if (::close(out) != 0 && ok) ok = failed(target, errno);
    ::close(in);
    return ok;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

// Writes the list and runs the program; the list's failure is logged here,
// and one with a cause (not an empty list) said on the console too: the
// rollback the package asks for is not done. The program's result; 0 when
// the list could not be written.
ResultCode write_list_and_run(const SelfExtractableController& controller, bool log_list) {
    const std::string& folder = controller.extraction_dir;
    std::string why;
    if (write_rollback_list(folder, controller.payload_files, &why) != 0) {
        debug("UpdRollBack through framework: UpdRollBack.lst file could not be created.");
        if (!why.empty()) {
            const std::string text = why + "; the framework rollback was not run";
            QLOG(LogKind::PackageAndSupportLog, text);
            print_line(text);
        }
        return rc::Success;
    }
    if (log_list) {
        debug("UpdRollBack through framework: containt of lst file : " +
              quoted_list(controller.payload_files));
    }
    return run_upd_rollback(folder);
}

}  // namespace

bool copy_dir(const std::string& source, const std::string& destination, std::string* why) {
    std::string cause;
    auto failed = [&](const std::string& text) {
        if (why != nullptr) *why = text;
        return true;
    };
    // Another file system mounted at `path`, by an installer that left it so.
    const auto mounted = [&](const std::string& holder, const std::string& path) {
        return !on_holders_file_system(holder, path) &&
               failed(escape_outside_text(path) + ": " + std::strerror(EXDEV));
    };
    if (!is_directory_followed(source)) return false;  // nothing to copy
    if (mounted(holder_of(source), source) || mounted(holder_of(destination), destination))
        return true;
    if (!exists_followed(destination) && ::mkdir(destination.c_str(), 0777) != 0)
        return failed(escape_outside_text(destination) + ": " + errno_text());

    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return failed(escape_outside_text(source) + ": " + ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            debug("copy_dir - failed");
            return failed(escape_outside_text(source) + ": " + ec.message());
        }
        if (run_ending()) {
            debug("copy_dir - stopped: the run is ending");
            return failed(kRunEnding);
        }
        // Names are the package's bytes, UTF-8 or not: they are copied as
        // they are, and escaped where they are said.
        const fs::directory_entry& entry = *it;
        const std::string path = entry.path().native();
        const std::string target = (fs::path(destination) / entry.path().filename()).native();
        std::error_code type_error;
        const fs::file_status status = entry.symlink_status(type_error);
        if (type_error) {
            debug("copy_dir - file format issue");
            return failed(escape_outside_text(path) + ": " + type_error.message());
        }
        // A link to a folder is not followed: the copy refuses it as a file.
        if (fs::is_directory(status)) {
            if (copy_dir(path, target, why)) return true;
        } else if (mounted(source, path) || mounted(destination, target)) {
            return true;
        } else if (!copy_file_contents(path, target, cause)) {
            debug("copy_dir() - Copy file from " + escape_outside_text(path) + " to " +
                  escape_outside_text(target) + " failed.");
            if (!cause.empty()) debug(cause);
            return failed(cause);
        }
    }
    if (ec) {
        debug("copy_dir - failed");
        return failed(escape_outside_text(source) + ": " + ec.message());
    }
    return false;
}

int write_rollback_list(const std::string& folder, std::vector<std::string> names,
                        std::string* why) {
    if (names.empty()) return 1;
    const std::string path = folder + "/" + kRollbackList;
    std::string cause;
    auto failed = [&](const std::string& text) {
        if (cause.empty()) cause = text;
    };
    // The folder is the run's own; a link or a FIFO an installer left under
    // the list's name is refused without waiting on it, and so is a file an
    // installer left mounted there, which the list would overwrite.
    int fd = -1;
    std::string refused;
    errno = EXDEV;
    if (on_holders_file_system(folder, path))
        fd = open_regular_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0666, &refused);
    if (fd < 0) {
        failed(refused.empty() ? errno_text() : refused);
        debug(std::string("Error creating file ") + kRollbackList);
    } else {
        // The rollback program must see every name: a list that was not
        // written whole counts as not created.
        auto put = [&](std::string_view piece) {
            if (!write_whole(fd, piece)) {
                failed(errno_text());
                debug(std::string("Error writing to ") + kRollbackList + " file: " + errno_text());
            }
        };
        for (const auto& name : names) {
            put("./" + name);
            put("\n");
        }
        if (::close(fd) != 0) {
            failed(errno_text());
            debug(std::string("Error writing to ") + kRollbackList + " file: " + errno_text());
        }
    }
    if (cause.empty()) return 0;
    if (why != nullptr) *why = "The rollback list " + path + " could not be written: " + cause;
    return 1;
}

ResultCode run_upd_rollback(const std::string& folder, bool* started) {
    const CmdExecResult run =
        run_cmd_with_timeout(kRollbackProgram, folder, kRollbackTimeoutSeconds);
    if (started != nullptr) *started = run.ran;
    if (run.code != CMD_EXEC_COMPLETED) {
        debug("UpdRollBack through framework: Command Failed. Return Code:  " +
              std::to_string(run.code));
        return 12;
    }
    if (run.exited_normally() && run.exit_code() == 0) {
        debug("UpdRollBack through framework: Sucessful with exit code: 0");
        return rc::Success;
    }
    debug("UpdRollBack through framework: Command Failed with exit Code:  12");
    return 12;
}

namespace {

// K17 and later: the installer configuration alone decides.
bool k17_rule_requires_rollback(const std::string& folder) {
    const char* not_needed =
        "UpdRollBack through framework: K17 Redfish UpdRollBack is not supported, framework "
        "need not rollback.";
    if (path_does_not_exist(join_path(folder, "PIEConfig.xml"))) {
        debug(not_needed);
        return false;
    }
    bool required = false;
    if (const std::optional<PIEConfig> config = parse_pieconfig_xml(folder)) {
        debug("Parsing PIEConfig.xml Success");
        required = config->RedfishRollbackRequired;
    } else {
        debug("Parsing PIEConfig.xml Failed with error ()");
    }
    if (!required) {
        debug(not_needed);
        return false;
    }
    debug(
        "UpdRollBack through framework: K17 Redfish UpdRollBack is supported, framework need "
        "to "
        "do rollback.");
    return true;
}

// Before K17: network and Fibre Channel packages whose wrapper supports a
// rollback that the installer has not attempted itself.
bool pre_k17_rule_requires_rollback(const std::string& folder) {
    if (!path_does_not_exist(join_path(folder, "rollback_attempt.txt"))) {
        debug(
            "UpdRollBack through framework: UpdRollBack done by IE module, framework need not "
            "rollback.");
        return false;
    }
    const std::string descriptor = join_path(folder, "package.xml");
    if (path_does_not_exist(descriptor)) {
        debug("UpdRollBack through Framework:  Package.xml is absent.");
        return false;
    }
    const auto package = load_package_xml(to_utf8_lossy(descriptor));
    if (!package) {
        debug("UpdRollBack through Framework: isRollbackSupported(): XML parsing error.");
        return false;
    }
    const std::string& category = package->lu_category.value;
    const bool network_module = category == "Fibre Channel" || category == "Network";
    if (!network_module) {
        debug(
            "UpdRollBack through Framework:  Module is NOT-NIC, hence framework not attempting "
            "rollback.");
        return false;
    }
    if (!package->fmp_wrapper_information.update_rollback) {
        debug(
            "UpdRollBack through Framework:  Rollback is not supported, hence not needed by "
            "framework.");
        return false;
    }
    debug(
        "UpdRollBack through framework: Module is NIC and rollback supported but not attempted "
        "by IE.");
    return true;
}

}  // namespace

bool rollback_through_framework(const SelfExtractableController& controller) {
    const std::string& folder = controller.extraction_dir;
    if (exists_followed(folder + "/updaterollback")) {
        // What did not come up fails the rollback program, which says so.
        if (const std::string copy = correct_dir_structure(folder, "updaterollback"); !copy.empty())
            debug("UpdRollBack through framework: updaterollback/ not copied whole: " + copy);
    }

    // Once the run is ending the controller is no longer asked: the
    // generation is the one the run learnt earlier, or not known.
    const ServerGeneration generation = library_side().get_is_system_k17_or_higher();
    ResultCode ran = rc::Success;
    switch (generation) {
        case ServerGeneration::K17OrLater:
            if (k17_rule_requires_rollback(folder)) ran = write_list_and_run(controller, false);
            break;
        case ServerGeneration::EarlierThanK17:
            if (pre_k17_rule_requires_rollback(folder)) ran = write_list_and_run(controller, true);
            break;
        case ServerGeneration::NotKnown: {
            // Which rule applies is not known: a rollback that either asks
            // for may be due, and is left undone (no program starts now).
            const bool k17 = k17_rule_requires_rollback(folder);
            const bool pre_k17 = pre_k17_rule_requires_rollback(folder);
            // Without payload files there is nothing to roll back.
            if ((!k17 && !pre_k17) || controller.payload_files.empty()) return false;
            debug("UpdRollBack through framework: the run is ending, the rollback is not run.");
            return true;
        }
    }
    // A stop that came meanwhile ended the program short of its end, or kept
    // it from starting.
    if (ran == rc::Success || !installers_stopped()) return false;
    debug("UpdRollBack through framework: the run is ending, the rollback was not completed.");
    return true;
}

namespace {

// Removes the run's own `path`, after the inventory installer ran: what an
// installer left mounted in it is not the run's to remove (remove_path). A
// path that is not there is no failure. 0, or the first error.
int remove_leaving_mounts(const std::string& path) {
    const int error = remove_path(path);
    return error == ENOENT ? 0 : error;
}

}  // namespace

ResultCode move_payload_entries(const std::string& extraction_dir, std::string* why) {
    debug("move_payload_dir() - Begin");
    const std::string payload = extraction_dir + "/payload";
    DirectoryListing listing = read_directory(payload);
    if (listing.error) {
        debug("move_payload_dir() - Failed to read the subdir content");
        debug("move_payload_dir() - End");
        return rc::Success;
    }
    bool failed = false;
    std::error_code ec;
    for (auto it = std::move(listing.entries); it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (run_ending()) {
            debug("move_payload_dir() - Stopped: the run is ending");
            if (why != nullptr && !failed) *why = kRunEnding;
            failed = true;
            break;
        }
        // Names are the package's bytes, UTF-8 or not: moved as they are,
        // escaped where they are said.
        const fs::directory_entry& entry = *it;
        const std::string path = entry.path().native();
        const std::string shown = escape_outside_text(path);
        std::error_code type_error;
        entry.symlink_status(type_error);
        if (type_error) {
            debug("move_payload_dir() - The path " + shown + " is not a file type.");
            continue;
        }
        const std::string destination =
            (fs::path(extraction_dir) / entry.path().filename()).native();
        if (is_directory_followed(path)) {
            debug("move_payload_dir() - Moving " + shown);
            std::string error;
            if (::rename(path.c_str(), destination.c_str()) != 0) {
                // Not renameable (another file system, or a folder of that name
                // already there): copy it over and remove the source.
                error = errno_text();
                if (!copy_dir(path, destination, &error)) {
                    error.clear();
                    if (const int removed = remove_leaving_mounts(path))
                        error = std::strerror(removed);
                }
            }
            if (!error.empty()) {
                debug("move_payload_dir() - Move subdir from " + shown + " to " + extraction_dir +
                      " failed. Error code is:" + error);
                if (why != nullptr && !failed) *why = shown + ": " + error;
                failed = true;
                break;
            }
        } else if (::rename(path.c_str(), destination.c_str()) != 0) {
            const std::string error = errno_text();
            debug("move_payload_dir() - Move file from " + shown + " to " +
                  escape_outside_text(destination) + " failed. Error code is:" + error);
            if (why != nullptr && !failed) *why = shown + ": " + error;
            failed = true;
        }
    }
    if (const int removed = remove_leaving_mounts(payload)) {
        debug("move_payload_dir() - Remove dir " + payload +
              " Failed. Error code is:" + std::strerror(removed));
    }
    debug("move_payload_dir() - End");
    if (failed) {
        debug("Moving the contents of the payload directory failed.");
        return rc::Failure;
    }
    return rc::Success;
}

}  // namespace quon
