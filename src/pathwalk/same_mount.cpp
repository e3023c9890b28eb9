#include "pathwalk/same_mount.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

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

// Flags of name_to_handle_at: a handle only to name the file, never to open
// it again (Linux 6.5 on), which a file system that cannot be exported, as
// an overlay without its "nfs_export", still gives.
#ifndef AT_HANDLE_FID
#define AT_HANDLE_FID 0x200
#endif

// The mount id of the opened `fd` without statx's: name_to_handle_at's, else
// fdinfo's.
std::optional<std::uint64_t> mount_without_statx(int fd) {
    struct {
        file_handle handle;
        unsigned char room[MAX_HANDLE_SZ];
    } buffer{};
    for (const int flags : {AT_EMPTY_PATH, AT_EMPTY_PATH | AT_HANDLE_FID}) {
        buffer.handle.handle_bytes = MAX_HANDLE_SZ;
        int mount = 0;
        // A file system that gives no handle that large still names the
        // mount (EOVERFLOW).
        if (::name_to_handle_at(fd, "", &buffer.handle, &mount, flags) == 0 || errno == EOVERFLOW)
            return static_cast<std::uint64_t>(mount);
        if (errno != EOPNOTSUPP) break;
    }
    return mount_from_fdinfo(fd);
}

// Where an opened file is: the mount it is on, when the kernel tells it, and
// its device.
struct Place {
    std::optional<std::uint64_t> mount;
    dev_t device = 0;

    // The mount decides; the devices only where a mount id is not known.
    bool same_as(const Place& other) const {
        if (mount && other.mount) return *mount == *other.mount;
        return device == other.device;
    }
};

// The place of the opened `fd` (an O_PATH one too). 0, or the system's error
// number.
int place_of(int fd, Place& place) {
    constexpr int kFlags = AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW;
    struct statx sx {};
    if (::statx(fd, "", kFlags, STATX_MNT_ID, &sx) == 0) {
        place.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        if ((sx.stx_mask & STATX_MNT_ID) != 0) {
            place.mount = sx.stx_mnt_id;
            return 0;
        }
    } else if (!not_answered(errno)) {
        return errno;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return errno;
        place.device = st.st_dev;
    }
    place.mount = mount_without_statx(fd);
    return 0;
}

}  // namespace

int open_here(int folder, const std::string& name, int flags) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    UniqueFd opened;
    // The kernel refuses, before it opens anything there, a name that is a
    // mount point (EXDEV) or a link (ELOOP): its answer is the test.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    do {
        fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return static_cast<int>(fd);
    // EPERM is no answer for opening a file of root's as root, but what a
    // filter may give: the open below gives the file's own answer.
    if (!not_answered(errno)) return -1;
    do {
        opened.reset(::openat(folder, name.c_str(), flags));
    } while (!opened.valid() && errno == EINTR);
    if (!opened.valid()) return -1;
    Place here;
    Place there;
    int error = place_of(folder, here);
    if (error == 0) error = place_of(opened.get(), there);
    if (error == 0 && !here.same_as(there)) error = EXDEV;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return opened.release();
}

int on_mount_of_folder(int folder, const std::string& name) {
    const UniqueFd entry(open_here(folder, name, O_PATH));
    return entry.valid() ? 0 : errno;
}

}  // namespace quon::pathwalk
