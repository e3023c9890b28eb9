// What the secure-update virtual disk code reaches on the host: the SCSI
// generic and disk devices, mounting, and a handful of fixed system paths.
// The product always uses the real ones; only tests replace them
// (platform/pmdata/pmdata_testing.h), since a test host has no controller disk,
// no vfat mount rights to spare and no udev rules it may touch.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quon::pmdata {

// The kernel calls made on candidate devices.
class ScsiProbe {
  public:
    virtual ~ScsiProbe() = default;
    // Opens read-only and non-blocking: a descriptor, or -1.
    virtual int Open(const std::string& path) = 0;
    virtual void Close(int fd) = 0;
    // SG_EMULATED_HOST
    virtual bool EmulatedHost(int fd, int& emulated) = 0;
    // SG_GET_SCSI_ID
    virtual bool ScsiId(int fd, sg_scsi_id& id) = 0;
    // SCSI_IOCTL_GET_IDLUN: scsi_id in bits 0-7, lun 8-15, channel 16-23 of idlun[0].
    virtual bool IdLun(int fd, std::uint32_t idlun[2]) = 0;
    // SCSI_IOCTL_GET_BUS_NUMBER
    virtual bool BusNumber(int fd, int& bus) = 0;
};

// Mounting and unmounting, as mount(2) and umount2(2): 0 or an errno value.
class DiskMounter {
  public:
    virtual ~DiskMounter() = default;
    virtual int Mount(const std::string& device, const std::string& mountPoint,
                      const std::string& fsType, unsigned long flags, const std::string& data) = 0;
    virtual int Unmount(const std::string& mountPoint) = 0;
};

struct SecureDiskPaths {
    // The udev rule directories, in the order the rules are installed.
    std::vector<std::string> ruleDirs{"/etc/udev/rules.d/", "/lib/udev/rules.d/",
                                      "/run/udev/rules.d/"};
    std::string udevadm = "/sbin/udevadm";
    std::string udevcontrol = "/sbin/udevcontrol";
    std::string halDaemon = "/etc/init.d/haldaemon";
    std::string sysfsScsiGeneric = "/sys/class/scsi_generic";
    // Prefixed to the release files the operating-system detection reads
    // ("/etc/redhat-release", "/VERSION", ...).
    std::string systemRoot;
    // Where each run creates its private folders (mount point, copy targets).
    std::string workBase = "/tmp";
    // ESXi: the volumes folder, its trailing slash included.
    std::string esxiVolumes = "/vmfs/volumes/";
};

ScsiProbe& scsi_probe();
DiskMounter& disk_mounter();
SecureDiskPaths secure_disk_paths();

}  // namespace quon::pmdata
