// Who holds an abstract UNIX socket name. Abstract names have no permissions:
// any user can bind one, so a name held tells nothing until its holder's owner
// is known. The kernel's socket diagnostics (NETLINK_SOCK_DIAG) report every
// UNIX socket of this network namespace with its name and owner; where they
// cannot (no diagnostics, or a kernel that does not report owners),
// /proc/net/unix gives the socket's inode, and the descriptors of the
// processes under /proc the one that holds it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace quon {

// The user that owns the socket bound to the abstract name `name` (given
// without its leading NUL byte); nullopt when no socket is found under it or
// its owner cannot be told. Of several sockets under the name (a listener's
// accepted connections share it), root counts when any is root's.
std::optional<uid_t> abstract_name_owner(const std::string& name);

// The two ways, one at a time, for tests.
std::optional<uid_t> abstract_name_owner_by_diagnostics(const std::string& name);
std::optional<uid_t> abstract_name_owner_by_proc(const std::string& name);

}  // namespace quon
