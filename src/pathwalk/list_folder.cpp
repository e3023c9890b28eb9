/*
 * Lists a held folder's entry names through a second descriptor opened on it with openat("."), so
 * reading never moves the caller's own descriptor.
 */
#include "pathwalk/list_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quon::pathwalk {

int list_entries(int folder, std::vector<std::string>& names) {
    // A listing of its own: the caller's descriptor keeps its position.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return errno;
    DIR* dir = ::fdopendir(listed);
    // If fdopendir fails, the new descriptor is still ours and is closed here; once it succeeds,
    // closedir closes it.
    if (dir == nullptr) {
        const int error = errno;
        ::close(listed);
        return error;
    }
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared first; result
        // stays 0 at a clean end.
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

}  // namespace quon::pathwalk
