// The controller's secure-update virtual USB disk (FAT label "SECUPD"): finding
// it among the SCSI generic and disk devices, keeping the desktop automounters
// away from it with udev rules, and mounting it read-only in the run's private
// folder. Diagnostics go to standard error only.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quon::pmdata {

// Operating-system kinds that change behaviour.
inline constexpr std::int32_t kOsRedHat = 0;
inline constexpr std::int32_t kOsSles = 1;
inline constexpr std::int32_t kOsXenServer = 4;
inline constexpr std::int32_t kOsBootImage = 5;
inline constexpr std::int32_t kOsVmwareEsx = 6;
inline constexpr std::int32_t kOsNewBootImage = 9;
inline constexpr std::int32_t kOsCentOs = 12;
inline constexpr std::int32_t kOsVmwareEsxi = 14;

inline constexpr char kSecureUpdateLabel[] = "SECUPD";
inline constexpr char kQuonRulesFile[] = "00-secupd-quon.rules";
inline constexpr char kUsbRulesFile[] = "98-secupdusb.rules";
// The contents of the two rule files, byte for byte.
extern const char kQuonRulesText[];
extern const char kUsbRulesText[];
// The controller's virtual USB device as lsusb shows it (vendor:product).
inline constexpr char kControllerUsbId[] = "ffff:5ec1";

struct SGDeviceEntry {
    sg_scsi_id id{};
    std::string diskPath;  // the /dev/sd device matched to it; empty until matched
};

// "/dev/sd" names: a-z, aa-zz, aaa-zzz for indexes 0 to 18277.
inline constexpr int kDiskNameCount = 18278;
std::string DiskDeviceName(int index);

class USBDevice {
  public:
    // Detects the operating system and whether the VMware USB arbitrator runs.
    USBDevice();
    ~USBDevice();
    USBDevice(const USBDevice&) = delete;
    USBDevice& operator=(const USBDevice&) = delete;

    // Sets m_osType once; false only when the process cannot become root.
    bool getLinuxOSVer();
    // Whether lsmod lists the sg module (always false on ESX and ESXi).
    bool isSGDriverLoaded();
    void SetSGDriverMissing(bool missing) { m_sgDriverMissing = missing; }

    // Writes the rule files into every rule directory that exists and has udev
    // reload them.
    bool InstallUdevRules();
    // Removes them again; always true.
    bool UninstallUdevRules();

    bool GetAllSGDevices();
    bool GetEmulatedSGDevices();
    bool GetSDDevices();
    bool AttachDiskToSGDevice(const std::string& path, const std::uint32_t idlun[2], int bus);
    // Finds the disk whose FAT label begins with m_label; the path is left as it
    // was when none matches (the search still counts as done).
    bool GetDeviceWithLabel(std::string& path);
    std::string GetVolumeLabel(const std::string& path);

    // "/vmfs/volumes/SECUPD/" on ESXi, else the run's private mount point.
    std::string GetMountPoint();
    // Finds and mounts the disk; true when it is mounted (ESXi: visible).
    bool getDevicePath();
    bool UnmountDevice();
    // ESXi: waits until the volume is gone after the session ended.
    bool CleanMountedPartition();

    void SetLabel(const std::string& label) { m_label = label; }
    const std::string& Label() const { return m_label; }
    std::int32_t OSType() const { return m_osType; }
    bool UsbAccessAllowed() const { return m_usbAccessAllowed; }
    const std::map<std::string, SGDeviceEntry>& Devices() const { return m_devices; }
    const std::vector<std::string>& SGDevicePaths() const { return m_sgDevicePaths; }

  private:
    bool WriteRuleFile(const std::string& name, const std::string& directory);
    bool RestartUdevRules();
    bool IsHalDaemonRunning();
    bool RunHalDaemon(const char* action, const char* failed, const char* done);
    bool EsxiVolumeListed();

    std::map<std::string, SGDeviceEntry> m_devices;
    std::vector<std::string> m_sgDevicePaths;
    bool m_sgDriverMissing = false;
    std::string m_label;
    std::int32_t m_osType = -1;
    bool m_usbAccessAllowed = true;
    bool m_halDaemonStopped = false;
};

}  // namespace quon::pmdata
