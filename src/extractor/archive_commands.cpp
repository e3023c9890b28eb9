#include "extractor/archive_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "core/package_file.h"
#include "core/utility.h"
#include "extractor/dir_helpers.h"
#include "extractor/folder_layout.h"
#include "extractor/inside_folder.h"
#include "extractor/package_extractor.h"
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

ResultCode get_is_extract_path_set(const std::string& extract_path) {
    ResultCode result = rc::Success;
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
    struct stat st {};
    if (::stat(extract_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        struct stat link {};
        const bool is_link = ::lstat(extract_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        if (!is_dir_empty(extract_path) || is_link) {
            debug("Folder exists , retry with new folder name");
            print_line("Folder exists , retry with new folder name");
            return finish(rc::InvalidArguments);
        }
        debug("Empty folder present");
    }
    // Every failure says on the console which path failed and why: the user
    // named the folder and has nothing else to go by.
    DirFailure failure;
    // Opened once, right after it is made or found: another user who owns it
    // or the folder it is in may rename it, or anything in it, at any moment,
    // so the extraction, the copy of l64/ and the execute bits all work inside
    // the folder as it was opened here, never by the path again.
    UniqueFd folder;
    if (create_dir_secure(extract_path, DirMode::ExtractCommand, &failure)) {
        folder.reset(open_folder_itself(extract_path));
        if (!folder.valid()) failure = {extract_path + ": " + std::strerror(errno)};
    }
    if (!folder.valid()) {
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
    std::string why;
    const ExtractResult extracted = extract_package(folder.get(), extract_path, &why);
    if (extracted == ExtractResult::Success) {
        debug("QAF extraction Successfull");
        correct_dir_structure(folder.get(), extract_path, "l64");
        add_execute_permission(folder.get(), extract_path);
        print_line("Successfully extracted to " + extract_path);
    } else {
        debug(extract_result_text(extracted));
        debug("QAF extraction Failed");
        QLOG(LogKind::SupportLogMarked, "Extraction Failed");
        print_line(why);
        result = rc::Failure;
    }
    return finish(result);
}

}  // namespace quon
