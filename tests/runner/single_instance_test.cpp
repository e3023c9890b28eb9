#include "runner/single_instance.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>

#include "core/logger.h"
#include "core/system_hooks.h"
#include "runner_fixture.h"

namespace quon {
namespace {

using quon::testing::exists;
using quon::testing::file_mode;
using quon::testing::read_file;
using quon::testing::write_file;

// A process ID that is certainly not running: a child that has been reaped.
pid_t dead_pid() {
    const pid_t pid = ::fork();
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
    EXPECT_EQ(acquire_single_instance(), 176);
    EXPECT_EQ(read_file(lock), "1");
    EXPECT_NE(read_file(debug_log).find("QAF is already running and its PID is [1]"),
              std::string::npos);
}

// A stale or unreadable lock is fully replaced by this run's ID.
TEST_F(RunnerGuard, StaleContentIsTakenOver) {
    const std::string stale[] = {
        std::to_string(dead_pid()) + "\n", "not a number", "",
        "+" + std::to_string(dead_pid()),  "99999999999",  std::string(200, '7')};
    int round = 0;
    for (const auto& content : stale) {
        write_file(lock, content);
        quon::testing::set_instance_name_for_testing("quon-test-stale-" + own_pid() + "-" +
                                                     std::to_string(++round));
        EXPECT_EQ(acquire_single_instance(), 0) << content;
        EXPECT_EQ(read_file(lock), own_pid()) << content;
    }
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
    const std::string out = dir / "unix.txt";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
        if (acquire_single_instance() != 0) ::_exit(3);
        write_file(out, read_file("/proc/net/unix"));
        // A second process in the same namespace is refused on the name alone.
        const pid_t second = ::fork();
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
