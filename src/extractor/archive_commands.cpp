#include "extractor/archive_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "core/package_file.h"
#include "core/run_stop.h"
#include "core/utility.h"
#include "extractor/dir_helpers.h"
#include "extractor/folder_layout.h"
#include "extractor/inside_folder.h"
#include "extractor/package_extractor.h"
#include "extractor/temp_folder.h"
#include "extractor/version_report.h"
#include "extractor/zip_reader.h"
#include "pathwalk/unique_fd.h"

namespace quon {

using quon::pathwalk::UniqueFd;

ResultCode handle_list_cmd(bool quiet) {
    std::vector<std::string> names;
    int outcome = 0;
    {
        PackageFileLock package;
        debug("Path of this executable is: " + package.path());
        if (package.descriptor() < 0) {
            debug("Failed to get current exe path");
            outcome = static_cast<int>(ExtractResult::EexcPathFailed);
        } else if (auto archive = zip::Archive::open(package.descriptor()); !archive) {
            debug("Failed to open " + package.path() + " : err " +
                  escape_outside_text(archive.error().text()));
            outcome = static_cast<int>(ExtractResult::FailToOpenArchive);
        } else {
            for (const auto& entry : archive->entries()) names.push_back(entry.name);
        }
    }
    ResultCode result = rc::Success;
    if (outcome != 0) {
        debug("Failed to list files : " + std::to_string(outcome));
        result = rc::Failure;
    } else {
        for (const auto& name : names) {
            if (quiet) {
                debug(escape_outside_text(name));  // names come from the archive
            } else {
                print_line(name);
            }
        }
    }
    QLOG(LogKind::AllLogs, get_framework_version_text());
    debug("handle_cmd_args() - handle_list_cmd return code: " + std::to_string(result));
    return result;
}

namespace {

// An entry the run moved into the named folder, and which file it was.
struct MovedEntry {
    std::string name;
    FileId id;
};

// The named folder `shown_as`, the run's own folder made inside it, and what
// the run moved from the one to the other.
struct ExtractionFolders {
    int named = -1;
    int work = -1;
    std::string shown_as;
    std::string work_name;
    FileId work_id;
    std::vector<MovedEntry> moved;
    // Entries in the run's folder that are not the run's own: someone else's,
    // which could not be put back. They are never removed.
    std::vector<std::string> not_own;
    // What the console says besides the failure: what is not the run's own
    // and where it is.
    std::vector<std::string> notes;
};

constexpr int kFreshNameAttempts = 5;

std::string where_in(const ExtractionFolders& f, const std::string& name) {
    return escape_outside_text(f.shown_as + "/" + name);
}

// Moves every entry of the run's folder into the named folder, replacing
// nothing there. Empty, or what stopped it in words.
std::string move_entries_out(ExtractionFolders& f) {
    debug("get_is_extract_path_set() - Moving the package into " + escape_outside_text(f.shown_as));
    std::vector<std::string> names;
    if (const int error = list_entry_names(f.work, names))
        return where_in(f, f.work_name) + ": " + std::strerror(error);
    for (const auto& name : names) {
        if (run_ending()) return kExtractionStopped;
        struct stat st {};
        if (::fstatat(f.work, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return where_in(f, f.work_name + "/" + name) + ": " + std::strerror(errno);
        if (::renameat2(f.work, name.c_str(), f.named, name.c_str(), RENAME_NOREPLACE) != 0) {
            const int error = errno;
            if (error == EEXIST) return where_in(f, name) + " exists already and is left as it is";
            return "cannot move " + escape_outside_text(name) + " to " + where_in(f, name) + ": " +
                   std::strerror(error);
        }
        f.moved.push_back({name, {st.st_dev, st.st_ino}});
        debug("get_is_extract_path_set() - Moved " + where_in(f, name));
    }
    return {};
}

// Puts the entry `name` of the run's folder, which is not the run's own,
// back into the named folder under a name no one holds there: its own, or a
// fresh one when someone has taken that meanwhile. It is never replaced,
// removed or changed; the console says where it is.
void give_back(ExtractionFolders& f, const std::string& name) {
    debug("get_is_extract_path_set() - " + where_in(f, name) +
          " is not what the run moved there; it goes back");
    std::string back = name;
    int error = 0;
    for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
        if (::renameat2(f.work, name.c_str(), f.named, back.c_str(), RENAME_NOREPLACE) == 0) {
            error = 0;
            break;
        }
        error = errno;
        if (error != EEXIST) break;
        back = name + ".quon-returned-" + new_uuid_v4();
    }
    std::string note = where_in(f, name) + " is not the run's own and is left as it is";
    if (error != 0) {
        f.not_own.push_back(name);
        note += ", in " + where_in(f, f.work_name + "/" + name) +
                ", since it cannot be put back: " + std::strerror(error);
    } else if (back != name) {
        note += ", as " + where_in(f, back) + ", since its name was taken again";
    }
    QLOG(LogKind::PackageAndSupportLogMarked, note);
    f.notes.push_back(note);
}

// Takes what the run moved out back into its own folder, which no one else
// can change, and only there tells the run's own from what is not: each
// entry is moved back first and identified after the move, so that nothing
// swapped in at its name between a look and the move is taken for the
// run's. Whatever is not the run's own goes back.
void take_back(ExtractionFolders& f) {
    debug("get_is_extract_path_set() - Taking back what the run moved into " +
          escape_outside_text(f.shown_as));
    for (const auto& entry : f.moved) {
        const char* name = entry.name.c_str();
        // The name in the run's folder is free: the entry left it.
        if (::renameat2(f.named, name, f.work, name, RENAME_NOREPLACE) != 0) {
            debug("get_is_extract_path_set() - " + where_in(f, entry.name) +
                  " cannot be taken back (" + std::strerror(errno) + "); it is left as it is");
            continue;
        }
        if (!entry_is(f.work, entry.name, entry.id)) give_back(f, entry.name);
    }
    f.moved.clear();
}

// Removes the run's own folder and what is left in it. Empty, or what could
// not be removed in words.
std::string remove_work_folder(const ExtractionFolders& f) {
    std::vector<std::string> names;
    int error = list_entry_names(f.work, names);
    for (const auto& name : names) {
        if (std::find(f.not_own.begin(), f.not_own.end(), name) != f.not_own.end()) continue;
        if (error == 0) error = remove_entry_at(f.work, name);
    }
    if (error == 0 && !f.not_own.empty())
        return where_in(f, f.work_name) + ": it holds what is not the run's own";
    if (error == 0) {
        debug("get_is_extract_path_set() - Removing the folder the run worked in: " +
              where_in(f, f.work_name));
        // Only the folder the run made: someone who may write the named
        // folder may have moved it away, empty, and put another at its name.
        // The kernel removes a folder by its name only; what the name holds
        // may change after this look, so the removal is one that takes
        // nothing but an empty folder.
        if (!entry_is(f.named, f.work_name, f.work_id)) {
            debug("get_is_extract_path_set() - " + where_in(f, f.work_name) +
                  " is no longer the folder the run made; it is left as it is");
            return {};
        }
        if (::unlinkat(f.named, f.work_name.c_str(), AT_REMOVEDIR) != 0) error = errno;
    }
    if (error == 0) return {};
    return where_in(f, f.work_name) + ": " + std::strerror(error);
}

// Says on the console and in the logs which step of the extraction failed and why.
ResultCode extraction_step_failed(const std::string& path, const std::string& cause) {
    const std::string line =
        "Extraction of the package into " + escape_outside_text(path) + " failed: " + cause;
    QLOG(LogKind::PackageAndSupportLogMarked, line);
    debug("QAF extraction Failed");
    QLOG(LogKind::SupportLogMarked, "Extraction Failed");
    print_line(line);
    return rc::Failure;
}

// Unpacks the package into the run's own folder, makes it runnable there and
// then moves it into the named folder. The folder only root can enter holds
// everything until it is complete: no one else can swap, link or add
// anything the copy and the execute bits would then work on. A run told to
// end stops at the next block or entry of any step, and takes back what it
// moved.
ResultCode extract_through_own_folder(ExtractionFolders& f) {
    std::string why;
    const ExtractResult extracted = extract_package(f.work, f.shown_as, &why);
    if (extracted != ExtractResult::Success) {
        debug(extract_result_text(extracted));
        debug("QAF extraction Failed");
        QLOG(LogKind::SupportLogMarked, "Extraction Failed");
        print_line(why);
        return rc::Failure;
    }
    debug("QAF extraction Successfull");
    std::string cause;
    if (const std::string copy = correct_dir_structure(f.work, f.shown_as, "l64"); !copy.empty()) {
        cause = "the copy of l64/ into it failed: " + copy;
    } else if (std::string bits; add_execute_permission(f.work, f.shown_as, &bits)) {
        cause = "setting the execute bits failed: " + bits;
    } else {
        cause = move_entries_out(f);
        // The moves complete the work: a signal that came before they did
        // has them taken back, one that comes later no longer ends the run.
        if (cause.empty() && !settle_run_outcome()) cause = kExtractionStopped;
    }
    if (cause.empty()) return rc::Success;
    if (run_ending()) cause = kExtractionStopped;
    take_back(f);
    const ResultCode result = extraction_step_failed(f.shown_as, cause);
    for (const auto& note : f.notes) print_line(note);
    return result;
}

}  // namespace

ResultCode get_is_extract_path_set(const std::string& extract_path) {
    auto finish = [&](ResultCode code) {
        debug("handle_cmd_args() - get_is_extract_path_set return code: " + std::to_string(code));
        return code;
    };
    if (extract_path.empty()) {
        const std::string line =
            get_exe_file_name() + " Error: Please provide a directory name for extraction.";
        print_line(line);
        QLOG(LogKind::DebugLog, line);
        QLOG(LogKind::SupportLogMarked, line);
        return finish(rc::InvalidArguments);
    }
    const auto refuse_existing = [&] {
        debug("Folder exists , retry with new folder name");
        print_line("Folder exists , retry with new folder name");
        return finish(rc::InvalidArguments);
    };
    // Looked up once, and made when missing: another user who owns the folder,
    // or one on the way to it, may rename or replace it at any moment, so the
    // emptiness check and all the work go by the descriptor opened here, never
    // by the path again.
    DirFailure failure;
    NamedFolder found = NamedFolder::Existing;
    const UniqueFd folder(open_extract_folder(extract_path, found, &failure));
    if (!folder.valid()) {
        if (found == NamedFolder::LinkToFolder) return refuse_existing();
        // Every failure says on the console which path failed and why: the
        // user named the folder and has nothing else to go by.
        debug("RecursiveCreateDirectory Directory Failed");
        QLOG(LogKind::SupportLogMarked, "Unable to create/access the extraction path directory");
        debug("Unable to create/access the extraction path directory");
        debug("RecursiveCreateDirectory Directory Failed");
        const std::string line = "Unable to create/access the extraction path directory: " +
                                 escape_outside_text(failure.reason);
        QLOG(LogKind::SupportLogMarked, line);
        if (!failure.printed) print_line(line);
        return finish(rc::Failure);
    }
    std::vector<std::string> held;
    if (list_entry_names(folder.get(), held) != 0 || !held.empty()) return refuse_existing();
    if (found == NamedFolder::Existing) debug("Empty folder present");

    ExtractionFolders f;
    f.named = folder.get();
    f.shown_as = extract_path;
    const UniqueFd work(make_private_folder(folder.get(), f.work_name, f.work_id));
    if (!work.valid())
        return finish(extraction_step_failed(
            extract_path,
            "a folder of its own cannot be made in it: " + std::string(std::strerror(errno))));
    f.work = work.get();
    ResultCode result = extract_through_own_folder(f);
    if (const std::string left = remove_work_folder(f); !left.empty()) {
        const std::string line = "The folder the extraction worked in cannot be removed: " + left;
        QLOG(LogKind::PackageAndSupportLogMarked, line);
        print_line(line);
        result = rc::Failure;
    }
    if (result == rc::Success) print_line("Successfully extracted to " + extract_path);
    return finish(result);
}

}  // namespace quon
