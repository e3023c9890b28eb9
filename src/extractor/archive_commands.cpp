#include "extractor/archive_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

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
        // Names come from the archive: escaped as the logs have them, they
        // reach no terminal as control sequences and take one line each.
        for (const auto& name : names) {
            if (quiet) {
                debug(escape_outside_text(name));
            } else {
                print_line(escape_outside_text(name));
            }
        }
    }
    QLOG(LogKind::AllLogs, get_framework_version_text());
    debug("handle_cmd_args() - handle_list_cmd return code: " + std::to_string(result));
    return result;
}

namespace {

// The named folder `shown_as`, the run's own folder made inside it, and the
// entries the run has placed in the named folder.
struct ExtractionFolders {
    int named = -1;
    int work = -1;
    std::string shown_as;
    std::string work_name;
    FileId work_id;
    // Once placed, an entry is out of the run's hands: whoever may write the
    // named folder may rename, remove or swap it, and no identity of it
    // survives that (inode numbers are reused). The run never acts on it
    // again, whatever happens later; it only names it.
    std::vector<std::string> placed;
};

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
    bool settled = names.empty() && settle_run_outcome();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (run_ending()) return kExtractionStopped;
        if (::renameat2(f.work, name.c_str(), f.named, name.c_str(), RENAME_NOREPLACE) != 0) {
            const int error = errno;
            if (error == EEXIST) return where_in(f, name) + " exists already and is left as it is";
            return "cannot move " + escape_outside_text(name) + " to " + where_in(f, name) + ": " +
                   std::strerror(error);
        }
        f.placed.push_back(name);
        // The last move that succeeds completes the work and settles the
        // outcome at once: a signal that comes before it fails the run, one
        // that comes after it, by the line that says it, no longer does.
        if (i + 1 == names.size()) settled = settle_run_outcome();
        debug("get_is_extract_path_set() - Moved " + where_in(f, name));
    }
    return settled ? std::string() : std::string(kExtractionStopped);
}

// Removes what the run did not place, inside its own folder, where no one
// else can act, and then that folder, emptied. Empty, or what is left in
// words.
std::string remove_work_folder(const ExtractionFolders& f) {
    debug("get_is_extract_path_set() - Removing what the run did not place: " +
          where_in(f, f.work_name));
    std::vector<std::string> names;
    int error = list_entry_names(f.work, names);
    // An entry that cannot be removed keeps no other one there.
    for (const auto& name : names) {
        const int removed = remove_entry_at(f.work, name);
        if (error == 0) error = removed;
    }
    if (error != 0) return where_in(f, f.work_name) + ": " + std::strerror(error);
    debug("get_is_extract_path_set() - Removing the folder the run worked in: " +
          where_in(f, f.work_name));
    // The kernel removes a folder only by its name, here in the named folder,
    // where others may have moved the run's folder away or put another at its
    // name. Held open, the run's folder keeps its inode number, so this look
    // tells it apart; and whatever stands at the name by the removal, a
    // removal of a folder takes nothing but an empty one, which whoever may
    // write the named folder may remove as well.
    if (!entry_is(f.named, f.work_name, f.work_id))
        return where_in(f, f.work_name) + ": it is no longer at that name";
    if (::unlinkat(f.named, f.work_name.c_str(), AT_REMOVEDIR) != 0)
        return where_in(f, f.work_name) + ": " + std::strerror(errno);
    return {};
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
// end stops at the next block or entry of any step. When a step fails, or the
// run is told to end, before the last move, what was placed stays and the
// console names it; the rest goes with the run's own folder.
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
    // Until the moves, the entries are in the run's own folder: the copy and
    // the execute bits name them where they are.
    const std::string work_path = f.shown_as + "/" + f.work_name;
    if (const std::string copy = correct_dir_structure(f.work, work_path, "l64"); !copy.empty()) {
        cause = "the copy of l64/ into it failed: " + copy;
    } else if (std::string bits; add_execute_permission(f.work, work_path, &bits)) {
        cause = "setting the execute bits failed: " + bits;
    } else {
        cause = move_entries_out(f);
    }
    if (cause.empty()) return rc::Success;
    if (run_ending()) cause = kExtractionStopped;
    const ResultCode result = extraction_step_failed(f.shown_as, cause);
    if (!f.placed.empty()) {
        std::string names;
        for (const auto& name : f.placed) {
            if (!names.empty()) names += ", ";
            names += escape_outside_text(name);
        }
        const std::string line =
            "Entries placed in " + escape_outside_text(f.shown_as) + ", which stay there: " + names;
        QLOG(LogKind::PackageAndSupportLogMarked, line);
        print_line(line);
    }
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
    if (!is_dir_empty(folder.get())) return refuse_existing();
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
    const ResultCode result = extract_through_own_folder(f);
    // Said, but no failure of the run: every entry is in place by then, or
    // the run has failed already.
    if (const std::string left = remove_work_folder(f); !left.empty()) {
        const std::string line = "The folder the extraction worked in cannot be removed: " + left;
        QLOG(LogKind::PackageAndSupportLogMarked, line);
        print_line(line);
    }
    if (result == rc::Success) print_line("Successfully extracted to " + extract_path);
    return finish(result);
}

}  // namespace quon
