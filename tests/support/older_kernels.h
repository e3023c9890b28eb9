// The kernels the run meets, made on this one with seccomp filters on the
// calling thread (support/syscall_filter.h), so that every way of the one
// test of the same mount (pathwalk/same_mount.h) is taken: openat2 there, or
// missing (ENOSYS, before 5.6), or refused by a container's filter (EPERM);
// statx without its mount id (before 5.8); and name_to_handle_at missing as
// well, which leaves /proc.
#pragma once

#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/syscall_filter.h"

namespace quon::testing {

enum class OlderKernel {
    Current,
    WithoutOpenat2,       // openat2: ENOSYS
    Openat2Refused,       // openat2: EPERM
    WithoutStatx,         // openat2, statx: ENOSYS (name_to_handle_at's mount id)
    WithoutMountIdCalls,  // openat2, statx, name_to_handle_at: ENOSYS (/proc)
};

inline constexpr OlderKernel kOlderKernels[] = {
    OlderKernel::Current, OlderKernel::WithoutOpenat2, OlderKernel::Openat2Refused,
    OlderKernel::WithoutStatx, OlderKernel::WithoutMountIdCalls};

inline const char* name_of(OlderKernel kernel) {
    switch (kernel) {
        case OlderKernel::Current:
            return "";
        case OlderKernel::WithoutOpenat2:
            return "WithoutOpenat2";
        case OlderKernel::Openat2Refused:
            return "Openat2Refused";
        case OlderKernel::WithoutStatx:
            return "WithoutOpenat2AndStatx";
        case OlderKernel::WithoutMountIdCalls:
            return "WithoutOpenat2StatxAndNameToHandleAt";
    }
    return "";
}

// Makes this thread (and what it starts from now on) see `kernel`. With
// `statx_alone`, the rows that have statx have no name_to_handle_at either,
// so that statx's mount id is the one way left to them (a test of each way).
// False when a filter cannot be installed here.
inline bool become(OlderKernel kernel, bool statx_alone = false) {
    const auto refuse = [](long number, int error) {
        return filter_in_this_thread(number, std::nullopt, SECCOMP_RET_ERRNO | error) == 0;
    };
    const auto handles = [&] { return !statx_alone || refuse(SYS_name_to_handle_at, ENOSYS); };
    switch (kernel) {
        case OlderKernel::Current:
            return true;
        case OlderKernel::WithoutOpenat2:
            return handles() && refuse(SYS_openat2, ENOSYS);
        case OlderKernel::Openat2Refused:
            return handles() && refuse(SYS_openat2, EPERM);
        case OlderKernel::WithoutStatx:
            return refuse(SYS_openat2, ENOSYS) && refuse(SYS_statx, ENOSYS);
        case OlderKernel::WithoutMountIdCalls:
            return refuse(SYS_openat2, ENOSYS) && refuse(SYS_statx, ENOSYS) &&
                   refuse(SYS_name_to_handle_at, ENOSYS);
    }
    return false;
}

// A case of a table (with a `name`) on one of the kernels, named after both.
template <typename Case>
struct OnKernel {
    Case c;
    OlderKernel kernel;
    std::string name() const { return std::string(c.name) + name_of(kernel); }
    friend std::ostream& operator<<(std::ostream& os, const OnKernel& p) { return os << p.name(); }
};

// Every case of the table on every kernel.
template <typename Case, std::size_t N>
std::vector<OnKernel<Case>> on_every_kernel(const Case (&cases)[N]) {
    std::vector<OnKernel<Case>> all;
    for (const OlderKernel kernel : kOlderKernels)
        for (const Case& c : cases) all.push_back({c, kernel});
    return all;
}

}  // namespace quon::testing
