// The one test of "the same mount" for everything the run does inside a
// folder it holds: a step never leaves the mount it started on, whatever an
// installer mounted on the way (a folder of the host bound there, a tmpfs, a
// file bound on a file). The mount decides, not the device: on an overlay
// whose layers lie on other file systems (a live system's /tmp), and in a
// btrfs subvolume, a file gives another device than its folder though it is
// on the folder's mount. The kernel refuses the crossing itself where it can
// (openat2 with RESOLVE_NO_XDEV, Linux 5.6 on), and its answer is the whole
// test. Where it cannot, or a filter of system calls answers ENOSYS or EPERM
// for it, what was opened is compared with where it was opened by the mount
// id: from statx (5.8 on), else from name_to_handle_at (2.6.39 on), else
// from the kernel's /proc/self/fdinfo. Only where none of them tells a mount
// id are the devices compared: another file system is still told then, a
// bind mount of the same one is not, and a file of such an overlay or
// subvolume is taken for one.
#pragma once

#include <fcntl.h>

#include <string>

namespace quon::pathwalk {

// Opens the entry `name` (one component) of the opened `folder` with `flags`
// (O_NOFOLLOW and O_CLOEXEC added) only when it lies on the mount of
// `folder`. -1 with errno set otherwise: EXDEV for an entry on another mount,
// or with something mounted on it (a bind mount of the same file system
// too), ELOOP for a link (with O_PATH, a link is opened itself).
int open_here(int folder, const std::string& name, int flags);

// 0 when the entry `name` (one component) of the opened `folder` lies on the
// mount of `folder` with nothing mounted on it, a link there taken as itself;
// EXDEV when it does not; else the system's error number (ENOENT: no entry).
int on_mount_of_folder(int folder, const std::string& name);

}  // namespace quon::pathwalk
