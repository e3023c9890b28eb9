#include "runner/single_instance.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/installer_group.h"
#include "core/logger.h"
#include "core/system_hooks.h"
#include "name_holder.h"
#include "runner/entry.h"
#include "runner/testing_hooks.h"
#include "runner_fixture.h"
#include "support/fork_flushed.h"
#include "support/held_installer.h"

namespace quon {
namespace {

using quon::testing::exists;
using quon::testing::file_mode;
using quon::testing::read_file;
using quon::testing::write_file;

// A process ID that is certainly not running: a child that has been reaped.
pid_t dead_pid() {
    const pid_t pid = ::quon::testing::fork_flushed();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Binds `name` as an abstract socket the way another instance would.
int hold_name(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    return fd;
}

class RunnerGuard : public quon::testing::RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        // Each test its own name: the process keeps a name it has bound.
        static int count = 0;
        quon::testing::set_instance_name_for_testing("quon-test-guard-" + own_pid() + "-" +
                                                     std::to_string(++count));
        quon::testing::reset_logger_for_testing();
        make_log_dirs();
        init_logger("", false, 0);
    }
    std::string own_pid() const { return std::to_string(::getpid()); }
};

TEST_F(RunnerGuard, NoLockFile) {
    EXPECT_EQ(acquire_single_instance(), 0);
    EXPECT_EQ(read_file(lock), own_pid());
    EXPECT_NE(read_file(debug_log).find(".lock is updated with PID: " + own_pid()),
              std::string::npos);
}

TEST_F(RunnerGuard, LiveOwnerRefuses) {
    write_file(lock, "1");  // init is always running
    const int other = hold_name(instance_name());
    EXPECT_EQ(acquire_single_instance(), 176);
    ::close(other);
    EXPECT_EQ(read_file(lock), "1");
    EXPECT_NE(read_file(debug_log).find("QAF is already running and its PID is [1]"),
              std::string::npos);
}

// A lock left by a run that died names a process ID that may have been reused
// since (after a reboot, say): with the name free, no instance runs, and the
// lock is taken over whatever live process it names.
TEST_F(RunnerGuard, LockNamingALiveUnrelatedProcessIsTakenOver) {
    write_file(lock, "1");
    EXPECT_EQ(acquire_single_instance(), 0);
    EXPECT_EQ(read_file(lock), own_pid());
    EXPECT_NE(read_file(debug_log).find("Stale .lock of PID [1] is taken over"), std::string::npos);
}

// The lock comes into place whole, renamed over its name with the holder's ID
// in it: a reader never finds it empty or half written, whether it was
// missing or stale before.
TEST_F(RunnerGuard, LockAppearsWithTheHoldersIdInIt) {
    int round = 0;
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale lock" : "no lock");
        if (stale) write_file(lock, "1");
        quon::testing::set_instance_name_for_testing("quon-test-whole-" + own_pid() + "-" +
                                                     std::to_string(++round));
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, base.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);
        EXPECT_EQ(acquire_single_instance(), 0);
        std::vector<std::uint32_t> lock_events;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && std::string(event->name) == ".lock")
                    lock_events.push_back(event->mask);
                at += sizeof(inotify_event) + event->len;
            }
        }
        ::close(watch);
        EXPECT_EQ(lock_events, std::vector<std::uint32_t>{IN_MOVED_TO});
        EXPECT_EQ(read_file(lock), own_pid());
        EXPECT_FALSE(exists(lock + ".new"));
        release_resource();
        quon::testing::let_go_of_the_guard_for_testing();
    }
}

// Only the holder of the name writes the lock: a refused instance neither
// creates, rewrites nor deletes it.
TEST_F(RunnerGuard, RefusedInstanceLeavesTheLockAsItWas) {
    const int other = hold_name(instance_name());
    EXPECT_EQ(acquire_single_instance(), 176);
    EXPECT_FALSE(exists(lock)) << "a refused instance created the lock";
    for (const std::string& content :
         {std::to_string(dead_pid()), std::string("junk"), std::string()}) {
        write_file(lock, content);
        EXPECT_EQ(acquire_single_instance(), 176);
        EXPECT_EQ(read_file(lock), content);
    }
    ::close(other);
}

// Many instances started at once: one holds the guard and its lock; every
// refused one leaves no trace in the lock.
TEST_F(RunnerGuard, SimultaneousStartsLeaveOnlyTheHoldersLock) {
    constexpr int kStarts = 20;
    for (int round = 0; round < 10; ++round) {
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kStarts; ++i) {
            const pid_t child = ::quon::testing::fork_flushed();
            if (child == 0) {
                ::close(go[1]);  // so that the parent's close releases every child
                char byte = 0;
                (void)!::write(ready[1], &byte, 1);
                (void)!::read(go[0], &byte, 1);
                // Spread over the holder's whole life, its shut-down included.
                ::usleep(static_cast<useconds_t>(i) * 3000);
                if (acquire_single_instance() != 0) ::_exit(1);
                // The holder works, releases the lock, then shuts down, as main does.
                ::usleep(20000);
                release_resource();
                ::usleep(20000);
                ::_exit(0);
            }
            children.push_back(child);
        }
        ::close(go[0]);
        for (int i = 0; i < kStarts; ++i) {
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        }
        ::close(go[1]);  // all start at once
        int holders = 0;
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            holders += WEXITSTATUS(status) == 0 ? 1 : 0;
        }
        EXPECT_GE(holders, 1);
        ASSERT_FALSE(exists(lock)) << "round " << round << " left: " << read_file(lock);
        ::close(ready[0]);
        ::close(ready[1]);
    }
}

// The lock is read a few bytes at most and only as a regular file: a link to
// /dev/zero or an endless file is just no process ID, never a crash.
TEST_F(RunnerGuard, HostileLockFilesCountAsStale) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    const std::string big = dir / "big";
    write_file(big, std::string(8u << 20, '7'));
    const Case cases[] = {
        {"link to /dev/zero",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"link to a live PID file",
         [&](const std::string& p) {
             write_file(dir / "one", "1");
             std::filesystem::create_symlink(dir / "one", p);
         }},
        {"huge file", [&](const std::string& p) { std::filesystem::copy_file(big, p); }},
        {"live PID then garbage",
         [](const std::string& p) { write_file(p, "1" + std::string(100, ' ')); }},
    };
    int round = 0;
    for (const Case& c : cases) {
        std::filesystem::remove(lock);
        c.plant(lock);
        quon::testing::set_instance_name_for_testing("quon-test-hostile-" + own_pid() + "-" +
                                                     std::to_string(++round));
        EXPECT_EQ(acquire_single_instance(), 0) << c.name;
        if (!std::filesystem::is_symlink(lock)) {
            EXPECT_EQ(read_file(lock), own_pid()) << c.name;
        }
        quon::testing::let_go_of_the_guard_for_testing();
    }
    EXPECT_EQ(read_file(dir / "one"), "1") << "written through a link";
}

// A stale or unreadable lock is fully replaced by this run's ID.
TEST_F(RunnerGuard, StaleContentIsTakenOver) {
    const std::string stale[] = {std::to_string(dead_pid()) + "\n",
                                 "not a number",
                                 "",
                                 std::string("+").append(std::to_string(dead_pid())),
                                 "99999999999",
                                 std::string(200, '7')};
    int round = 0;
    for (const auto& content : stale) {
        write_file(lock, content);
        quon::testing::set_instance_name_for_testing("quon-test-stale-" + own_pid() + "-" +
                                                     std::to_string(++round));
        EXPECT_EQ(acquire_single_instance(), 0) << content;
        EXPECT_EQ(read_file(lock), own_pid()) << content;
        quon::testing::let_go_of_the_guard_for_testing();
    }
}

// Any user can bind the instance name. One that another user holds is logged
// and does not count: the run takes the guard, and the root lock, a file of
// root's alone, keeps a second run out in the name's place.
TEST_F(RunnerGuard, NameHeldByAnotherUserDoesNotCountTheRootLockGuardsInstead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    quon::testing::NameHolder squatter(65534, instance_name());
    ASSERT_TRUE(squatter.bound());
    EXPECT_EQ(acquire_single_instance(), 0);
    EXPECT_EQ(read_file(lock), own_pid());
    EXPECT_EQ(file_mode(base + "/.instance.lock"), 0600u);
    const std::string held_by =
        "The instance name is held by user ID 65534, not root: it is no running update package";
    EXPECT_NE(read_file(package_log).find(held_by), std::string::npos);

    const pid_t second = ::quon::testing::fork_flushed();
    if (second == 0) ::_exit(acquire_single_instance() == 176 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second run went ahead";
    EXPECT_EQ(read_file(lock), own_pid());
    release_resource();
    EXPECT_FALSE(exists(lock));
    EXPECT_TRUE(exists(base + "/.instance.lock")) << "the root lock is never removed";
}

// A run that began while another user held the name keeps the next run out
// after the name came free: every run takes the root lock, not only those
// that find the name held. Once the first has ended, the next goes ahead.
TEST_F(RunnerGuard, ARunThatBeganUnderAHeldNameKeepsTheNextOutOnceTheNameIsFree) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    auto squatter = std::make_unique<quon::testing::NameHolder>(65534, instance_name());
    ASSERT_TRUE(squatter->bound());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t first = ::quon::testing::fork_flushed();
    if (first == 0) {
        const char taken = acquire_single_instance() == 0 ? '1' : '0';
        (void)!::write(ready[1], &taken, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char taken = '0';
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(taken, '1');
    squatter.reset();  // the name is free now

    EXPECT_EQ(acquire_single_instance(), 176);
    EXPECT_EQ(read_file(lock), std::to_string(first));
    EXPECT_NE(read_file(debug_log).find("QAF is already running and its PID is [" +
                                        std::to_string(first) + "]"),
              std::string::npos);
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    EXPECT_EQ(acquire_single_instance(), 0) << "refused, the name was let go again";
    EXPECT_EQ(read_file(lock), own_pid());
}

// Another user binds and frees the name in a tight loop: a run that finds
// it bound and its holder gone by the look-up binds again, and where the
// holder still cannot be told, the root lock decides. No run is kept out by
// the loop alone, and the lock a run holds still keeps a second one out.
TEST_F(RunnerGuard, ANameAnotherUserBindsAndFreesInALoopKeepsNoRunOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    const std::string name = instance_name();
    const pid_t flapper = ::quon::testing::fork_flushed();
    if (flapper == 0) {
        if (!quon::testing::become_user(65534)) ::_exit(1);
        for (;;) {
            const int fd = quon::testing::bind_abstract_name(name);
            if (fd >= 0) ::close(fd);
        }
    }
    int refused = 0;
    for (int run = 0; run < 40; ++run) {
        if (acquire_single_instance() != 0) {
            ++refused;
            continue;
        }
        EXPECT_EQ(read_file(lock), own_pid());
        const pid_t second = ::quon::testing::fork_flushed();
        if (second == 0) ::_exit(acquire_single_instance() == 176 ? 0 : 1);
        int status = 0;
        ::waitpid(second, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second run went ahead";
        release_resource();
        quon::testing::let_go_of_the_guard_for_testing();
    }
    ::kill(flapper, SIGKILL);
    ::waitpid(flapper, nullptr, 0);
    EXPECT_EQ(refused, 0) << "runs kept out by a name that no instance held";
}

// Where another user holds the name, the root lock alone keeps a second run
// out: when it cannot be made (something in a folder under its name), the
// run is refused with its path and the reason, as a lock that cannot be
// created. With the name its own, the run goes on with the name alone.
TEST_F(RunnerGuard, WithoutTheNameARootLockThatCannotBeMadeRefusesTheRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    const std::string root_lock = base + "/.instance.lock";
    std::filesystem::create_directories(root_lock + "/in-the-way");
    {
        quon::testing::NameHolder squatter(65534, instance_name());
        ASSERT_TRUE(squatter.bound());
        std::string refusal;
        EXPECT_EQ(acquire_single_instance(&refusal), 176);
        EXPECT_EQ(refusal,
                  "The lock file " + root_lock + " cannot be created: Directory not empty");
        EXPECT_FALSE(exists(lock)) << "went on without any guard";
    }
    EXPECT_EQ(acquire_single_instance(), 0);
    EXPECT_EQ(read_file(lock), own_pid());
    EXPECT_NE(read_file(debug_log).find("The root lock cannot be made: Directory not empty"),
              std::string::npos);
}

// A run that ended while its installer ran leaves that installer running:
// the next run is refused as another instance, and its console says why
// before the refusal, as its logs do.
TEST_F(RunnerGuard, RefusedForAnEarlierRunsInstallerTheConsoleSaysWhy) {
    // Noted while held, as the runner notes its installer.
    quon::testing::HeldInstaller held("exec /bin/sleep 60", true);
    const pid_t installer = held.pid;
    ASSERT_GT(installer, 0);
    note_installer_group(installer, installer);
    ASSERT_TRUE(held.go());
    // Its exec has put the new command line in place: a look at it until then
    // finds none, or the shell's.
    const std::string cmdline = "/proc/" + std::to_string(installer) + "/cmdline";
    const std::string sleeps(
        "/bin/sleep\0"
        "60\0",
        14);
    for (int look = 0; look < 500 && read_file(cmdline) != sleeps; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(read_file(cmdline), sleeps);

    std::string arg0 = "/any/Pkg.BIN", quiet = "-q";
    char* args[] = {arg0.data(), quiet.data(), nullptr};
    quon::testing::reset_logger_for_testing();
    ::testing::internal::CaptureStdout();
    const int code = run_main(2, args, dir / "no-package");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);

    const std::string why =
        "An installer started by an earlier run of an update package is still running.";
    EXPECT_EQ(code, 1);
    // The process that keeps the run out is named: its number and command.
    const std::string which =
        "Process " + std::to_string(installer) + " (/bin/sleep 60) keeps this run out.";
    EXPECT_EQ(out, why + "\n" + which +
                       "\nExit code = 1 (An update package is already running. Wait until it is "
                       "completed before proceeding with another update.)\n");
    EXPECT_NE(read_file(package_log).find(why), std::string::npos);
    EXPECT_NE(read_file(package_log).find(which), std::string::npos);
    EXPECT_FALSE(exists(lock));
}

TEST_F(RunnerGuard, HeldNameRefusesWithoutLockFile) {
    const int other = hold_name(instance_name());
    EXPECT_EQ(acquire_single_instance(), 176);
    ::close(other);
}

TEST_F(RunnerGuard, SecondAcquireInTheSameProcessFailsOnTheName) {
    EXPECT_EQ(acquire_single_instance(), 0);
    ::unlink(lock.c_str());
    EXPECT_EQ(acquire_single_instance(), 176);  // the name stays bound
}

TEST_F(RunnerGuard, TooLongNameFails) {
    quon::testing::set_instance_name_for_testing(std::string(108, 'n'));
    EXPECT_EQ(acquire_single_instance(), 176);
}

// A lock that opens but cannot be read counts as a stale one; nothing hangs.
TEST_F(RunnerGuard, UnreadableLockCountsAsStale) {
    std::filesystem::create_directory(lock);
    EXPECT_EQ(acquire_single_instance(), 0);
}

TEST_F(RunnerGuard, FifoLockDoesNotHang) {
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(acquire_single_instance(), 0);
}

TEST_F(RunnerGuard, LockFileIs0644WhateverTheUmask) {
    const mode_t old = ::umask(0);
    EXPECT_EQ(acquire_single_instance(), 0);
    ::umask(old);
    EXPECT_EQ(file_mode(lock), 0644u);
}

TEST_F(RunnerGuard, SymlinkedLockIsNotWrittenThrough) {
    const std::string victim = dir / "victim";
    write_file(victim, std::to_string(dead_pid()));
    std::filesystem::create_symlink(victim, lock);
    acquire_single_instance();
    EXPECT_NE(read_file(victim), own_pid());
    EXPECT_TRUE(std::filesystem::is_symlink(lock));
}

// The lock's folder reached through a link: used when root alone could have
// made or replaced the link; otherwise, as when the folder is missing, the
// guard is refused with words naming the path and the reason, which are not
// those of another instance. Only another instance leaves them empty.
TEST_F(RunnerGuard, LockFolderThroughALinkIsUsedOnlyWhenRootAloneCouldHaveLinkedIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    const std::string refused_link =
        " is a symbolic link that a user other than root could have made or replaced";
    struct Case {
        const char* name;
        const char* folder;  // the lock's folder as named, below dir
        uid_t link_owner;    // of a link under that name to a real folder
        bool link;
        bool held_by_another;
        int result;
        std::string refusal;  // after "The lock file <lock> cannot be created: "
    } cases[] = {
        {"root's link", "rootlinked", 0, true, false, 0, ""},
        {"another user's link", "userlinked", 65534, true, false, 176,
         dir / "userlinked" + refused_link},
        {"a missing folder", "missing/updatepackage", 0, false, false, 176,
         dir / "missing" + ": No such file or directory"},
        {"another instance", "rootlinked", 0, false, true, 176, ""},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string real = dir / ("real" + std::to_string(++round));
        std::filesystem::create_directories(real);
        if (c.link) {
            std::filesystem::create_directory_symlink(real, dir / c.folder);
            ASSERT_EQ(::lchown((dir / c.folder).c_str(), c.link_owner, c.link_owner), 0);
        }
        const std::string folder_lock = dir / c.folder + "/.lock";
        quon::testing::set_updatepackage_dir_for_testing(dir / c.folder + "/");
        quon::testing::set_instance_name_for_testing("quon-test-linked-" + own_pid() + "-" +
                                                     std::to_string(round));
        const int other = c.held_by_another ? hold_name(instance_name()) : -1;
        std::string refusal;
        EXPECT_EQ(acquire_single_instance(&refusal), c.result);
        if (other >= 0) ::close(other);
        EXPECT_EQ(refusal, c.refusal.empty() ? ""
                                             : "The lock file " + folder_lock +
                                                   " cannot be created: " + c.refusal);
        if (c.result == 0) {
            EXPECT_EQ(read_file(real + "/.lock"), own_pid());
            release_resource();
            EXPECT_FALSE(exists(real + "/.lock"));
        } else if (!c.refusal.empty()) {
            EXPECT_TRUE(std::filesystem::is_empty(real));
            EXPECT_NE(read_file(package_log).find(refusal), std::string::npos);
            // Refused, the name is free again for the next run.
            const int probe = hold_name(instance_name());
            ::close(probe);
        }
    }
}

TEST_F(RunnerGuard, ReleaseDeletesTheLock) {
    EXPECT_EQ(acquire_single_instance(), 0);
    release_resource();
    EXPECT_FALSE(exists(lock));
    release_resource();  // already gone: logged, not fatal
    const std::string log = read_file(debug_log);
    EXPECT_NE(log.find("Failed to delete lock file with error : "), std::string::npos);
    EXPECT_NE(log.find("release_resource completed"), std::string::npos);
}

// The real instance name, bound in a private network namespace so that the
// host's own runs are not disturbed: /proc/net/unix shows it exactly.
TEST(RunnerGuardName, RealAbstractNameInAPrivateNetworkNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    quon::testing::TempDir dir;
    quon::testing::set_updatepackage_dir_for_testing(dir.path() + "/");
    quon::testing::set_instance_name_for_testing(
        "Global\\WY_QAF_7A3F1C52-8E04-4B19-A6D2-3F90C81E5B77");
    const std::string out = dir / "unix.txt";
    const pid_t child = ::quon::testing::fork_flushed();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
        if (acquire_single_instance() != 0) ::_exit(3);
        write_file(out, read_file("/proc/net/unix"));
        // A second process in the same namespace is refused on the name alone.
        const pid_t second = ::quon::testing::fork_flushed();
        if (second == 0) {
            ::unlink((dir.path() + "/.lock").c_str());
            ::_exit(acquire_single_instance() == 176 ? 0 : 4);
        }
        int status = 0;
        ::waitpid(second, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "unshare not permitted";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string table = read_file(out);
    EXPECT_NE(table.find(" @Global\\WY_QAF_7A3F1C52-8E04-4B19-A6D2-3F90C81E5B77\n"),
              std::string::npos)
        << table;
}

}  // namespace
}  // namespace quon
