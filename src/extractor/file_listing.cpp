/*
 * Collects every entry below an opened folder that is not itself a folder, descending into each
 * subfolder; a failure on one entry is noted and the walk goes on, and the first such error is
 * returned.
 */
#include "extractor/file_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "extractor/inside_folder.h"
#include "pathwalk/unique_fd.h"

namespace quon {

int list_files_below(int folder, const std::string& prefix, std::vector<std::string>& files) {
    FolderDescent walk;
    // The walk's paths start with a slash below the empty top.
    int first_error = walk.start(folder, "");
    if (first_error != 0) return first_error;
    const auto note = [&](int error) {
        if (first_error == 0) first_error = error;
    };
    for (std::string name;;) {
        // A folder with no more entries is left for the one above it; at depth 0 the whole walk is
        // done.
        if (!walk.next(name)) {
            if (walk.depth() == 0) return first_error;
            std::string left;
            if (const int error = walk.leave(left)) {
                note(error);
                return first_error;
            }
            continue;
        }
        struct stat st {};
        if (::fstatat(walk.folder(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry removed since it was listed is skipped without an error.
            if (errno != ENOENT) note(errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // With prefix "x/", a walk path "/a/b" loses its slash and becomes "x/a/b".
            files.push_back(prefix + walk.path_of(name).substr(1));
            continue;
        }
        pathwalk::UniqueFd inner(open_folder_here(walk.folder(), name));
        if (!inner.valid()) {
            note(errno);
            continue;
        }
        if (const int error = walk.enter(inner.release(), name)) note(error);
    }
}

}  // namespace quon
