// A seccomp filter on the calling thread alone, so that a test can make the
// kernel refuse one system call (as a kernel without that facility would) or
// stop the thread at it while the test changes the world beneath it. The
// filter ends with the thread.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quon::testing {

// Gives `action` (SECCOMP_RET_ERRNO | errno, SECCOMP_RET_USER_NOTIF, ...) to
// the system call `number` of this thread, only where its first argument's
// low 32 bits are `first_argument` when that is given. Returns the listener
// for SECCOMP_RET_USER_NOTIF, 0 for any other action, -1 when the filter
// cannot be installed.
inline int filter_in_this_thread(long number, std::optional<std::uint32_t> first_argument,
                                 std::uint32_t action) {
    // Past the comparison of the first argument, where there is one.
    const std::uint8_t to_allow = first_argument ? 3 : 1;
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, to_allow),
    };
    if (first_argument) {
        // The argument's low half on a little-endian machine.
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *first_argument, 0, 1));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    const unsigned long flags =
        action == SECCOMP_RET_USER_NOTIF ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    const long result = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
    return result < 0 ? -1 : static_cast<int>(result);
}

// Waits up to `milliseconds` for the filtered thread to stop at its call;
// its notification id, or nullopt.
inline std::optional<std::uint64_t> next_stop(int listener, int milliseconds) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, milliseconds) != 1 || (ready.revents & POLLIN) == 0) return std::nullopt;
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return std::nullopt;
    return request.id;
}

// Lets the stopped call `id` go on into the kernel as it was made.
inline bool let_it_go_on(int listener, std::uint64_t id) {
    seccomp_notif_resp response{};
    response.id = id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
}

}  // namespace quon::testing
