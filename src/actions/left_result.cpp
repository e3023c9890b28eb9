// The result files an installer leaves: read from the extraction folder as
// the package's own, or, named anywhere else, only when no other user could
// have put them there or changed them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "actions/action_steps.h"
#include "core/utility.h"
#include "documents/text_files.h"
#include "extractor/inside_folder.h"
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
    const std::size_t limit = textfile::kMaxDocumentBytes + 1;
    char buffer[65536];
    while (left.text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - left.text.size()));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            left.failure = std::strerror(errno);
            left.text.clear();
            return;
        }
        left.text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The file at `path` when no other user could have put it there or changed
// it: reached through folders root alone could have made or replaced, not a
// link, a regular file of root's (or of the user the run is) that no other
// user may write.
LeftResult read_checked(const std::string& path) {
    LeftResult left;
    std::string why;
    pathwalk::UniqueFd fd(open_regular_no_follow(path, O_RDONLY, 0, &why));
    if (fd.get() < 0) {
        if (errno == ENOENT) return left;
        left.found = true;
        left.failure = why;
        return left;
    }
    left.found = true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        left.failure = std::strerror(errno);
        return left;
    }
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
    const pathwalk::UniqueFd opened(open_folder_itself(folder));
    struct stat st {};
    // Only a folder no other user may enter holds nothing another user could
    // have put there or changed: the update's extraction folder.
    if (!opened.valid() || ::fstat(opened.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return read_checked(path);
    const pathwalk::UniqueFd fd(textfile::open_beneath(
        opened.get(), inside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    LeftResult left;
    if (!fd.valid()) {
        if (errno == ENOENT) return left;
        // A link (ELOOP), a name that leaves the folder (EXDEV), a kernel
        // without openat2 or any other refusal: judged as a file named
        // outside it, which gives the reason in its own words.
        return read_checked(path);
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return read_checked(path);
    // The package's own, whatever its mode bits and owner: the installer ran
    // as root, under whatever umask the run had.
    left.found = true;
    read_bounded(fd.get(), left);
    return left;
}

}  // namespace quon::detail
