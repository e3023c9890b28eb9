// The owner of an abstract socket name, found both ways: through the kernel's
// socket diagnostics and through /proc/net/unix with the processes'
// descriptors. Real sockets, bound by a real child of another user, by this
// process, or by nobody under the exact name.
#include "runner/socket_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "name_holder.h"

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

}  // namespace
}  // namespace quon
