/*
 * Collects the identity module's data and turns the controller's control file into host-update
 * permission flags. CollectPMData is the main path. It initialises the IPMI library and reads the
 * PM status and lockdown. It then reads brand names according to the status. For statuses 1 to 4
 * it opens the secure-update session, mounts the virtual disk and copies the mode's subdirectory
 * into a private folder, with retries. It then ends the session. GetIPMIPMDetails sends standard
 * error to /dev/null and collects in mode 7. It parses TARGET/qaf/QAFCtrl.xml into the
 * process-wide flags, removes the private area and returns the flags as a bit mask.
 */
#include "platform/pmdata/PMDataCollector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/platform_hooks.h"
#include "platform/pmdata/PMCommands.h"
#include "platform/pmdata/USBDevice.h"
#include "platform/pmdata/private_area.h"
#include "quon/library_side.h"

namespace quon::pmdata {
namespace {

// With the 2000 ms pause after each failed attempt, PMCopyFiles waits about two minutes at most.
constexpr int kCopyAttempts = 60;
// Counts loop passes, not tokens only: the pass that meets end of file uses one read too.
constexpr int kMaxTokenReads = 101;
constexpr std::size_t kMaxTokenLength = 1023;
// copy_tree starts at depth 0, so directories nest at most 16 levels below the copied subdirectory
// before ELOOP.
constexpr int kMaxCopyDepth = 16;
// GetIPMIPMDetails always asks for the control files.
constexpr std::int32_t kQafMode = 7;

// Starts with every flag at 1 (the struct defaults). It keeps the last values set for the life of
// the process, because each collection only overwrites the flags that its file names.
PMPermissionFlags g_flags;

// A substring searched for in an upper-cased token, the member it sets, and the value it sets.
struct FlagRule {
    const char* text;
    std::uint8_t PMPermissionFlags::*flag;
    std::uint8_t value;
};

// apply_token stops at the first rule that matches, in this order. A token that holds several tags
// sets only the earliest one here. For example, a token holding both the YES and NO forms of
// ALLOW_UPDATES sets allowUpdates to 1.
const FlagRule kFlagRules[] = {
    {"<ALLOW_UPDATES>YES</ALLOW_UPDATES>", &PMPermissionFlags::allowUpdates, 1},
    {"<ALLOW_UPDATES>NO</ALLOW_UPDATES>", &PMPermissionFlags::allowUpdates, 0},
    {"<ALLOW_BIOS_UPDATE>YES</ALLOW_BIOS_UPDATE>", &PMPermissionFlags::allowBiosUpdate, 1},
    {"<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>", &PMPermissionFlags::allowBiosUpdate, 0},
    {"<ALLOW_OLVEX_UPDATE>YES</ALLOW_OLVEX_UPDATE>", &PMPermissionFlags::allowOlvexUpdate, 1},
    {"<ALLOW_OLVEX_UPDATE>NO</ALLOW_OLVEX_UPDATE>", &PMPermissionFlags::allowOlvexUpdate, 0},
    {"<ALLOW_ZM_UPDATE>YES</ALLOW_ZM_UPDATE>", &PMPermissionFlags::allowZmUpdate, 1},
    {"<ALLOW_ZM_UPDATE>NO</ALLOW_ZM_UPDATE>", &PMPermissionFlags::allowZmUpdate, 0},
};

// Takes its own copy and upper-cases it, so "<allow_updates>no</allow_updates>" matches too. A tag
// split by whitespace never matches, because tokens hold no whitespace.
void apply_token(std::string token, PMPermissionFlags& flags) {
    for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const FlagRule& rule : kFlagRules) {
        if (token.find(rule.text) != std::string::npos) {
            flags.*rule.flag = rule.value;
            return;
        }
    }
}

// EOF counts as not a space, so the skip loops in ApplyQAFCtrlFile stop at end of file.
bool is_space(int c) { return c != EOF && std::isspace(static_cast<unsigned char>(c)) != 0; }

// Removes everything inside `directory` without following links.
bool empty_directory(const std::string& directory) {
    // The error_code overloads keep filesystem errors from throwing. remove_all on a symbolic link
    // removes the link, not what it points to.
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // The first failure ends the walk and leaves the rest of the folder in place. A missing
        // directory also yields false.
        if (ec) return false;
        std::filesystem::remove_all(it->path(), ec);
        if (ec) return false;
    }
    // Catches an increment failure that ended the loop before the check inside it ran.
    return !ec;
}

// Returns 0 or an errno value. O_NOFOLLOW refuses a source that is a symbolic link. O_EXCL fails
// with EEXIST if the target already exists, which is why copy_attempt empties the target first.
int copy_file(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // Writes the buffer in pieces until all n bytes are out, so a short write or EINTR does
        // not lose data.
        for (ssize_t done = 0; done < n && error == 0;) {
            ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR) error = errno;
            if (w > 0) done += w;
        }
        if (error != 0) break;
    }
    ::close(in);
    // A write error reported only at close still fails the copy.
    if (::close(out) != 0 && error == 0) error = errno;
    return error;
}

// "cp -r FROM TO" for the disk's folders: directories and regular files only;
// the copies are private to the run (0700 and 0600).
int copy_tree(const std::string& from, const std::string& to, int depth) {
    if (depth > kMaxCopyDepth) return ELOOP;
    // mkdir fails with EEXIST if `to` exists, so each attempt needs an emptied parent.
    if (::mkdir(to.c_str(), 0700) != 0) return errno;
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) return errno;
    int error = 0;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string source = from + "/" + name;
        const std::string target = to + "/" + name;
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) {
            error = errno;
        } else if (S_ISDIR(st.st_mode)) {
            error = copy_tree(source, target, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            error = copy_file(source, target);
        }
        if (error != 0) break;
        errno = 0;
    }
    if (error == 0 && errno != 0) error = errno;
    ::closedir(dir);
    return error;
}

// One copy attempt into an emptied target, so that a failed attempt leaves
// nothing a later reader could take for this run's files.
int copy_attempt(const std::string& source, const std::string& target, const char* subdirectory) {
    // EIO stands for a target that could not be emptied. The copy lands in TARGET/SUBDIRECTORY;
    // for mode 7 that is TARGET/qaf, the place ReadQAFCtrlFlags reads.
    if (!empty_directory(target)) return EIO;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return errno;
    // lstat, so a symbolic link at the source counts as not a directory (ENOTDIR).
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    int error = copy_tree(source, target + "/" + subdirectory, 0);
    if (error != 0) empty_directory(target);
    return error;
}

// Creates AREA/quon first, then AREA/quon/varn for mode 6, then the target itself. An empty area
// path or target fails before anything is created.
bool make_target(std::int32_t mode, const std::string& target) {
    const std::string area = PrivateAreaPath();
    if (area.empty() || target.empty()) return false;
    if (!EnsurePrivateDir(area + "/quon")) return false;
    if (mode == 6 && !EnsurePrivateDir(area + "/quon/varn")) return false;
    return EnsurePrivateDir(target);
}

}  // namespace

PMPermissionFlags& PMFlags() { return g_flags; }

// Packs the flags as bit 0 updates, bit 1 BIOS, bit 2 Olvex and bit 3 ZM. All allowed gives 0x0F;
// only allowBiosUpdate at 0 gives 0x0D. The & 1 keeps any non-zero junk within its own bit.
std::uint8_t PMPermissionMask(const PMPermissionFlags& flags) {
    return static_cast<std::uint8_t>((flags.allowUpdates & 1) | (flags.allowBiosUpdate & 1) << 1 |
                                     (flags.allowOlvexUpdate & 1) << 2 |
                                     (flags.allowZmUpdate & 1) << 3);
}

const char* PMDataSubdirectory(std::int32_t mode) {
    static const char* const kSubdirectories[] = {"olvex", "bios", "keld", "diags",
                                                  "tvla",  "varn", "qaf",  "common"};
    // Mode 1 gives "olvex", 6 gives "varn", 7 gives "qaf" and 8 gives "common"; 0, 9 and negative
    // modes give null.
    if (mode < 1 || mode > 8) return nullptr;
    return kSubdirectories[mode - 1];
}

void ApplyQAFCtrlFile(const std::string& path, PMPermissionFlags& flags) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return;
    // Whitespace-separated tokens, as "%1023s " reads them: a longer run of
    // characters continues as the next token. Only the first 101 reads count.
    for (int read = 0; read < kMaxTokenReads; ++read) {
        if (std::feof(file)) break;
        int c = std::getc(file);
        while (is_space(c)) c = std::getc(file);
        // Only whitespace was left. The next pass sees feof and stops.
        if (c == EOF) continue;
        std::string token;
        while (c != EOF && !is_space(c) && token.size() < kMaxTokenLength) {
            token += static_cast<char>(c);
            c = std::getc(file);
        }
        // The 1023-character limit cut the run short, so the rest goes back to be read as the next
        // token.
        if (c != EOF && !is_space(c)) {
            std::ungetc(c, file);
        } else {
            while (is_space(c)) c = std::getc(file);
            if (c != EOF) std::ungetc(c, file);
        }
        // Never empty, since the first character was neither space nor EOF. Later tokens override
        // earlier ones for the same flag.
        apply_token(std::move(token), flags);
    }
    std::fclose(file);
}

void ReadQAFCtrlFlags(const std::string& directory) {
    ApplyQAFCtrlFile(directory + "/" + "qaf/QAFCtrl.xml", g_flags);
}

// Always empty, so statuses 2 to 4 record an empty manufacturer name rather than none.
std::string PMGetManufacturerName() { return std::string(); }

bool PMCopyFiles(std::int32_t mode, std::string& source, const std::string& target) {
    const char* subdirectory = PMDataSubdirectory(mode);
    // An unknown mode fails before any device is probed or mounted.
    if (subdirectory == nullptr) return false;
    USBDevice device;
    // Without the sg driver, device discovery uses only the sd disk nodes.
    device.SetSGDriverMissing(!device.isSGDriverLoaded());
    device.SetLabel(kSecureUpdateLabel);
    if (!device.getDevicePath()) {
        std::fprintf(stderr, "Unable to mount SECUPD\n");
        return false;
    }
    source = device.GetMountPoint() + "/" + subdirectory;
    std::fprintf(stderr, "DEBUG: copy command cp -r %s %s \n", source.c_str(), target.c_str());
    bool copied = false;
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        const int status = copy_attempt(source, target, subdirectory);
        if (status == 0) {
            copied = true;
            break;
        }
        std::fprintf(stderr, "Waiting for PM mount %d\n", status);
        platform::sleep_ms(2000);
    }
    // Runs after every mount that succeeded, whether or not a copy did.
    device.UnmountDevice();
    return copied;
}

bool PMPrepareTargetDir(std::int32_t mode, std::string& source, std::string& target) {
    // `target` is set before anything can fail, so callers see the folder name even on failure.
    target = PrivateTargetDir(mode);
    const bool made = make_target(mode, target);
    // The rc and ret values printed use the shell convention: 0 for success, 1 for failure.
    std::fprintf(stderr, "DEBUG: command mkdir -m 0700 %s rc:%d\n", target.c_str(), made ? 0 : 1);
    if (!made) return false;
    const bool emptied = empty_directory(target);
    std::fprintf(stderr, "DEBUG: del command rm -rf %s/* ret:%d\n", target.c_str(),
                 emptied ? 0 : 1);
    if (!emptied) return false;
    return PMCopyFiles(mode, source, target);
}

// Starts a fresh command record for the mode before any IPMI command. Worked case: status 3 with
// both names read gives status 0 and brandType 3. If no files were then copied, brandType drops to
// 2.
int CollectPMData(std::int32_t mode, std::unique_ptr<PMDataRecord>& out) {
    PMNewCommandRecord(mode);
    out = std::make_unique<PMDataRecord>();
    PMDataRecord& record = *out;
    int result = 0;

    if (!PMInitIPMILibrary()) {
        record.status = -1;
        record.brandType = 1;
        record.errorText = "ZRM IPMI Library Initialization failed";
        return 1;
    }

    std::string error;
    const std::int32_t pmStatus = PMGetStatus(error);
    // Any non-zero result of the lockdown command marks the record locked down.
    if (ProcessCommand(kGetLockdown, PMRecord()) != 0) record.lockdown = 1;

    bool runSession = true;
    switch (pmStatus) {
        case 0:
            record.status = 1;
            record.brandType = 0;
            std::fprintf(stderr, "unable to retrieve pm data\n");
            runSession = false;
            break;
        case 1: {
            record.status = 0;
            record.brandType = 1;
            std::string name;
            if (PMGetDefaultBrandName(name, error)) {
                if (!name.empty()) record.defaultBrandName = name;
            } else {
                record.status = -1;
                record.brandType = 1;
                if (!error.empty()) record.errorText = error;
                std::fprintf(stderr, "unable to get default brand name\n");
            }
            break;
        }
        case 2:
        case 3:
        case 4: {
            // On a failed name query, status 4 keeps type 4 while statuses 2 and 3 fall back to
            // type 1.
            const std::int32_t failedType = pmStatus == 4 ? 4 : 1;
            std::string name;
            if (PMGetBrandName(name, error)) {
                if (!name.empty()) {
                    record.brandName = name;
                } else {
                    std::fprintf(stderr, "brandname is null or empty\n");
                    // Makes the call return 1, but status and type still come from the
                    // default-name query below.
                    result = 1;
                }
                std::string defaultName;
                if (PMGetDefaultBrandName(defaultName, error)) {
                    if (!defaultName.empty()) record.defaultBrandName = defaultName;
                    record.status = 0;
                    record.brandType = pmStatus;
                } else {
                    record.status = -1;
                    record.brandType = failedType;
                    if (!error.empty()) record.errorText = error;
                    std::fprintf(stderr, "unable to retrieve default brand name\n");
                }
            } else {
                record.status = -1;
                record.brandType = failedType;
                if (!error.empty()) record.errorText = error;
                std::fprintf(stderr, "unable to get brand name\n");
            }
            break;
        }
        // Covers -1 from a failed status query and any value above 4. Only a non-empty error text
        // makes the result 1.
        default:
            record.status = -1;
            record.brandType = 0;
            if (!error.empty()) {
                record.errorText = error;
                result = 1;
            }
            std::fprintf(stderr, "IPMI command error. Setting PM mode to DEFAULT\n");
            std::fprintf(stderr, "unable to retrieve pm data\n");
            runSession = false;
    }

    // Statuses 1 to 4 only; 0 and the default case skip the disk.
    if (runSession) {
        {
            // The inner scope destroys the device before the fallback reporting below.
            USBDevice device;
            if (!device.UsbAccessAllowed()) {
                std::fprintf(stderr, "USB arbitrator service is running. Please stop it.\n");
            } else {
                device.InstallUdevRules();
                // The rules are installed before the session presents the disk. If the session
                // fails to open, they are removed again at once.
                if (ProcessCommand(kGetPMData, PMRecord()) != 0) {
                    error = "IPMI Command failed";
                    device.UninstallUdevRules();
                } else {
                    std::string source;
                    std::string target;
                    const bool copied = PMPrepareTargetDir(mode, source, target);
                    if (!copied) std::fprintf(stderr, "Error during copy PM files\n");
                    // Ends the session whether or not the copy worked. CleanMountedPartition then
                    // acts only on ESXi, and the rules are removed last.
                    ProcessCommand(kEndSecureUpdate, PMRecord());
                    device.SetLabel(kSecureUpdateLabel);
                    device.CleanMountedPartition();
                    device.UninstallUdevRules();
                    if (copied && !target.empty()) record.filesDirectory = target;
                }
            }
        }
        if (!record.filesDirectory) {
            if (pmStatus == 3) {
                record.brandType = 2;
                std::fprintf(stderr,
                             "Making StringRebrand Eventhough it is completed rebrand because we "
                             "could not able to get PM images from Olvex\n");
            }
            // `error` may also hold text left by an earlier failed brand-name query.
            if (!error.empty()) {
                record.errorText = error;
                std::fprintf(stderr, "Error %s\n", error.c_str());
            }
            std::fprintf(stderr, "unable to retrieve pm data\n");
        }
        if (pmStatus != 1) {
            const std::string manufacturer = PMGetManufacturerName();
            std::fprintf(stderr, "Getting manufacturername %s %llu \n", manufacturer.c_str(),
                         static_cast<unsigned long long>(manufacturer.size()));
            record.manufacturerName = manufacturer;
        }
    }

    PMUnInitIPMILibrary();
    return result;
}

}  // namespace quon::pmdata

extern "C" uint8_t GetIPMIPMDetails(void) {
    using namespace quon::pmdata;
    // Standard error goes to /dev/null for the rest of the process: the
    // collector's diagnostics are not for the console.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return 0xFF;
    std::fflush(stderr);
    // open returned descriptor 2 because standard error was closed. O_CLOEXEC is cleared, so
    // programs run later still inherit it.
    if (null != STDERR_FILENO) {
        const bool redirected = ::dup2(null, STDERR_FILENO) == STDERR_FILENO;
        ::close(null);
        if (!redirected) return 0xFF;
    } else {
        ::fcntl(STDERR_FILENO, F_SETFD, 0);
    }
    // Any exception ends the collection quietly; the mask then reflects whatever the flags held.
    try {
        std::unique_ptr<PMDataRecord> record;
        CollectPMData(kQafMode, record);
        // Flags change only when this run copied files; otherwise they keep earlier values (0x0F
        // if never changed).
        if (record && record->filesDirectory) ReadQAFCtrlFlags(*record->filesDirectory);
        record.reset();
        // Removes the copied files once they have been read.
        RemovePrivateArea();
    } catch (...) {
        // Whatever was not learnt leaves the flags as they were.
    }
    return PMPermissionMask(PMFlags());
}
