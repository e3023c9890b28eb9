// The platform facade and its Linux implementation: shared libraries, paths and
// listings, the Veno install count, and the USB mass-storage check, with the
// system tools replaced by a recording runner and sleeps recorded.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/CDebugLogger.h"
#include "base/testing_hooks.h"
#include "platform/LinuxImpl.h"
#include "platform/testing_hooks.h"
#include "support/simulated_host.h"

namespace quon::platform_test {
namespace {

// The runner keeps a module list: a working modprobe appends to it so that the next lsmod sees the
// module, rmmod leaves it there, and every other program returns script_status.
class LinuxImplTest : public SimulatedHost {
  protected:
    void TearDown() override {
        // Cleared before the base teardown so that later tests see the real uname again.
        quon::base::testing::set_uname_for_testing({});
        SimulatedHost::TearDown();
    }

    void set_system(const char* sysname, const char* release = "6.1.0") {
        std::string name = sysname, rel = release;
        // The lambda captures copies because the hook is called after set_system returns. u is
        // zeroed first, so strncpy with size − 1 always leaves a terminator.
        quon::base::testing::set_uname_for_testing([name, rel](struct utsname& u) {
            u = {};
            std::strncpy(u.sysname, name.c_str(), sizeof u.sysname - 1);
            std::strncpy(u.release, rel.c_str(), sizeof u.release - 1);
            return 0;
        });
    }

    // A kernel release without a module folder: usb_storage is never built in.
    void SetUp() override {
        SimulatedHost::SetUp();
        set_system("Linux", "0.0.0-quon-test");
    }

    int run(const std::vector<std::string>& argv, std::string* output) override {
        const std::string program = fs::path(argv[0]).filename();
        if (program == "lsmod") {
            if (output != nullptr) *output = modules;
            return 0;
        }
        if (program == "modprobe") {
            if (modprobe_works) modules += argv[1] + " 1 0\n";
            return modprobe_works ? 0 : 1 << 8;
        }
        if (program == "rmmod") return rmmod_works ? 0 : 1 << 8;
        // Reached by the install scripts: 1 << 8 is a wait status carrying exit code 1.
        return script_status;
    }

    // Header only: at the start usb_storage is not listed, so the check must load it.
    std::string modules = "Module Size Used by\n";
    bool modprobe_works = true;
    bool rmmod_works = true;
    int script_status = 0;
};

TEST_F(LinuxImplTest, LibrariesByPathAreCheckedFirstAndBareNamesSearched) {
    // The marker lets the logger open, so the existence check on the missing absolute path is
    // traced before the load returns null.
    write_text(work_dir() / "qafdebuglog", "");
    CDebugLogger::GetInstance()->Open("linuximpl.log");
    EXPECT_EQ(PlatformLoadSharedLibrary("/lib64/no-such-libcurl.so.4"), nullptr);
    void* libc = PlatformLoadSharedLibraryEx("libc.so.6");
    ASSERT_NE(libc, nullptr);
    EXPECT_NE(PlatformGetSymbolAddress(libc, "strlen"), nullptr);
    EXPECT_EQ(PlatformGetSymbolAddress(libc, "no_such_symbol_here"), nullptr);
    PlatformFreeSharedLibrary(libc);
    EXPECT_EQ(PlatformGetSymbolAddress(nullptr, "strlen"), nullptr);
    PlatformFreeSharedLibrary(nullptr);
    CDebugLogger::GetInstance()->Close();
    const std::string log = read_text(work_dir() / "linuximpl.log");
    EXPECT_NE(log.find("CLinuxImpl::IsFileExistsAbs() File name /lib64/no-such-libcurl.so.4 "
                       "doesnt exist"),
              std::string::npos);
    // The bare name went to the loader without an existence check.
    EXPECT_EQ(log.find("libc.so.6"), std::string::npos);
}

TEST_F(LinuxImplTest, DirectoriesEndWithASlash) {
    EXPECT_EQ(PlatformGetCurrentDirectory(), work_dir().string() + "/");
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(PlatformGetCurrentProcessDirectory(), fs::path(exe).parent_path().string() + "/");
    write_text(work_dir() / "ZRMIPMIConfig.xml", "<x/>");
    EXPECT_TRUE(PlatformIsFileExists("ZRMIPMIConfig.xml"));
    EXPECT_FALSE(PlatformIsFileExists("missing.xml"));
    EXPECT_TRUE(PlatformIsFileExistsAbs((work_dir() / "ZRMIPMIConfig.xml").string()));
}

TEST_F(LinuxImplTest, ListingsSkipDotEntries) {
    fs::create_directory(work_dir() / "sub");
    write_text(work_dir() / "sub" / "a", "");
    write_text(work_dir() / "sub" / "b", "");
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(PlatformListDirectoryNames((work_dir() / "sub").string())),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(sorted(PlatformListDirectoryPaths((work_dir() / "sub").string())),
              (std::vector<std::string>{(work_dir() / "sub" / "a").string(),
                                        (work_dir() / "sub" / "b").string()}));
    // An empty folder lists the current directory with "./" in front of each entry.
    EXPECT_EQ(PlatformListDirectoryPaths(""), (std::vector<std::string>{"./sub"}));
    EXPECT_TRUE(PlatformListDirectoryPaths((work_dir() / "none").string()).empty());
    EXPECT_TRUE(PlatformChangeDirectory((work_dir() / "sub").string()));
    EXPECT_FALSE(PlatformChangeDirectory((work_dir() / "none").string()));
    EXPECT_EQ(PlatformGetCurrentDirectory(), (work_dir() / "sub").string() + "/");
}

TEST_F(LinuxImplTest, CommandsRunWithoutShellAndReportTheirStatus) {
    // An empty hook puts the real program runner back in place for this test.
    quon::testing::set_program_runner_for_testing({});
    write_text(work_dir() / "out.txt", "");
    EXPECT_EQ(PlatformExecuteCommand({"/bin/true"}, false, nullptr), 0u);
    EXPECT_NE(PlatformExecuteCommand({"/bin/false"}, false, nullptr), 0u);
    // Words reach the program as they are: no shell interprets them.
    EXPECT_EQ(PlatformExecuteCommand({"/usr/bin/test", "a;b", "=", "a;b"}, false, nullptr), 0u);
    EXPECT_NE(PlatformExecuteCommand({"/no/such/program"}, false, nullptr), 0u);
    // A relative program name is refused rather than searched for.
    EXPECT_NE(PlatformExecuteCommand({"relative"}, false, nullptr), 0u);
    const std::string marker = (work_dir() / "background").string();
    EXPECT_EQ(PlatformExecuteCommandInBackground({"/usr/bin/touch", marker}, false, nullptr), 0u);
    // Up to ten seconds: a loaded machine (sanitizers, parallel tests) starts it late.
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) ::usleep(10000);
    EXPECT_TRUE(fs::exists(marker));
}

// A platform whose Veno library is found or not, as the test says.
class VenoPlatform : public CLinuxImpl {
  public:
    // Present names get a dummy handle of 0x1, which is never dereferenced because
    // FreeSharedLibrary does nothing.
    void* LoadSharedLibrary(const std::string& name) override {
        loaded.push_back(name);
        return present.count(name) ? reinterpret_cast<void*>(0x1) : nullptr;
    }
    void FreeSharedLibrary(void*) override {}
    std::set<std::string> present;
    std::vector<std::string> loaded;
};

TEST_F(LinuxImplTest, VenoIsInstalledOnceAndUninstalledByTheLastUser) {
    VenoPlatform platform;
    const std::string script = platform.getCurrentProcessDirectory() + "/qafzindelinstall.sh";
    // InstallVeno returns false when Veno ends up usable. The first call runs the script and tries
    // both library paths, and the second only counts another user.
    EXPECT_FALSE(platform.InstallVeno());  // installs
    EXPECT_FALSE(platform.InstallVeno());  // already done by the first
    EXPECT_EQ(platform.loaded, (std::vector<std::string>{"/opt/quon/qaf64/lib/libkrbipm.so",
                                                         "/opt/quon/qaf64/lib/libkrbipm64.so"}));
    EXPECT_FALSE(platform.UninstallVeno());  // count still 1: nothing runs
    // Uninstall runs the script only when the count drops to zero.
    EXPECT_FALSE(platform.UninstallVeno());  // last: the script uninstalls
    EXPECT_EQ(program_names(), (std::vector<std::string>{"qafzindelinstall.sh install",
                                                         "qafzindelinstall.sh uninstall"}));
    EXPECT_EQ(commands[0][0], script);
}

TEST_F(LinuxImplTest, FailedVenoInstallLooksForASystemCopy) {
    VenoPlatform platform;
    script_status = 1 << 8;
    // When the script fails the platform tries bare names, ending with libkrbipm64.so. With none
    // found it returns true.
    EXPECT_TRUE(platform.InstallVeno());
    EXPECT_EQ(platform.loaded.back(), "libkrbipm64.so");
    EXPECT_TRUE(platform.UninstallVeno());  // the uninstall script fails too

    VenoPlatform found;
    found.present = {"libkrbipm.so"};
    // A system copy found by bare name makes the install count as usable.
    EXPECT_FALSE(found.InstallVeno());
}

TEST_F(LinuxImplTest, VenoPresentBeforeIsNeverUninstalled) {
    set_system("VMkernel");
    VenoPlatform platform;
    // On VMkernel the library under the scratch path counts as installed already, so install and
    // uninstall run nothing.
    platform.present = {"/scratch/opt/quon/qaf/lib/libkrbipm.so"};
    EXPECT_TRUE(platform.IsVenoInstalled());
    EXPECT_FALSE(platform.InstallVeno());
    EXPECT_FALSE(platform.UninstallVeno());
    EXPECT_TRUE(commands.empty());
}

TEST_F(LinuxImplTest, UsbStorageLoadedOnceAndUnloadedAfterwards) {
    CLinuxImpl platform;
    // The first call runs lsmod, modprobe and lsmod again to confirm the load. The second call
    // reuses the answer and runs nothing.
    EXPECT_FALSE(platform.isUSBblocklisted());
    EXPECT_FALSE(platform.isUSBblocklisted());
    EXPECT_EQ(program_names(),
              (std::vector<std::string>{"lsmod", "modprobe usb_storage", "lsmod"}));
    platform.unloadUSB();
    EXPECT_EQ(program_names().back(), "rmmod usb_storage");
    // After the unload the next call checks again.
    modules = "Module Size Used by\n";
    EXPECT_FALSE(platform.isUSBblocklisted());
    // 3 commands from the first check, 1 rmmod and 3 more from the new check make 7.
    EXPECT_EQ(program_names().size(), 7u);
}

TEST_F(LinuxImplTest, UsbStorageThatCannotLoadIsBlocklisted) {
    modprobe_works = false;
    CLinuxImpl platform;
    // A failed load marks the module as blocklisted. The answer is cached, so the second call runs
    // nothing, and unloadUSB has nothing of its own to remove.
    EXPECT_TRUE(platform.isUSBblocklisted());
    EXPECT_TRUE(platform.isUSBblocklisted());
    EXPECT_EQ(program_names(), (std::vector<std::string>{"lsmod", "modprobe usb_storage"}));
    platform.unloadUSB();
    EXPECT_EQ(program_names().size(), 2u);  // nothing to unload
}

TEST_F(LinuxImplTest, UnloadRetries59TimesWithOneSecondPauses) {
    rmmod_works = false;
    CLinuxImpl platform;
    EXPECT_FALSE(platform.isUSBblocklisted());
    platform.unloadUSB();
    const auto names = program_names();
    // A failing rmmod is tried 59 times, each followed by a one-second sleep.
    EXPECT_EQ(std::count(names.begin(), names.end(), "rmmod usb_storage"), 59);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(59, 1000));
}

TEST_F(LinuxImplTest, NoUsbCheckOnEsxiOrWhenBuiltIntoTheKernel) {
    set_system("VMkernel");
    CLinuxImpl platform;
    EXPECT_FALSE(platform.isUSBblocklisted());
    EXPECT_TRUE(commands.empty());

    // An old ESX release file counts as ESX as well.
    set_system("Linux", "0.0.0-quon-test");
    write_text(work_dir() / "vmware-release", "VMware ESX 4.1 (Kandinsky)\n");
    // Pointing the release path at a file that reads as ESX skips the check even though the system
    // name is Linux. The empty path at the end restores the default.
    quon::base::testing::set_vmware_release_path_for_testing(
        (work_dir() / "vmware-release").string());
    EXPECT_FALSE(platform.isUSBblocklisted());
    EXPECT_TRUE(commands.empty());
    quon::base::testing::set_vmware_release_path_for_testing("");
}

}  // namespace
}  // namespace quon::platform_test
