#include "extractor/inside_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "core/utility.h"
#include "extractor/temp_folder.h"
#include "pathwalk/unique_fd.h"

namespace quon {

std::string without_trailing_slashes(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed;
}

int open_folder_itself(const std::string& path) {
    // A trailing slash would have the kernel follow a link in the last place.
    return ::open(without_trailing_slashes(path).c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int list_entry_names(int folder, std::vector<std::string>& names) {
    // A listing of its own: the caller's descriptor keeps its position.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return errno;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        const int error = errno;
        ::close(listed);
        return error;
    }
    int result = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            result = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return result;
}

bool is_link_at(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

void log_link_left_alone(const std::string& step, const std::string& path) {
    debug(step + " - The path " + escape_outside_text(path) +
          " is a symbolic link that the package did not make; it is left as it is");
}

bool entry_is(int folder, const std::string& name, const FileId& id) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           FileId{st.st_dev, st.st_ino} == id;
}

int make_private_folder(int folder, std::string& name, FileId& id) {
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        name = ".quon-extract-" + new_uuid_v4();
        if (::mkdirat(folder, name.c_str(), 0700) == 0) break;
        if (errno != EEXIST || attempt + 1 == kAttempts) return -1;
    }
    debug("make_private_folder() - Made the folder " + escape_outside_text(name));
    pathwalk::UniqueFd made(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid()) return -1;
    struct stat st {};
    if (::fstat(made.get(), &st) != 0) return -1;
    std::vector<std::string> held;
    const int listed = list_entry_names(made.get(), held);
    if (listed != 0) {
        errno = listed;
        return -1;
    }
    // Anything else was put in its place; it is someone else's to remove.
    if (st.st_uid != ::geteuid() || (st.st_mode & 07077) != 0 || !held.empty()) {
        errno = EPERM;
        return -1;
    }
    id = {st.st_dev, st.st_ino};
    // Made with 0700 before the umask; the run needs to write it whatever that is.
    if (::fchmod(made.get(), 0700) != 0) {
        const int error = errno;
        if (entry_is(folder, name, id)) ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        errno = error;
        return -1;
    }
    return made.release();
}

namespace {

int remove_below(int folder, const std::string& name, int nesting) {
    constexpr int kMaxNesting = 64;
    if (::unlinkat(folder, name.c_str(), 0) == 0) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    if (nesting >= kMaxNesting) return ELOOP;
    const pathwalk::UniqueFd inner(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.valid()) return errno;
    std::vector<std::string> names;
    if (const int error = list_entry_names(inner.get(), names)) return error;
    for (const auto& entry : names)
        if (const int error = remove_below(inner.get(), entry, nesting + 1)) return error;
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

int remove_entry_at(int folder, const std::string& name) { return remove_below(folder, name, 0); }

}  // namespace quon
