// The one test of "the same mount" for everything the run does inside a
// folder it holds: a step never leaves the file system and mount it started
// on, whatever an installer mounted on the way (a folder of the host bound
// there, a tmpfs, a file bound on a file). The kernel refuses the crossing
// itself where it can (openat2 with RESOLVE_NO_XDEV, Linux 5.6 on); where it
// cannot, or a filter of system calls answers ENOSYS or EPERM for it, what was
// opened is compared with where it was opened: by the mount id from statx
// (5.8 on), else from name_to_handle_at (2.6.39 on), else from the kernel's
// /proc/self/fdinfo, and always by the device (one mount may hold more than
// one: a subvolume).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quon::pathwalk {

// Where a file is: the mount it is on, when the kernel tells it, and its
// device.
struct FileSystemPlace {
    std::optional<std::uint64_t> mount;
    dev_t device = 0;
    // True when both are on one device and, as far as known, one mount.
    bool same_as(const FileSystemPlace& other) const;
};

// The place of `path` relative to the opened `folder` (AT_FDCWD: the working
// folder; empty: `folder` itself), a link in the last place not followed.
// 0, or the system's error number.
int place_of(int folder, const std::string& path, FileSystemPlace& place);

// Opens the entry `name` (one component) of the opened `folder` with `flags`
// (O_NOFOLLOW and O_CLOEXEC added) only when it lies on the same device and
// mount as `folder`. -1 with errno set otherwise: EXDEV for an entry on
// another device or mount, or with something mounted on it (a bind mount of
// the same file system too), ELOOP for a link.
int open_here(int folder, const std::string& name, int flags);

}  // namespace quon::pathwalk
