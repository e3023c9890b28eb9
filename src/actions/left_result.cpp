// The result files an installer leaves: read from the extraction folder as
// the package's own, or, named anywhere else, only when no other user could
// have put them there or changed them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "actions/action_steps.h"
#include "core/utility.h"
#include "documents/text_files.h"
#include "extractor/inside_folder.h"
#include "pathwalk/extraction_folder.h"
#include "pathwalk/read_below.h"
#include "pathwalk/unique_fd.h"

namespace quon::detail {
namespace {

// Why a file named outside the extraction folder is one another user could
// have written; empty when none could.
std::string writable_by_another_user(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "it is owned by user " + std::to_string(st.st_uid) + ", not by root";
    if ((st.st_mode & S_IWOTH) != 0) return "every user may write it";
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != ::getegid())
        return "group " + std::to_string(st.st_gid) + " may write it";
    return {};
}

// Reads the opened file to its end, at most one byte past the documents'
// bound (which tells a document too large from one that fits).
void read_bounded(int fd, LeftResult& left) {
    if (const int error = pathwalk::read_at_most(fd, textfile::kMaxDocumentBytes + 1, left.text)) {
        left.failure = std::strerror(error);
        left.text.clear();
    }
}

// The file at `path` when no other user could have put it there or changed
// it: reached through folders root alone could have made or replaced, not a
// link, a regular file of root's (or of the user the run is) that no other
// user may write; looked at before it is opened.
LeftResult read_checked(const std::string& path) {
    LeftResult left;
    std::string why;
    std::string leaf;
    const pathwalk::UniqueFd parent(open_folder_of(path, leaf, &why));
    struct stat st {};
    pathwalk::NotOpened not_opened;
    const pathwalk::UniqueFd fd(
        parent.valid() ? pathwalk::open_file_below(parent.get(), leaf, st, not_opened) : -1);
    if (!fd.valid()) {
        if (errno == ENOENT && (parent.valid() || why.empty())) return left;
        left.found = true;
        left.failure = parent.valid() ? not_opened.text() : why;
        return left;
    }
    left.found = true;
    if (left.failure = writable_by_another_user(st); !left.failure.empty()) return left;
    read_bounded(fd.get(), left);
    return left;
}

// `name` relative to `folder` (its path without trailing slashes) when it is
// relative or names something below the folder by the folder's own path;
// empty for any other absolute name.
std::string relative_to(const std::string& folder, const std::string& name) {
    if (name.empty() || name.front() != '/') return name;
    const std::string prefix = folder == "/" ? folder : folder + "/";
    if (!name.starts_with(prefix)) return {};
    std::string rest = name.substr(prefix.size());
    rest.erase(0, rest.find_first_not_of('/'));
    return rest;
}

}  // namespace

LeftResult read_left_result(const std::string& extraction_dir, const std::string& name) {
    const std::string folder = without_trailing_slashes(extraction_dir);
    const std::string path = name.starts_with('/') ? name : folder + "/" + name;
    const std::string inside = relative_to(folder, name);
    if (inside.empty()) return read_checked(path);
    // The run's folder through the descriptor it holds; another (a test's)
    // opened here.
    pathwalk::UniqueFd opened;
    int at = pathwalk::extraction_folder();
    if (at < 0 || pathwalk::extraction_folder_path() != folder) {
        opened.reset(open_folder_itself(folder));
        at = opened.get();
    }
    struct stat st {};
    // Only a folder no other user may enter holds nothing another user could
    // have put there or changed: the update's extraction folder.
    if (at < 0 || ::fstat(at, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return read_checked(path);
    LeftResult left;
    pathwalk::NotOpened why;
    const pathwalk::UniqueFd fd(pathwalk::open_file_below(at, inside, st, why));
    if (!fd.valid()) {
        if (why.error == ENOENT) return left;
        // A link or a mount on the way, or a name that climbs out of the
        // folder: judged as a file named outside it, which gives the reason
        // in its own words.
        if (why.link_on_the_way || why.mount_on_the_way || why.climbs_out)
            return read_checked(path);
        // The package's folder holds something else under the name.
        left.found = true;
        left.failure = why.text();
        return left;
    }
    // The package's own, whatever its mode bits and owner: the installer ran
    // as root, under whatever umask the run had.
    left.found = true;
    read_bounded(fd.get(), left);
    return left;
}

}  // namespace quon::detail
