#include "pathwalk/same_mount.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pathwalk/small_file.h"
#include "pathwalk/unique_fd.h"

namespace quon::pathwalk {
namespace {

// A kernel without the call, or a filter that refuses calls it does not know
// (as older container runtimes do, with EPERM): the next way is taken.
bool not_answered(int error) { return error == ENOSYS || error == EPERM; }

// The mount id of the open `fd` as /proc tells it ("mnt_id:" in its fdinfo,
// Linux 3.15 on); none when /proc is not there.
std::optional<std::uint64_t> mount_from_fdinfo(int fd) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    const auto text =
        read_and_close_small(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC), 4096);
    if (!text) return std::nullopt;
    const auto at = text->find("\nmnt_id:");
    if (at == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const unsigned long long id = std::strtoull(text->c_str() + at + 8, &end, 10);
    if (end == text->c_str() + at + 8) return std::nullopt;
    return id;
}

// The mount id of `path` below `folder` without statx's: name_to_handle_at's,
// else fdinfo's of the entry opened O_PATH.
std::optional<std::uint64_t> mount_without_statx(int folder, const std::string& path) {
    struct {
        file_handle handle;
        unsigned char room[MAX_HANDLE_SZ];
    } buffer{};
    buffer.handle.handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    const int flags = path.empty() ? AT_EMPTY_PATH : 0;
    // A file system that gives no handle still names the mount (EOVERFLOW).
    if (::name_to_handle_at(folder, path.c_str(), &buffer.handle, &mount, flags) == 0 ||
        errno == EOVERFLOW)
        return static_cast<std::uint64_t>(mount);
    if (path.empty()) return mount_from_fdinfo(folder);
    const UniqueFd entry(::openat(folder, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return entry.valid() ? mount_from_fdinfo(entry.get()) : std::nullopt;
}

}  // namespace

bool FileSystemPlace::same_as(const FileSystemPlace& other) const {
    return device == other.device && (!mount || !other.mount || *mount == *other.mount);
}

int place_of(int folder, const std::string& path, FileSystemPlace& place) {
    const int flags = AT_SYMLINK_NOFOLLOW | (path.empty() ? AT_EMPTY_PATH : 0);
    struct statx sx {};
    if (::statx(folder, path.c_str(), flags, STATX_MNT_ID, &sx) == 0) {
        place.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        place.mount.reset();
        if ((sx.stx_mask & STATX_MNT_ID) != 0) {
            place.mount = sx.stx_mnt_id;
            return 0;
        }
    } else if (!not_answered(errno)) {
        return errno;
    } else {
        struct stat st {};
        if (::fstatat(folder, path.c_str(), &st, flags) != 0) return errno;
        place.device = st.st_dev;
    }
    place.mount = mount_without_statx(folder, path);
    return 0;
}

int open_here(int folder, const std::string& name, int flags) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    UniqueFd opened;
    // The kernel refuses, before it opens anything there, a name that is a
    // mount point (EXDEV) or a link (ELOOP).
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    do {
        fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        opened.reset(static_cast<int>(fd));
    } else if (!not_answered(errno)) {
        // EPERM is no answer for opening a file of root's as root, but what a
        // filter may give: the open below gives the file's own answer.
        return -1;
    } else {
        do {
            opened.reset(::openat(folder, name.c_str(), flags));
        } while (!opened.valid() && errno == EINTR);
        if (!opened.valid()) return -1;
    }
    // Without openat2 this is the test; with it, the device still.
    FileSystemPlace here;
    FileSystemPlace there;
    int error = place_of(folder, "", here);
    if (error == 0) error = place_of(opened.get(), "", there);
    if (error != 0) {
        errno = error;
        return -1;
    }
    if (!here.same_as(there)) {
        errno = EXDEV;
        return -1;
    }
    return opened.release();
}

}  // namespace quon::pathwalk
