#include "extractor/folder_layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include "core/logger.h"
#include "core/utility.h"
#include "extractor/dir_helpers.h"

namespace fs = std::filesystem;

namespace quon {
namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

std::error_code add_bits(const std::string& path, std::set<std::pair<dev_t, ino_t>>& visited) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};  // missing: nothing to change
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};
    if (::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0) return errno_code();
    if (S_ISREG(st.st_mode)) return {};
    // A link back up the tree is walked once.
    if (!visited.insert({st.st_dev, st.st_ino}).second) return {};
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return ec;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return ec;
        if (auto err = add_bits(it->path().string(), visited)) return err;
    }
    return ec;
}

}  // namespace

void correct_dir_structure(const std::string& folder, const std::string& name) {
    debug("correct_dir_structure() - Begin");
    const std::string subdir = folder + "/" + name;
    auto listing = read_directory(subdir);
    debug("correct_dir_structure() - Inside the subdir: " + subdir);
    if (listing.error) {
        debug("correct_dir_structure() - Failed to read the subdir content");
        debug("correct_dir_structure() - End");
        return;
    }
    debug("correct_dir_structure() - Extraction Path is: " + folder);
    const std::string destination = folder + "/";
    std::error_code ec;
    for (auto it = std::move(listing.entries); it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        const std::string path = path_to_text(entry.path());
        std::error_code type_error;
        entry.symlink_status(type_error);
        if (type_error) {
            debug("correct_dir_structure() - The path " + escape_outside_text(path) +
                  " is not a file type.");
            continue;
        }
        std::error_code copy_error;
        const fs::path target = fs::path(folder) / entry.path().filename();
        if (fs::is_directory(entry.status(copy_error)) && !copy_error) {
            fs::copy(entry.path(), target,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                     copy_error);
        } else if (!copy_error) {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, copy_error);
        }
        if (copy_error) {
            debug("correct_dir_structure() - copying of file from " + escape_outside_text(path) +
                  " to " + destination + " failed. Error code is:" + copy_error.message());
        } else {
            debug("correct_dir_structure() - Copying of file from " + escape_outside_text(path) +
                  " to " + destination + " success");
        }
    }
    debug("correct_dir_structure() - End");
}

std::error_code add_execute_bits(const std::string& path) {
    std::set<std::pair<dev_t, ino_t>> visited;
    return add_bits(path, visited);
}

bool add_execute_permission(const std::string& folder) {
    debug("add_execute_permission() - Begin");
    bool failed = false;
    if (auto err = add_execute_bits(folder)) {
        debug("add_execute_permission() - Failed to set permissions: " + err.message());
        failed = true;
    } else {
        debug(
            "add_execute_permission() - Successfully changed the permission of the extraction "
            "folder");
    }
    debug("add_execute_permission() - End");
    return failed;
}

}  // namespace quon
