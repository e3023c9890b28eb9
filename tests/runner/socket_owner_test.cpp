// The owner of an abstract socket name, found both ways: through the kernel's
// socket diagnostics and through /proc/net/unix with the processes'
// descriptors. Real sockets, bound by a real child of another user, by this
// process, or by nobody under the exact name.
#include "runner/socket_owner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "name_holder.h"
#include "pathwalk/unique_fd.h"
#include "support/fork_flushed.h"
#include "support/syscall_filter.h"

namespace quon {
namespace {

constexpr uid_t kOtherUser = 65534;

using quon::testing::bind_abstract_name;
using Holder = quon::testing::NameHolder;

TEST(SocketOwner, TheHoldersOwnerIsFoundBothWays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    const std::string base = "quon-test-owner-" + std::to_string(::getpid());
    struct Way {
        const char* name;
        std::function<std::optional<uid_t>(const std::string&)> find;
    };
    const Way ways[] = {
        {"diagnostics", abstract_name_owner_by_diagnostics},
        {"/proc", abstract_name_owner_by_proc},
        {"both", abstract_name_owner},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string name = base + "-" + way.name;
        {
            Holder other(kOtherUser, name);
            ASSERT_TRUE(other.bound());
            EXPECT_EQ(way.find(name), std::optional<uid_t>(kOtherUser)) << "another user's child";
            // Names that only begin or end like it are other names.
            EXPECT_EQ(way.find(name.substr(0, name.size() - 1)), std::nullopt);
            EXPECT_EQ(way.find(name + "x"), std::nullopt);
        }
        EXPECT_EQ(way.find(name), std::nullopt) << "the holder has ended";
        {
            Holder own(::geteuid(), name);
            ASSERT_TRUE(own.bound());
            EXPECT_EQ(way.find(name), std::optional<uid_t>(0)) << "a child of root's";
        }
        const int mine = bind_abstract_name(name);
        ASSERT_GE(mine, 0);
        EXPECT_EQ(way.find(name), std::optional<uid_t>(0)) << "this process";
        ::close(mine);
    }
}

// A listener of root's whose connection another user accepted: both sockets
// bear the name, root's and the other user's. Root's claim counts, found
// either way and whichever the kernel lists first.
TEST(SocketOwner, OfSeveralOwnersUnderTheNameRootCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    const std::string name = "quon-test-owners-" + std::to_string(::getpid());
    const pathwalk::UniqueFd listener(bind_abstract_name(name));
    ASSERT_TRUE(listener.valid());
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const pathwalk::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    const socklen_t length = quon::testing::abstract_address(name, address);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::quon::testing::fork_flushed();
    if (other == 0) {
        // Another user's process that inherited the listener accepts.
        if (!quon::testing::become_user(kOtherUser)) ::_exit(1);
        const char ok = ::accept(listener.get(), nullptr, nullptr) >= 0 ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, '1') << "the other user's process accepted nothing";
    for (const auto& find :
         {abstract_name_owner_by_diagnostics, abstract_name_owner_by_proc, abstract_name_owner})
        EXPECT_EQ(find(name), std::optional<uid_t>(0));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// A kernel without socket diagnostics (no netlink socket for them): the
// owner is told all the same, through /proc.
TEST(SocketOwner, WithoutDiagnosticsProcTells) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    const std::string name = "quon-test-nodiag-" + std::to_string(::getpid());
    Holder other(kOtherUser, name);
    ASSERT_TRUE(other.bound());
    std::optional<uid_t> by_diagnostics = 1, found;
    bool filtered = false;
    std::thread([&] {
        filtered = quon::testing::filter_in_this_thread(SYS_socket, AF_NETLINK,
                                                        SECCOMP_RET_ERRNO | EAFNOSUPPORT) == 0;
        if (!filtered) return;
        by_diagnostics = abstract_name_owner_by_diagnostics(name);
        found = abstract_name_owner(name);
    }).join();
    ASSERT_TRUE(filtered);
    EXPECT_EQ(by_diagnostics, std::nullopt);
    EXPECT_EQ(found, std::optional<uid_t>(kOtherUser));
}

}  // namespace
}  // namespace quon
