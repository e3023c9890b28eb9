/*
 * Finds the controller's secure-update virtual disk and mounts it read-only. Every public step
 * first calls getLinuxOSVer, which caches the OS type in m_osType; ESXi takes its own path
 * throughout. On ESXi the disk is found through esxcli rescans and the volume listing, and never
 * mounted here. Elsewhere, GetAllSGDevices fills m_sgDevicePaths and GetEmulatedSGDevices turns
 * emulated ones into m_devices entries. GetSDDevices attaches sd disk nodes to those entries, and
 * GetDeviceWithLabel picks the first disk whose FAT label starts with m_label. Callers set the
 * label before getDevicePath. InstallUdevRules and UninstallUdevRules are called on the same
 * object, because m_halDaemonStopped carries the HAL state between them.
 */
#include "platform/pmdata/USBDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "platform/platform_hooks.h"
#include "platform/pmdata/fat_label.h"
#include "platform/pmdata/private_area.h"
#include "platform/pmdata/secure_disk_seams.h"

namespace quon::pmdata {

// One rule per virtual-disk model name. last_rule tells udev to process no later rules for a
// matching sd disk.
const char kQuonRulesText[] =
    "KERNEL==\"sd*\", ATTRS{model}==\"SECUPD\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"PIV001\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"PIV002\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"PIV021\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"PIV022\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"PIV101\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"PIV102\", OPTIONS+=\"last_rule\"\n";

// Marks sd disks and USB devices for udisks to ignore and not auto-mount.
const char kUsbRulesText[] =
    "KERNEL==\"sd*\", ENV{UDISKS_PRESENTATION_NOPOLICY}=\"1\"\n"
    "SUBSYSTEMS==\"usb\", ENV{UDISKS_AUTO}=\"0\", ENV{UDISKS_IGNORE}=\"1\"\n"
    "KERNEL==\"sd*\", ENV{UDISKS_IGNORE}=\"1\"\n"
    "\n";

namespace {

// Prefixes each message with this source file and line.
#define USB_LOG(text) LogLine(__FILE__, __LINE__, (text))

void LogLine(const char* file, int line, const std::string& text) {
    std::fprintf(stderr, "%s:%d %s\n", file, line, text.c_str());
}

// getDevicePath's attempts: with the 1000 ms pause, about a minute on Linux.
constexpr int kSearchAttempts = 60;
constexpr int kCleanAttempts = 5;
// /dev/sg0 to /dev/sg4095 are probed when sysfs has no SCSI generic folder.
constexpr int kScsiGenericCandidates = 4096;

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Calls `fn` with each line of the file, read in pieces of at most 1023
// characters, until it returns true; whether it did.
bool any_line(const std::string& path, const std::function<bool(const std::string&)>& fn) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return false;
    char line[1024];
    bool hit = false;
    while (!hit && std::fgets(line, sizeof line, file) != nullptr) hit = fn(line);
    std::fclose(file);
    return hit;
}

// The first piece, with its newline; empty for an unreadable or empty file.
std::string first_line(const std::string& path) {
    std::string first;
    any_line(path, [&](const std::string& line) {
        first = line;
        return true;
    });
    return first;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

bool contains_ignoring_case(const std::string& text, const std::string& part) {
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

// grep -w: the text occurs delimited by characters other than letters, digits
// and underscores.
bool has_word(const std::string& line, const std::string& word) {
    auto word_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    };
    for (std::size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        const bool startOk = at == 0 || !word_char(line[at - 1]);
        const std::size_t end = at + word.size();
        const bool endOk = end >= line.size() || !word_char(line[end]);
        if (startOk && endOk) return true;
    }
    return false;
}

// A final newline adds no empty line; "a\n\nb" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joined(const std::string& directory, const std::string& name) {
    return (std::filesystem::path(directory) / name).string();
}

// Ten characters from 36 letters and digits; sizeof minus 1 leaves out the terminating null.
std::string random_suffix() {
    static std::random_device device;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 10; ++i) suffix += kLetters[device() % (sizeof kLetters - 1)];
    return suffix;
}

// Retries after EINTR and short writes; any other error gives false.
bool write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Builds the kernel's sd names. 0 gives sda and 25 gives sdz. 26 gives sdaa: (0/26)%26 is 'a' and
// 26%26 is 'a'. 701 gives sdzz, and 702 gives sdaaa.
std::string DiskDeviceName(int index) {
    std::string name = "/dev/sd";
    auto letter = [](int n) { return static_cast<char>('a' + n); };
    if (index < 26) {
        name += letter(index);
    } else if (index < 702) {
        name += letter(((index - 26) / 26) % 26);
        name += letter(index % 26);
    } else {
        name += letter((index - 702) / 676);
        name += letter(((index - 26) / 26) % 26);
        name += letter(index % 26);
    }
    return name;
}

USBDevice::USBDevice() {
    getLinuxOSVer();
    std::string output;
    bool running = false;
    // The USB arbitrator is looked for only on ESX and ESXi; any other OS always allows access.
    if (m_osType == kOsVmwareEsx) {
        // "ps aux | grep -v grep | grep -q vmware-usbarbitrator"
        platform::run_program({platform::system_program("ps"), "aux"}, &output);
        for (const std::string& line : lines_of(output)) {
            // A line naming the arbitrator counts only if it does not also contain "grep", as with
            // grep -v grep.
            if (contains(line, "vmware-usbarbitrator") && !contains(line, "grep")) running = true;
        }
    } else if (m_osType == kOsVmwareEsxi) {
        // "ps | grep -i -q vmware-usbarbitrator"
        platform::run_program({platform::system_program("ps")}, &output);
        running = contains_ignoring_case(output, "vmware-usbarbitrator");
    }
    if (running) USB_LOG("usbarbitrator serice is running.. please stop it");
    m_usbAccessAllowed = !running;
}

USBDevice::~USBDevice() { USB_LOG("USBDevice::~USBDevice"); }

bool USBDevice::getLinuxOSVer() {
    // -1 means not yet known, so detection runs until it succeeds once.
    if (m_osType != -1) {
        USB_LOG("getLinuxOSVer OS Version previously set");
        return true;
    }
    // Without root the type stays -1. No OS-specific branch is taken, and the next call tries
    // again.
    if (::setuid(0) != 0) {
        USB_LOG("getLinuxOSVer:user is not root");
        return false;
    }
    auto found = [this](std::int32_t kind, const char* text) {
        m_osType = kind;
        if (text != nullptr) USB_LOG(text);
        return true;
    };
    if (::strcasecmp(platform::system_name().c_str(), "VMkernel") == 0)
        return found(kOsVmwareEsxi, "getLinuxOSVer: ESXi Found");

    const std::string root = secure_disk_paths().systemRoot;
    const std::string vmwareRelease = root + "/etc/vmware-release";
    if (path_exists(vmwareRelease)) {
        if (contains(first_line(vmwareRelease), "VMware ESX "))
            return found(kOsVmwareEsx, "getLinuxOSVer: ESX Found");
        USB_LOG("getLinuxOSVer: Unrecognized VMWare Found");
    }
    const std::string redhatRelease = root + "/etc/redhat-release";
    if (path_exists(redhatRelease)) {
        const std::string line = first_line(redhatRelease);
        const std::string jorvVersion = root + "/jorv-version";
        if (contains(line, "Red Hat")) return found(kOsRedHat, "getLinuxOSVer REDHAT found");
        // Checks in order: Red Hat, XenServer, then CentOS only when jorv-version is absent. If
        // jorv-version exists but lacks the JORV marker, detection falls through to the SuSE and
        // boot-image checks below.
        if (contains(line, "XenServer"))
            return found(kOsXenServer, "getLinuxOSVer Xenserver found");
        if (!path_exists(jorvVersion)) {
            if (contains(line, "Cent")) return found(kOsCentOs, "getLinuxOSVer CentOS found");
        } else if (any_line(jorvVersion, [](const std::string& l) {
                       return contains(l, "JORV_MAJOR_VERSION");
                   })) {
            return found(kOsNewBootImage, "getLinuxOSVer: NEW OMRE(PASQ) Found");
        }
    }
    if (path_exists(root + "/etc/SuSE-release")) return found(kOsSles, "getLinuxOSVer: SLES Found");
    if (any_line(root + "/VERSION",
                 [](const std::string& l) { return contains(l, "JORV_MAJOR_VERSION"); }))
        return found(kOsBootImage, "getLinuxOSVer: OMRE(JORV) Found");
    if (any_line(root + "/VER_INFO",
                 [](const std::string& l) { return contains(l, "PASQ_MAJOR_VERSION"); }))
        return found(kOsBootImage, "getLinuxOSVer: OMRE(PASQ) Found");
    // Anything unrecognised is treated as Red Hat, without a log line.
    return found(kOsRedHat, nullptr);
}

bool USBDevice::isSGDriverLoaded() {
    getLinuxOSVer();
    // ESX and ESXi always report the driver as missing.
    if (m_osType == kOsVmwareEsx || m_osType == kOsVmwareEsxi) {
        USB_LOG("isSGDriverLoaded():ESX or ESXi Found");
        return false;
    }
    // "lsmod | grep -w sg", with the module list searched here.
    USB_LOG("lsmod | grep -w sg");
    std::string output;
    bool loaded = false;
    if (platform::run_program({platform::system_program("lsmod")}, &output) == 0) {
        for (const std::string& line : lines_of(output)) {
            if (has_word(line, "sg")) loaded = true;
        }
    }
    // Logged as a shell exit status: "0" loaded, "1" not. A failed lsmod also reports not loaded.
    USB_LOG(loaded ? "0" : "1");
    return loaded;
}

bool USBDevice::WriteRuleFile(const std::string& name, const std::string& directory) {
    if (!is_directory(directory)) {
        USB_LOG(directory + " Path does not exists to copy udev file");
        return false;
    }
    // The Quon file name gets the model rules; any other name gets the udisks rules.
    const char* text = name == kQuonRulesFile ? kQuonRulesText : kUsbRulesText;
    const std::string target = joined(directory, name);
    USB_LOG("writing " + target);
    // Written beside its final name and renamed over it: udev never sees a
    // partial file, and nothing placed there beforehand is followed or reused.
    // The temporary name does not end in ".rules", so udev ignores it.
    std::string temporary;
    int fd = -1;
    // Up to 16 random names on EEXIST; any other open error stops at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = joined(directory, "." + name + "." + random_suffix());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        USB_LOG("CopyFile fdi file failed");
        return false;
    }
    const bool written =
        ::fchmod(fd, 0644) == 0 && write_all(fd, text, std::strlen(text)) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // On any failure the temporary file is removed and the existing rules file is left as it was.
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        USB_LOG("CopyFile fdi file failed");
        return false;
    }
    return true;
}

bool USBDevice::RestartUdevRules() {
    USB_LOG("securePivel::RestartUdevRules()");
    const SecureDiskPaths paths = secure_disk_paths();
    std::vector<std::string> argv;
    // Prefers udevadm, falls back to udevcontrol, and succeeds without running anything when
    // neither exists.
    if (path_exists(paths.udevadm)) {
        argv = {paths.udevadm, "control", "--reload-rules"};
    } else if (path_exists(paths.udevcontrol)) {
        argv = {paths.udevcontrol, "reload_rules"};
    }
    USB_LOG(platform::command_text(argv));
    if (argv.empty()) return true;
    // Only -1 from run_program counts as failure; a non-zero exit status is accepted.
    if (platform::run_program(argv) == -1) {
        USB_LOG("failed RestartUdevRules");
        return false;
    }
    USB_LOG("RestartUdevRules restarted ");
    return true;
}

bool USBDevice::IsHalDaemonRunning() {
    USB_LOG("Inside securePivel::IsHalDaemonRunning");
    const std::string script = secure_disk_paths().halDaemon;
    if (::access(script.c_str(), X_OK) != 0) return false;
    std::string output;
    if (platform::run_program({script, "status"}, &output) == -1) return false;
    // Only the first 1024 characters of the status output are searched for "running".
    if (output.size() > 1024) output.resize(1024);
    if (!contains(output, "running")) return false;
    USB_LOG("haldaemon is running");
    return true;
}

bool USBDevice::RunHalDaemon(const char* action, const char* failed, const char* done) {
    if (platform::run_program({secure_disk_paths().halDaemon, action}) == -1) {
        USB_LOG(failed);
        return false;
    }
    USB_LOG(done);
    return true;
}

// Each write's result is ignored; without HAL involvement, the result is the reload's result. On
// SLES with HAL running, HAL is stopped after the reload and noted in m_halDaemonStopped. The
// result then depends only on that stop.
bool USBDevice::InstallUdevRules() {
    getLinuxOSVer();
    for (const std::string& directory : secure_disk_paths().ruleDirs) {
        WriteRuleFile(kUsbRulesFile, directory);
        WriteRuleFile(kQuonRulesFile, directory);
    }
    const bool ok = RestartUdevRules();
    if (m_osType == kOsSles) {
        if (IsHalDaemonRunning()) {
            m_halDaemonStopped = true;
            if (!RunHalDaemon("stop", "failed to stop the haldaemon", "stopped haldaemon")) {
                USB_LOG("Udev rule not successfully Installed");
                return false;
            }
            USB_LOG("Udev rule successfully Installed");
            return true;
        }
        m_halDaemonStopped = false;
    }
    USB_LOG(ok ? "Udev rule successfully Installed" : "Udev rule not successfully Installed");
    return ok;
}

bool USBDevice::UninstallUdevRules() {
    getLinuxOSVer();
    for (const std::string& directory : secure_disk_paths().ruleDirs) {
        ::unlink(joined(directory, kUsbRulesFile).c_str());
        ::unlink(joined(directory, kQuonRulesFile).c_str());
    }
    RestartUdevRules();
    // HAL is restarted only if this object stopped it.
    if (m_osType == kOsSles && m_halDaemonStopped)
        RunHalDaemon("start", "failed to start the haldaemon", "started haldaemon");
    USB_LOG("Udev  successfully Uninstalled");
    return true;
}

// Appends without clearing, so repeated searches list paths again. m_devices, keyed by path,
// absorbs the repeats. False only when the sysfs folder exists but cannot be opened.
bool USBDevice::GetAllSGDevices() {
    USB_LOG("USBDevice::GetAllSGDevices Start");
    const std::string sysfs = secure_disk_paths().sysfsScsiGeneric;
    ScsiProbe& probe = scsi_probe();
    if (is_directory(sysfs)) {
        USB_LOG("USBDevice::GetAllSGDevices sysfs_sg_dir exists");
        DIR* dir = ::opendir(sysfs.c_str());
        if (dir == nullptr) return false;
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            m_sgDevicePaths.push_back("/dev/" + name);
        }
        ::closedir(dir);
    } else {
        // Without sysfs: the generic devices that open, /dev/sg0 onwards.
        for (int i = 0; i < kScsiGenericCandidates; ++i) {
            const std::string path = "/dev/sg" + std::to_string(i);
            int fd = probe.Open(path);
            if (fd < 0) continue;
            m_sgDevicePaths.push_back(path);
            probe.Close(fd);
        }
    }
    USB_LOG("USBDevice::GetAllSGDevices Start");
    return true;
}

bool USBDevice::GetEmulatedSGDevices() {
    ScsiProbe& probe = scsi_probe();
    bool entered = false;
    for (const std::string& path : m_sgDevicePaths) {
        int fd = probe.Open(path);
        if (fd < 0) continue;
        int emulated = 0;
        // Only devices that answer as emulated hosts and give a SCSI id get an entry. Its disk
        // path stays empty until GetSDDevices fills it. No such device gives false, and the label
        // search stops.
        if (probe.EmulatedHost(fd, emulated) && emulated != 0) {
            sg_scsi_id id{};
            if (probe.ScsiId(fd, id)) {
                m_devices[path] = SGDeviceEntry{id, std::string()};
                entered = true;
            }
        }
        probe.Close(fd);
    }
    return entered;
}

bool USBDevice::GetSDDevices() {
    ScsiProbe& probe = scsi_probe();
    bool answered = false;
    for (int i = 0; i < kDiskNameCount; ++i) {
        const std::string path = DiskDeviceName(i);
        int fd = probe.Open(path);
        if (fd < 0) continue;
        std::uint32_t idlun[2] = {0, 0};
        int bus = 0;
        // A disk counts only if it answers both queries. With the sg driver, a disk that matches
        // no sg entry is dropped.
        if (probe.IdLun(fd, idlun) && probe.BusNumber(fd, bus)) {
            answered = true;
            if (m_sgDriverMissing) {
                SGDeviceEntry entry;
                entry.diskPath = path;
                m_devices[path] = entry;
            } else {
                AttachDiskToSGDevice(path, idlun, bus);
            }
        }
        probe.Close(fd);
    }
    return answered;
}

bool USBDevice::AttachDiskToSGDevice(const std::string& path, const std::uint32_t idlun[2],
                                     int bus) {
    // Unpacks idlun[0] by bytes: 0x00020103 gives id 3, lun 1, channel 2. The bus number is
    // compared with the entry's host number.
    const int scsiId = static_cast<int>(idlun[0] & 0xFF);
    const int lun = static_cast<int>((idlun[0] >> 8) & 0xFF);
    const int channel = static_cast<int>((idlun[0] >> 16) & 0xFF);
    bool matched = false;
    for (auto& [key, entry] : m_devices) {
        if (entry.id.host_no == bus && entry.id.scsi_id == scsiId && entry.id.lun == lun &&
            entry.id.channel == channel) {
            entry.diskPath = path;
            matched = true;
        }
    }
    return matched;
}

std::string USBDevice::GetVolumeLabel(const std::string& path) {
    ScsiProbe& probe = scsi_probe();
    int fd = probe.Open(path);
    // Empty both when the device cannot be opened and when it has no FAT label.
    if (fd < 0) return {};
    std::string label = FatVolumeLabel(fd);
    probe.Close(fd);
    return label;
}

bool USBDevice::GetDeviceWithLabel(std::string& path) {
    const std::string wanted = m_label;
    USB_LOG("USBDevice::GetDeviceWithLabel Start");
    if (!m_sgDriverMissing) {
        if (!GetAllSGDevices()) {
            USB_LOG("USBDevice::GetAllSGDevices failed");
            return false;
        }
        if (!GetEmulatedSGDevices()) {
            USB_LOG("USBDevice::GetEmulatedSGDevices failed");
            return false;
        }
    }
    if (!GetSDDevices()) {
        USB_LOG("USBDevice::GetSDDevices failed");
        return false;
    }
    for (const auto& [key, entry] : m_devices) {
        if (entry.diskPath.empty()) continue;
        std::string candidate = entry.diskPath;
        USB_LOG(candidate);
        std::string label = GetVolumeLabel(candidate);
        if (label.empty()) {
            // A partitioned disk: the first partition holds the volume.
            candidate += "1";
            label = GetVolumeLabel(candidate);
        }
        USB_LOG(label);
        // A prefix match: a label that begins with m_label and continues further also matches. The
        // first match in m_devices order wins.
        if (!label.empty() && label.compare(0, wanted.size(), wanted) == 0) {
            path = candidate;
            USB_LOG("USBDevice::GetDeviceWithLabel -> found a device");
            USB_LOG(candidate);
            break;
        }
    }
    USB_LOG("USBDevice::GetDeviceWithLabel :End");
    // True even when nothing matched, with `path` unchanged; callers check it for emptiness.
    return true;
}

std::string USBDevice::GetMountPoint() {
    getLinuxOSVer();
    // The ESXi path always ends in SECUPD/, whatever m_label holds.
    if (m_osType == kOsVmwareEsxi) return secure_disk_paths().esxiVolumes + "SECUPD/";
    return PrivateMountPoint();
}

bool USBDevice::EsxiVolumeListed() {
    // "ls /vmfs/volumes/ | grep LABEL": any volume name holding the label.
    DIR* dir = ::opendir(secure_disk_paths().esxiVolumes.c_str());
    if (dir == nullptr) return false;
    bool listed = false;
    while (dirent* entry = ::readdir(dir)) {
        // A substring match over every entry name, "." and ".." included.
        if (std::string(entry->d_name).find(m_label) != std::string::npos) listed = true;
    }
    ::closedir(dir);
    return listed;
}

bool USBDevice::getDevicePath() {
    getLinuxOSVer();
    if (m_osType == kOsVmwareEsxi) {
        const std::string esxcli = platform::system_program("esxcli");
        const std::vector<std::string> rescan = {esxcli, "storage", "filesystem", "rescan"};
        const std::vector<std::string> automount = {esxcli, "storage", "filesystem", "automount"};
        for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
            platform::run_program(rescan);
            // "lsusb | grep -i ID": is the controller's virtual device attached?
            std::string devices;
            // An attempt without the controller's USB id moves on at once, with no pause, so 60
            // such attempts pass quickly.
            if (platform::run_program({platform::system_program("lsusb")}, &devices) != 0 ||
                !contains_ignoring_case(devices, kControllerUsbId))
                continue;
            platform::run_program(automount);
            platform::run_program(rescan);
            platform::sleep_ms(2000);
            // Success on ESXi means the volume is listed; nothing is mounted here.
            if (EsxiVolumeListed()) return true;
            USB_LOG("getDevicePath: Device Not Found and Trying to Find again");
        }
        return false;
    }

    const std::string mountPoint = GetMountPoint();
    USB_LOG("mkdir -m 0700 " + mountPoint);
    if (!EnsurePrivateDir(mountPoint)) {
        // Never mount over a folder that is not our own.
        USB_LOG("mkdir Mount directory Failed.");
        return false;
    }
    // GetDeviceWithLabel leaves it unchanged when nothing matches, so a disk found earlier is
    // tried again after a failed scan.
    std::string device;  // kept across attempts
    for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
        if (GetDeviceWithLabel(device) && !device.empty()) {
            USB_LOG("mount -t vfat -o shortname=mixed,ro,nosuid,nodev,noexec " + device + " " +
                    mountPoint);
            // Read-only, with no set-user-ID files, device nodes or program execution from the
            // disk.
            if (disk_mounter().Mount(device, mountPoint, "vfat",
                                     MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                                     "shortname=mixed") == 0)
                return true;
            USB_LOG("Mount Failed. Re-trying");
        } else {
            USB_LOG("GetDevice Failed. Re-trying");
        }
        platform::sleep_ms(1000);
    }
    return false;
}

bool USBDevice::UnmountDevice() {
    getLinuxOSVer();
    // ESXi has no mount of ours to undo, so it reports false.
    if (m_osType == kOsVmwareEsxi) return false;
    const std::string mountPoint = GetMountPoint();
    USB_LOG("umount " + mountPoint);
    if (disk_mounter().Unmount(mountPoint) == 0) return true;
    USB_LOG("UnMount Failed.");
    return false;
}

bool USBDevice::CleanMountedPartition() {
    getLinuxOSVer();
    if (m_osType != kOsVmwareEsxi) {
        USB_LOG("Leaving CleanMountedPartition");
        return false;
    }
    const std::vector<std::string> rescan = {platform::system_program("esxcli"), "storage",
                                             "filesystem", "rescan"};
    bool removed = false;
    // At most five rescans; a failed rescan pauses and uses up an attempt. True once the volume is
    // no longer listed.
    for (int attempt = 0; attempt < kCleanAttempts && !removed; ++attempt) {
        USB_LOG("Trying to rescan to remove stale SECUPD link");
        if (platform::run_program(rescan) != 0) {
            USB_LOG("Rescan Failed.");
            platform::sleep_ms(2000);
            continue;
        }
        USB_LOG("Trying to find device after rescan");
        if (!EsxiVolumeListed()) {
            USB_LOG("Device Removed, Quitting");
            removed = true;
        } else {
            platform::sleep_ms(2000);
        }
    }
    USB_LOG("Leaving CleanMountedPartition");
    return removed;
}

}  // namespace quon::pmdata
