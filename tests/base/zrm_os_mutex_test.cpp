/*
 * Tests operating-system detection and the process mutex. Detection is driven by two testing
 * hooks, a fake uname installed by FakeUname and the path of the release file; TearDown clears
 * both. Each OsCase row pairs a release file and a uname result with the OS type they must yield.
 * The mutex tests check that ZRMGetProcessMutex gives every caller using one tag the same object,
 * and what Init, Lock, Unlock and Destroy return.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/utsname.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ZRMMutex.h"
#include "base/ZRMOperatingSystem.h"
#include "base/testing_hooks.h"
#include "base_test_support.h"

namespace {

namespace hooks = quon::base::testing;
using base_test::Fixture;

struct OsCase {
    const char* name;
    std::string releaseFile;  // empty: no such file
    const char* sysname;      // null: uname fails
    int expected;
};

class BaseZRMOperatingSystem : public ::testing::Test {
  protected:
    void TearDown() override {
        hooks::set_uname_for_testing(nullptr);
        hooks::set_vmware_release_path_for_testing("");
    }
    // Counts each call through calls and returns -1 when sysname is null. Otherwise it zeroes the
    // structure and copies sysname, leaving room for the terminating NUL.
    static void FakeUname(const char* sysname, int* calls) {
        hooks::set_uname_for_testing([sysname, calls](struct utsname& out) {
            ++*calls;
            if (sysname == nullptr) return -1;
            out = {};
            strncpy(out.sysname, sysname, sizeof out.sysname - 1);
            return 0;
        });
    }
};

TEST_F(BaseZRMOperatingSystem, DetectsFromReleaseFileAndUname) {
    base_test::TempDir dir;
    // The rows show that only the release file's first line is examined and that a VMkernel system
    // name wins over the release file in either case. A failing uname leaves the release file to
    // decide.
    const std::vector<OsCase> cases = {
        {"plain linux", "", "Linux", ZRMOSTypeLinux},
        {"esx release", Fixture("vmware-release-esx"), "Linux", ZRMOSTypeVMwareESX},
        {"text on second line only", Fixture("vmware-release-second-line"), "Linux",
         ZRMOSTypeLinux},
        {"esxi", "", "VMkernel", ZRMOSTypeVMwareESXi},
        {"esxi lower case over esx", Fixture("vmware-release-esx"), "vmkernel",
         ZRMOSTypeVMwareESXi},
        {"uname fails", Fixture("vmware-release-esx"), nullptr, ZRMOSTypeVMwareESX},
        {"unreadable release (a directory)", dir.path(), "Linux", ZRMOSTypeLinux},
    };
    for (const OsCase& c : cases) {
        // An empty releaseFile becomes a path in the temporary directory that does not exist.
        hooks::set_vmware_release_path_for_testing(c.releaseFile.empty() ? dir / "absent"
                                                                         : c.releaseFile);
        int calls = 0;
        FakeUname(c.sysname, &calls);
        ZRMOperatingSystem os;
        EXPECT_TRUE(os.Initialize());
        EXPECT_EQ(os.GetOSType(), c.expected) << c.name;
        EXPECT_EQ(calls, 1) << c.name;
        os.Release();
    }
}

TEST_F(BaseZRMOperatingSystem, DetectsOnceAndReleasesSafely) {
    int calls = 0;
    FakeUname("VMkernel", &calls);
    ZRMOperatingSystem os;
    os.Release();  // empty holder: nothing happens
    EXPECT_EQ(os.GetVersion(), nullptr);
    EXPECT_TRUE(os.Initialize());
    // A second Initialize on the same object does not detect again; only after Release does the
    // object call uname anew.
    EXPECT_TRUE(os.Initialize());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(os.GetOSType(), ZRMOSTypeVMwareESXi);
    EXPECT_EQ(os.GetMajorVersion(), 0);
    EXPECT_EQ(os.GetMinorVersion(), 0);
    EXPECT_EQ(os.GetBuildNumber(), 0);
    ASSERT_NE(os.GetVersion(), nullptr);
    EXPECT_EQ(os.GetVersion()->GetVersionString().ToUTF8(), "0.0.0.0-");
    os.Release();
    EXPECT_EQ(os.GetVersion(), nullptr);
    EXPECT_TRUE(os.Initialize());
    EXPECT_EQ(calls, 2);  // a fresh detector detects again
}

TEST(BaseZRMLXOperatingSystemVersion, ReleaseText) {
    ZRMLXOperatingSystemVersion version;
    EXPECT_EQ(version.GetOSType(), 0);
    EXPECT_EQ(version.GetReleaseText().ToUTF8(), "6.5");
}

// An empty type used only to select its own process mutex.
struct ContendedTag {};

// Many threads ask for the lazily created mutex at the same moment: one object,
// and it excludes them from each other.
TEST(BaseZRMMutex, LazilyCreatedMutexUnderContention) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 2000;
    std::atomic<int> waiting{0};
    std::vector<ZRMMutex*> seen(kThreads, nullptr);
    long counter = 0;  // guarded by the mutex only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread counts itself in and spins until all 16 have, so the first calls to
        // ZRMGetProcessMutex overlap. counter is a plain long, so the total of 32000 holds only if
        // every increment was excluded from the others.
        threads.emplace_back([&, t] {
            ++waiting;
            while (waiting < kThreads) std::this_thread::yield();
            ZRMMutex* mutex = ZRMGetProcessMutex<ContendedTag>();
            seen[t] = mutex;
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_TRUE(ZRMMutex::Lock(mutex));
                ++counter;
                EXPECT_TRUE(ZRMMutex::Unlock(mutex));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // One distinct pointer among the 16 recorded shows a single object was created.
    EXPECT_EQ(std::set<ZRMMutex*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(ZRMGetProcessMutex<ContendedTag>(), seen[0]);
    struct OtherTag {};
    // A different tag type selects a different mutex.
    EXPECT_NE(ZRMGetProcessMutex<OtherTag>(), seen[0]);
}

TEST(BaseZRMMutex, InitAndDestroyReportTheSystemResult) {
    ZRMMutex mutex;
    EXPECT_EQ(ZRMMutex::Init(&mutex), 0);
    EXPECT_TRUE(ZRMMutex::Lock(&mutex));
    EXPECT_TRUE(ZRMMutex::Unlock(&mutex));
    EXPECT_EQ(ZRMMutex::Destroy(&mutex), 0);
}

#if !defined(__SANITIZE_THREAD__)
// The results of lock and unlock are not examined: an error-checking mutex that
// refuses an unlock by a thread that does not hold it still answers true.
TEST(BaseZRMMutex, LockAndUnlockAnswerTrueOnErrors) {
    ZRMMutex mutex;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    // The handle is set up directly as an error-checking mutex, so misuse returns an error code
    // instead of blocking.
    pthread_mutex_init(&mutex.handle, &attributes);
    pthread_mutexattr_destroy(&attributes);
    EXPECT_TRUE(ZRMMutex::Unlock(&mutex));  // EPERM underneath
    EXPECT_TRUE(ZRMMutex::Lock(&mutex));
    EXPECT_TRUE(ZRMMutex::Lock(&mutex));  // EDEADLK underneath
    EXPECT_TRUE(ZRMMutex::Unlock(&mutex));
    EXPECT_EQ(ZRMMutex::Destroy(&mutex), 0);
}
#endif

}  // namespace
