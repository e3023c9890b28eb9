// The lock that only root can take: whatever stands under its name that
// another user could have opened (a file of theirs, one open to others, a
// link, a FIFO, a second name of a file) is replaced by a fresh file of
// root's alone; such a file is kept; another open of it finds it busy, and
// another user cannot open it at all. Real files, owners and processes.
#include "pathwalk/root_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "pathwalk/unique_fd.h"
#include "support/fork_flushed.h"
#include "support/syscall_filter.h"

namespace quon::pathwalk {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

class RootLock : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quon-root-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::permissions(dir_, fs::perms(0755));
        folder_.reset(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_.valid());
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
    std::string lock_ = "held.lock";
    UniqueFd folder_;
};

TEST_F(RootLock, WhatAnotherUserCouldHaveOpenedIsReplacedByAFileOfRootsAlone) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool kept;  // the same file afterwards (planted files hold "mark")
        bool needs_root;
    };
    const fs::path victim = dir_ / "victim";
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, false, false},
        {"a file of root's alone",
         [](const fs::path& p) {
             write(p, "mark");
             fs::permissions(p, fs::perms(0600));
         },
         true, false},
        {"a file others may read",
         [](const fs::path& p) {
             write(p, "mark");
             fs::permissions(p, fs::perms(0644));
         },
         false, false},
        {"another user's file",
         [](const fs::path& p) {
             write(p, "mark");
             fs::permissions(p, fs::perms(0600));
             ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
         },
         false, true},
        {"a link to another file", [&](const fs::path& p) { fs::create_symlink(victim, p); }, false,
         false},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
         false},
        {"a second name of another file",
         [&](const fs::path& p) {
             fs::permissions(victim, fs::perms(0600));
             fs::create_hard_link(victim, p);
         },
         false, false},
        {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        const fs::path path = dir_ / lock_;
        fs::remove_all(path);
        write(victim, "victim");
        c.plant(path);

        UniqueFd held;
        ASSERT_EQ(try_root_lock(folder_.get(), lock_, held), LockAttempt::kTaken);
        struct stat after {
        }, open{};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        ASSERT_EQ(::fstat(held.get(), &open), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_uid, ::geteuid());
        EXPECT_EQ(after.st_nlink, 1u);
        EXPECT_EQ(after.st_ino, open.st_ino) << "the lock is not on the file under the name";
        // A file made afresh is empty; the one kept still holds its mark.
        EXPECT_EQ(read(path), c.kept ? "mark" : "");
        EXPECT_EQ(read(victim), "victim") << "written through";
    }
}

// Held by one open, the lock is busy for every other, in this process or
// another, and free again once the holder closes it; the file stays.
TEST_F(RootLock, AnotherOpenFindsItBusyUntilTheHolderLetsGo) {
    UniqueFd first;
    ASSERT_EQ(try_root_lock(folder_.get(), lock_, first), LockAttempt::kTaken);
    UniqueFd second;
    EXPECT_EQ(try_root_lock(folder_.get(), lock_, second), LockAttempt::kBusy);
    EXPECT_FALSE(second.valid());
    const pid_t child = ::quon::testing::fork_flushed();
    if (child == 0) {
        UniqueFd mine;
        ::_exit(try_root_lock(folder_.get(), lock_, mine) == LockAttempt::kBusy ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    first.reset();
    EXPECT_EQ(try_root_lock(folder_.get(), lock_, second), LockAttempt::kTaken);
    EXPECT_TRUE(fs::exists(dir_ / lock_));
}

// The lock is on the file that stands under the name when it is taken: one
// replaced between the open and the flock (an administrator's rm and a root
// run that made it afresh) is no lock, and the attempt goes on with the file
// there now, which that run holds. The attempt is stopped at each flock by a
// filter on its thread; at the first the file is replaced.
TEST_F(RootLock, AFileReplacedBetweenTheOpenAndTheLockIsNoLock) {
    const fs::path path = dir_ / lock_;
    std::promise<int> listening;
    LockAttempt result = LockAttempt::kFailed;
    std::atomic<bool> done{false};
    std::thread attempt([&] {
        const int listener =
            quon::testing::filter_in_this_thread(SYS_flock, std::nullopt, SECCOMP_RET_USER_NOTIF);
        listening.set_value(listener);
        if (listener >= 0) {
            UniqueFd held;
            result = try_root_lock(folder_.get(), lock_, held);
        }
        done = true;
    });
    const UniqueFd listener(listening.get_future().get());
    if (!listener.valid()) {
        attempt.join();
        GTEST_SKIP() << "no seccomp listener on this kernel";
    }
    UniqueFd replacement;
    int stops = 0;
    while (!done) {
        const auto stop = quon::testing::next_stop(listener.get(), 50);
        if (!stop) continue;
        if (++stops == 1) {
            EXPECT_TRUE(fs::remove(path));
            replacement.reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            EXPECT_EQ(::flock(replacement.get(), LOCK_EX | LOCK_NB), 0);
        }
        EXPECT_TRUE(quon::testing::let_it_go_on(listener.get(), *stop));
    }
    attempt.join();
    EXPECT_EQ(result, LockAttempt::kBusy) << "locked the file that was no longer under the name";
    EXPECT_EQ(stops, 2) << "the file under the name was not tried again";
}

// Another user can neither open the file to hold it nor take its place.
TEST_F(RootLock, AnotherUserCannotOpenIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    UniqueFd held;
    ASSERT_EQ(try_root_lock(folder_.get(), lock_, held), LockAttempt::kTaken);
    held.reset();
    const std::string path = (dir_ / lock_).string();
    const pid_t child = ::quon::testing::fork_flushed();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            ::_exit(2);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::_exit(1);
        ::_exit(fd < 0 && errno == EACCES ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user held it; 2: no other user";
    EXPECT_EQ(try_root_lock(folder_.get(), lock_, held), LockAttempt::kTaken);
}

// A file that cannot be made is a failure with the system's reason, not a
// lock that someone holds.
TEST_F(RootLock, AFileThatCannotBeMadeFailsWithTheReason) {
    const fs::path gone = dir_ / "gone";
    fs::create_directory(gone);
    UniqueFd folder(::open(gone.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    fs::remove(gone);
    UniqueFd held;
    errno = 0;
    EXPECT_EQ(try_root_lock(folder.get(), lock_, held), LockAttempt::kFailed);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(held.valid());
}

}  // namespace
}  // namespace quon::pathwalk
