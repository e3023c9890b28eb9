/*
 * Checks that PackageFileLock shows whatever bind_package_file last recorded: the target of the
 * link it was given, opened as a descriptor. With no path, it records the running executable. A
 * dangling link leaves the earlier record in place, while a name that does not exist clears it.
 * Holding a lock blocks any other locker until it is released.
 */
#include "core/package_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/runner_test_util.h"

namespace quon {
namespace {

using quon::testing::TempDir;
using quon::testing::write_file;

// Reads at offset 0 with pread, so the descriptor's shared offset does not move. The buffer is cut
// to the bytes actually read: "payload" read with size 64 gives 7 bytes, and an error gives an
// empty string.
std::string read_through(int fd, std::size_t size) {
    std::string out(size, '\0');
    const ssize_t n = ::pread(fd, out.data(), size, 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

TEST(RunnerPackageFile, EmptyUntilBound) {
    PackageFileLock lock;
    EXPECT_EQ(lock.path(), "");
    EXPECT_EQ(lock.descriptor(), -1);
}

TEST(RunnerPackageFile, BindsTheLinksTarget) {
    TempDir dir;
    write_file(dir / "Pkg.BIN", "payload");
    std::filesystem::create_symlink(dir / "Pkg.BIN", dir / "exe");
    bind_package_file(dir / "exe");
    PackageFileLock lock;
    EXPECT_EQ(lock.path(), dir / "Pkg.BIN");
    ASSERT_GE(lock.descriptor(), 0);
    EXPECT_EQ(read_through(lock.descriptor(), 64), "payload");
}

TEST(RunnerPackageFile, RealExecutable) {
    bind_package_file();
    PackageFileLock lock;
    // The recorded path is the resolved target of /proc/self/exe, not the link itself.
    EXPECT_EQ(lock.path(), std::filesystem::read_symlink("/proc/self/exe").string());
    ASSERT_GE(lock.descriptor(), 0);
    // These are the first four bytes of an ELF executable, so the descriptor really is open on the
    // running program.
    EXPECT_EQ(read_through(lock.descriptor(), 4),
              "\x7f"
              "ELF");
}

TEST(RunnerPackageFile, UnopenableFileKeepsThePreviousRecord) {
    TempDir dir;
    write_file(dir / "first", "1");
    bind_package_file(dir / "first");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    bind_package_file(dir / "dangling");
    PackageFileLock lock;
    EXPECT_EQ(lock.path(), dir / "first");
    EXPECT_EQ(read_through(lock.descriptor(), 8), "1");
}

TEST(RunnerPackageFile, MissingLinkEmptiesTheRecord) {
    TempDir dir;
    write_file(dir / "first", "1");
    bind_package_file(dir / "first");
    bind_package_file(dir / "no-such-link");
    PackageFileLock lock;
    EXPECT_EQ(lock.path(), "");
    EXPECT_EQ(lock.descriptor(), -1);
}

// Readers hold the lock for their whole use: a second locker waits.
TEST(RunnerPackageFile, LockExcludesOtherReaders) {
    std::atomic<bool> second_in{false};
    std::unique_ptr<PackageFileLock> first = std::make_unique<PackageFileLock>();
    std::thread t([&] {
        PackageFileLock second;
        second_in = true;
    });
    // The pause gives the thread time to reach its lock. If the lock did not exclude it, second_in
    // would already be true.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_in.load());
    // Releasing the first lock lets the thread's constructor return. Joining before the check
    // makes sure the thread has set the flag.
    first.reset();
    t.join();
    EXPECT_TRUE(second_in.load());
}

}  // namespace
}  // namespace quon
