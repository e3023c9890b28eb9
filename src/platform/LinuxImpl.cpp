/*
 * Linux side of the platform layer: it loads shared libraries with dlopen and dlsym, runs
 * programs, reports the working and executable directories, lists directories, tests files,
 * installs and removes the Veno library with a script beside the executable, and makes sure
 * usb_storage can be loaded. Process-wide globals hold the Veno use count and the USB check state,
 * so InstallVeno and UninstallVeno, like isUSBblocklisted and unloadUSB, work as pairs. The free
 * Platform* functions forward to one CLinuxImpl that GetPlatformImpl creates on first use.
 */
#include "platform/LinuxImpl.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "base/CDebugLogger.h"
#include "base/library_files.h"
#include "base/system_seams.h"
#include "platform/platform_hooks.h"
#include "platform/testing_hooks.h"

namespace {

// VenoDirectory picks between this path and the ESXi one; both end in '/', so a library name is
// appended directly.
constexpr char kVenoDirLinux[] = "/opt/quon/qaf64/lib/";
constexpr char kVenoDirESXi[] = "/scratch/opt/quon/qaf/lib/";
constexpr char kVenoLibrary[] = "libkrbipm.so";
constexpr char kVenoLibrary64[] = "libkrbipm64.so";
constexpr char kVenoInstallScript[] = "qafzindelinstall.sh";
constexpr std::size_t kPathBufferSize = 2048;
// unloadUSB runs rmmod at most this many times, with one second of sleep after each failure, so it
// can take about a minute.
constexpr int kUnloadAttempts = 59;

// Module state, process-wide; the library side calls the platform from one
// thread at a time.
int g_venoUseCount = 0;
// Set by the first InstallVeno when the library was already loadable. UninstallVeno then leaves it
// in place.
bool g_venoFoundInstalled = false;
// While this is set, isUSBblocklisted returns the cached g_usbBlocklisted without running lsmod or
// modprobe; unloadUSB clears it.
bool g_usbCheckDone = false;
// Only when this is set does unloadUSB try rmmod, so a usb_storage module that was already present
// stays loaded.
bool g_usbLoadedByUs = false;
bool g_usbBlocklisted = false;

// Created lazily by GetPlatformImpl.
IPlatformImpl* g_platform = nullptr;

// Trace lines carry this file's name and the caller's line number, which LINUXIMPL_TRACE passes
// in.
void Trace(int line, const std::string& message) {
    CDebugLogger::GetInstance()->Log(__FILE__, static_cast<std::uint32_t>(line), message);
}
#define LINUXIMPL_TRACE(message) Trace(__LINE__, (message))

// This is a plain substring test over the whole text, not a match against single lines.
bool ContainsLine(const std::string& text, std::string_view needle) {
    return text.find(needle) != std::string::npos;
}

// What "lsmod | grep usb_storage" tested: the module list names usb_storage.
int ModuleListed(std::string_view module) {
    // The results follow grep's exit status: 0 when listed and 1 otherwise, and a failing lsmod
    // also gives 1.
    std::string output;
    int status = quon::platform::run_program({quon::platform::system_program("lsmod")}, &output);
    if (status != 0) return 1;
    return ContainsLine(output, module) ? 0 : 1;
}

// Matches the pattern usb[-_]storage.ko without regard to case ('.' is any
// character but a line feed), as grep -i did over modules.builtin.
bool MatchesUsbStorageModule(std::string_view line) {
    auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    // Each 14-character window is tested. For example, in
    // 'kernel/drivers/usb/storage/usb-storage.ko' the window 'usb-storage.ko' matches, while a
    // line holding only 'usb_storage' is too short to match.
    const std::size_t n = std::string_view("usb_storage.ko").size();
    for (std::size_t i = 0; i + n <= line.size(); ++i) {
        std::string_view s = line.substr(i, n);
        bool match = lower(s[0]) == 'u' && lower(s[1]) == 's' && lower(s[2]) == 'b' &&
                     (s[3] == '-' || s[3] == '_');
        const char* storage = "storage";
        // Indices 4 to 10 must spell "storage". Index 11 stands for the dot, and because getline
        // strips line feeds, that check rarely rejects anything.
        for (int k = 0; match && k < 7; ++k) match = lower(s[4 + k]) == storage[k];
        match = match && s[11] != '\n' && lower(s[12]) == 'k' && lower(s[13]) == 'o';
        if (match) return true;
    }
    return false;
}

// Old ESX servers (3.x, 4.x) are recognised by their release file.
bool IsOldESXServer() {
    // With no release file the host is not old ESX. Only the first line is searched, after it is
    // cut to 1023 characters and lowercased.
    std::string path = quon::base::vmware_release_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (line.size() > 1023) line.resize(1023);
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line.find("vmware esx server 3") != std::string::npos) {
        LINUXIMPL_TRACE("getLinuxOSVer: ESX 3 Found");
        return true;
    }
    // Any "vmware esx 4" text matches, 4.1 included.
    if (line.find("vmware esx 4.1") != std::string::npos ||
        line.find("vmware esx 4") != std::string::npos) {
        LINUXIMPL_TRACE("getLinuxOSVer: ESX 4 Found");
        return true;
    }
    LINUXIMPL_TRACE("getLinuxOSVer: Unrecognized VMWare Found");
    return false;
}

bool IsUSBStorageStaticallyLinked() {
    LINUXIMPL_TRACE(" CLinuxImpl::isUSBStorageStaticallyLinked Start");
    struct utsname u {};
    bool builtIn = false;
    // If uname fails or modules.builtin cannot be read, usb_storage counts as not built in.
    if (quon::base::system_uname(u) == 0) {
        std::ifstream in(std::string("/lib/modules/") + u.release + "/modules.builtin");
        std::string line;
        while (!builtIn && std::getline(in, line)) builtIn = MatchesUsbStorageModule(line);
    }
    if (builtIn) {
        LINUXIMPL_TRACE(
            "CLinuxImpl::isUSBStorageStaticallyLinked usb_storage is built with kernel");
        return true;
    }
    LINUXIMPL_TRACE(" CLinuxImpl::isUSBStorageStaticallyLinked End");
    return false;
}

std::string VenoDirectory() {
    return quon::platform::is_esxi_system() ? kVenoDirESXi : kVenoDirLinux;
}

std::vector<std::string> ListDirectory(const std::string& directory, bool fullPaths) {
    std::vector<std::string> entries;
    // An empty directory name lists the working folder, and full paths then start with './'. The
    // entries '.' and '..' are skipped, an unopenable directory gives an empty list, and entries
    // keep readdir's order.
    const std::string dir = directory.empty() ? "." : directory;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return entries;
    while (dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(fullPaths ? (directory.empty() ? "./" : directory + "/") + name : name);
    }
    ::closedir(handle);
    return entries;
}

}  // namespace

void* CLinuxImpl::LoadSharedLibrary(const std::string& name) {
    // A name with a slash must first open as a file, so a missing path returns null without
    // dlopen. A bare name goes to dlopen's own search. RTLD_NOW makes unresolved symbols fail here
    // rather than at first use.
    if (name.find('/') != std::string::npos && !IsFileExistsAbs(name)) return nullptr;
    return ::dlopen(name.c_str(), RTLD_NOW);
}

void* CLinuxImpl::LoadSharedLibraryEx(const std::string& name) { return LoadSharedLibrary(name); }

void CLinuxImpl::FreeSharedLibrary(void* handle) {
    if (handle != nullptr) ::dlclose(handle);
}

void* CLinuxImpl::GetSymbolAddress(void* handle, const std::string& name) {
    if (handle == nullptr) return nullptr;
    return ::dlsym(handle, name.c_str());
}

// The flag and context are ignored; the value is run_program's status.
std::uint32_t CLinuxImpl::ExecuteCommand(const std::vector<std::string>& argv, bool, void*) {
    return static_cast<std::uint32_t>(quon::platform::run_program(argv));
}

std::uint32_t CLinuxImpl::ExecuteCommandInBackground(const std::vector<std::string>& argv, bool,
                                                     void*) {
    return static_cast<std::uint32_t>(quon::platform::start_program_in_background(argv));
}

// Under POSIX sleep, the value is the number of seconds left unslept when a signal interrupts it,
// and 0 otherwise.
std::uint32_t CLinuxImpl::SleepSeconds(std::uint32_t seconds) { return ::sleep(seconds); }

std::string CLinuxImpl::getCurrentDirectory() {
    char buffer[kPathBufferSize] = {};
    // If getcwd fails, the result is just "/". Otherwise a '/' is appended, so "/tmp" becomes
    // "/tmp/".
    if (::getcwd(buffer, sizeof buffer - 1) == nullptr) buffer[0] = '\0';
    return std::string(buffer) + "/";
}

std::string CLinuxImpl::getCurrentProcessDirectory() {
    char buffer[kPathBufferSize] = {};
    // readlink does not NUL-terminate, so only n bytes are taken. For example, "/opt/x/bin/tool"
    // gives "/opt/x/bin/". If readlink fails, the working directory is used instead.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string directory;
    if (n <= 0) {
        LINUXIMPL_TRACE("CLinuxImpl::getCurrentProcessDirectory() failed via readlink");
        std::memset(buffer, 0, sizeof buffer);
        if (::getcwd(buffer, sizeof buffer - 1) == nullptr) buffer[0] = '\0';
        directory = buffer;
    } else {
        directory.assign(buffer, static_cast<std::size_t>(n));
        std::size_t slash = directory.rfind('/');
        if (slash != std::string::npos) directory.resize(slash);
    }
    return directory + "/";
}

bool CLinuxImpl::ChangeDirectory(const std::string& directory) {
    // The result says whether the directory changed.
    return ::chdir(directory.c_str()) == 0;
}

std::vector<std::string> CLinuxImpl::ListDirectoryPaths(const std::string& directory) {
    return ListDirectory(directory, true);
}

std::vector<std::string> CLinuxImpl::ListDirectoryNames(const std::string& directory) {
    return ListDirectory(directory, false);
}

bool CLinuxImpl::IsFileExistsAbs(const std::string& path) {
    // A file exists here only if fopen can open it for reading, so an unreadable file reports as
    // missing.
    std::FILE* file = std::fopen(path.c_str(), "r");
    bool exists = file != nullptr;
    if (file != nullptr) std::fclose(file);
    LINUXIMPL_TRACE("CLinuxImpl::IsFileExistsAbs() File name " + path +
                    (exists ? " exist" : " doesnt exist"));
    return exists;
}

bool CLinuxImpl::IsFileExists(const std::string& name) {
    // The name is the working folder's, which is the extraction folder: looked
    // at through the folder the run holds, as a regular file only (a FIFO
    // left at the marker's name would hold the run), and what else stands
    // there is said.
    std::string said;
    // library_file_present decides the result and fills `said`; the path is built only for the
    // trace.
    const bool exists = quon::base::library_file_present(name, said);
    const std::string path = getCurrentDirectory() + name;
    if (!said.empty()) LINUXIMPL_TRACE("CLinuxImpl::IsFileExistsAbs() " + said);
    LINUXIMPL_TRACE("CLinuxImpl::IsFileExistsAbs() File name " + path +
                    (exists ? " exist" : " doesnt exist"));
    return exists;
}

bool CLinuxImpl::IsVenoInstalled() {
    const std::string directory = VenoDirectory();
    void* handle = LoadSharedLibrary(directory + kVenoLibrary);
    LINUXIMPL_TRACE("Load library using " + directory + kVenoLibrary);
    // The 64 name is tried only when the plain name fails to load. A handle is used only to prove
    // the library loads and is freed at once.
    if (handle == nullptr) handle = LoadSharedLibrary(directory + kVenoLibrary64);
    if (handle == nullptr) return false;
    LINUXIMPL_TRACE("VENO is installed in the system");
    FreeSharedLibrary(handle);
    return true;
}

bool CLinuxImpl::InstallVeno() {
    // Only the call that finds the count at 0 does any work; nested calls only raise the count and
    // return false. The result is true only when the script fails and neither library loads by
    // bare name.
    if (g_venoUseCount++ != 0) return false;
    g_venoFoundInstalled = IsVenoInstalled();
    if (g_venoFoundInstalled) return false;
    LINUXIMPL_TRACE("InstallVeno: Custom Veno Not Already Present");
    const std::vector<std::string> command = {
        getCurrentProcessDirectory() + "/" + kVenoInstallScript, "install"};
    LINUXIMPL_TRACE("Executimg command: " + quon::platform::command_text(command));
    std::uint32_t status = ExecuteCommand(command, false, nullptr);
    if (status == 0) {
        LINUXIMPL_TRACE("InstallVeno: Custome Veno Installed Successfully");
        return false;
    }
    LINUXIMPL_TRACE("InstallVeno: Veno Installation Failed");
    // Bare names go through dlopen's search path rather than the Veno directory.
    void* handle = LoadSharedLibrary(kVenoLibrary);
    if (handle == nullptr) handle = LoadSharedLibrary(kVenoLibrary64);
    if (handle != nullptr) {
        FreeSharedLibrary(handle);
        LINUXIMPL_TRACE("InstallVeno: Found TVLA Veno");
        return false;
    }
    LINUXIMPL_TRACE("InstallVeno: TVLA Veno Not Present");
    return true;
}

bool CLinuxImpl::UninstallVeno() {
    // Only the call that brings the count back to 0 runs the uninstall script, and not when Veno
    // was found installed. For example, after two InstallVeno calls the first UninstallVeno leaves
    // the count at 1 and the second reaches 0. The result is true when the script's status is
    // nonzero.
    if (--g_venoUseCount != 0 || g_venoFoundInstalled) {
        LINUXIMPL_TRACE("UninstallVeno: Veno Uninstalled Successfully");
        return false;
    }
    const std::vector<std::string> command = {
        getCurrentProcessDirectory() + "/" + kVenoInstallScript, "uninstall"};
    std::uint32_t status = ExecuteCommand(command, false, nullptr);
    LINUXIMPL_TRACE("UninstallVeno: Veno Uninstalled Successfully");
    return status != 0;
}

void* CLinuxImpl::LoadVenoLibrary(const std::string& name) {
    // The platform's Veno directory is tried first, then the bare name through dlopen's search.
    void* handle = LoadSharedLibrary(VenoDirectory() + name);
    if (handle != nullptr) return handle;
    LINUXIMPL_TRACE("LoadVenoLibrary: Unable to Load " + name + " from " + kVenoDirLinux);
    handle = LoadSharedLibrary(name);
    if (handle != nullptr) return handle;
    LINUXIMPL_TRACE("LoadVenoLibrary: Unable to Load " + name + " from " + "TVLA");
    return nullptr;
}

bool CLinuxImpl::isUSBblocklisted() {
    LINUXIMPL_TRACE(" CLinuxImpl::isUSBblocklisted Start");
    // ESX, ESXi and a built-in usb_storage all report false before the cache is read or set.
    if (quon::platform::is_esxi_system() || IsOldESXServer()) {
        LINUXIMPL_TRACE(" CLinuxImpl::Skipping USB blocklisting check for ESXi and ESX");
        return false;
    }
    if (IsUSBStorageStaticallyLinked()) return false;
    if (g_usbCheckDone) {
        LINUXIMPL_TRACE(" CLinuxImpl::isUSBblocklisted check has already been performed earlier.");
        LINUXIMPL_TRACE(" CLinuxImpl::isUSBblocklisted End");
        return g_usbBlocklisted;
    }
    LINUXIMPL_TRACE(" CLinuxImpl::isUSBblocklisted check is being done for the first time.");
    // There are three outcomes: the module is already listed, it was loaded here (and unloadUSB
    // will remove it), or it cannot be loaded and counts as blocklisted.
    if (ModuleListed("usb_storage") == 0) {
        LINUXIMPL_TRACE("CLinuxImpl::isUSBblocklisted usb_storage module is already present.");
    } else if (quon::platform::run_program(
                   {quon::platform::system_program("modprobe"), "usb_storage"}) == 0 &&
               ModuleListed("usb_storage") == 0) {
        LINUXIMPL_TRACE("CLinuxImpl::isUSBblocklisted loading usb_storage module is successful.");
        g_usbLoadedByUs = true;
    } else {
        LINUXIMPL_TRACE(
            "CLinuxImpl::isUSBblocklisted usb_storage module is not loaded. Attempt to load it was "
            "unsuccessful.");
        g_usbBlocklisted = true;
    }
    LINUXIMPL_TRACE(" CLinuxImpl::isUSBblocklisted End");
    g_usbCheckDone = true;
    return g_usbBlocklisted;
}

void CLinuxImpl::unloadUSB() {
    LINUXIMPL_TRACE(" CLinuxImpl::unloadUSB Start");
    if (g_usbLoadedByUs) {
        LINUXIMPL_TRACE(" CLinuxImpl::unloadUSB usb module need be unloaded");
        // The loop stops at the first rmmod that succeeds.
        for (int attempt = 0; attempt < kUnloadAttempts; ++attempt) {
            if (quon::platform::run_program(
                    {quon::platform::system_program("rmmod"), "usb_storage"}) == 0) {
                LINUXIMPL_TRACE("CLinuxImpl::unloadUSB unloading usb module is successful.");
                break;
            }
            quon::platform::sleep_ms(1000);
            LINUXIMPL_TRACE("CLinuxImpl::unloadUSB unloading usb module is not successful.");
        }
    } else {
        LINUXIMPL_TRACE(" CLinuxImpl::unloadUSB is not required.");
    }
    LINUXIMPL_TRACE(" CLinuxImpl::unloadUSB End");
    // The flags are cleared even if every rmmod failed, so the next isUSBblocklisted checks
    // afresh.
    g_usbCheckDone = false;
    g_usbLoadedByUs = false;
    g_usbBlocklisted = false;
}

IPlatformImpl* GetPlatformImpl() {
    // Every Platform* wrapper below goes through this one instance.
    if (g_platform == nullptr) g_platform = new CLinuxImpl();
    return g_platform;
}

// Each wrapper forwards its arguments unchanged to the shared instance.
bool PlatformIsVenoInstalled() { return GetPlatformImpl()->IsVenoInstalled(); }
bool PlatformInstallVeno() { return GetPlatformImpl()->InstallVeno(); }
bool PlatformUninstallVeno() { return GetPlatformImpl()->UninstallVeno(); }
void* PlatformLoadSharedLibrary(const std::string& name) {
    return GetPlatformImpl()->LoadSharedLibrary(name);
}
void* PlatformLoadSharedLibraryEx(const std::string& name) {
    return GetPlatformImpl()->LoadSharedLibraryEx(name);
}
void PlatformFreeSharedLibrary(void* handle) { GetPlatformImpl()->FreeSharedLibrary(handle); }
void* PlatformGetSymbolAddress(void* handle, const std::string& name) {
    return GetPlatformImpl()->GetSymbolAddress(handle, name);
}
std::uint32_t PlatformExecuteCommand(const std::vector<std::string>& argv, bool flag,
                                     void* context) {
    return GetPlatformImpl()->ExecuteCommand(argv, flag, context);
}
std::uint32_t PlatformExecuteCommandInBackground(const std::vector<std::string>& argv, bool flag,
                                                 void* context) {
    return GetPlatformImpl()->ExecuteCommandInBackground(argv, flag, context);
}
std::uint32_t PlatformSleepSeconds(std::uint32_t seconds) {
    return GetPlatformImpl()->SleepSeconds(seconds);
}
std::string PlatformGetCurrentDirectory() { return GetPlatformImpl()->getCurrentDirectory(); }
std::string PlatformGetCurrentProcessDirectory() {
    return GetPlatformImpl()->getCurrentProcessDirectory();
}
bool PlatformChangeDirectory(const std::string& directory) {
    return GetPlatformImpl()->ChangeDirectory(directory);
}
std::vector<std::string> PlatformListDirectoryPaths(const std::string& directory) {
    return GetPlatformImpl()->ListDirectoryPaths(directory);
}
std::vector<std::string> PlatformListDirectoryNames(const std::string& directory) {
    return GetPlatformImpl()->ListDirectoryNames(directory);
}
bool PlatformIsFileExists(const std::string& name) { return GetPlatformImpl()->IsFileExists(name); }
bool PlatformIsFileExistsAbs(const std::string& path) {
    return GetPlatformImpl()->IsFileExistsAbs(path);
}
void* PlatformLoadVenoLibrary(const std::string& name) {
    return GetPlatformImpl()->LoadVenoLibrary(name);
}
bool PlatformIsUSBblocklisted() { return GetPlatformImpl()->isUSBblocklisted(); }
void PlatformUnloadUSB() { GetPlatformImpl()->unloadUSB(); }

// This goes straight to the platform hook without creating the instance.
bool IsESXiSystem() { return quon::platform::is_esxi_system(); }

// Tests start again with first-call behaviour for Veno and USB, while g_platform is kept.
void quon::testing::reset_linux_impl_for_testing() {
    g_venoUseCount = 0;
    g_venoFoundInstalled = false;
    g_usbCheckDone = false;
    g_usbLoadedByUs = false;
    g_usbBlocklisted = false;
}
