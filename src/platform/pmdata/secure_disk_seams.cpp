/*
 * Supplies the host access the secure-update disk code uses: a probe and a mounter that call the
 * kernel directly, and the system paths. A single process-wide record, guarded by one mutex, holds
 * a test's replacement probe, mounter and paths. scsi_probe() and disk_mounter() hand out the
 * replacement when one is set, else a function-local kernel object. secure_disk_paths() copies the
 * paths under the same lock. The testing setters write that record under the same mutex.
 */
#include "platform/pmdata/secure_disk_seams.h"

#include <fcntl.h>
#include <scsi/scsi.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/pmdata/pmdata_testing.h"

namespace quon::pmdata {
namespace {

class KernelScsiProbe final : public ScsiProbe {
  public:
    int Open(const std::string& path) override {
        // O_CLOEXEC keeps the descriptor out of programs started later. O_NONBLOCK keeps the open
        // itself from waiting on the device.
        return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    void Close(int fd) override { ::close(fd); }
    bool EmulatedHost(int fd, int& emulated) override {
        return ::ioctl(fd, SG_EMULATED_HOST, &emulated) >= 0;
    }
    bool ScsiId(int fd, sg_scsi_id& id) override { return ::ioctl(fd, SG_GET_SCSI_ID, &id) >= 0; }
    bool IdLun(int fd, std::uint32_t idlun[2]) override {
        return ::ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun) >= 0;
    }
    bool BusNumber(int fd, int& bus) override {
        return ::ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) >= 0;
    }
};

class KernelMounter final : public DiskMounter {
  public:
    int Mount(const std::string& device, const std::string& mountPoint, const std::string& fsType,
              unsigned long flags, const std::string& data) override {
        if (::mount(device.c_str(), mountPoint.c_str(), fsType.c_str(), flags, data.c_str()) == 0)
            return 0;
        // errno is read right after the failed mount, before another call can change it, so the
        // result matches the DiskMounter contract of 0 or an errno value.
        return errno;
    }
    int Unmount(const std::string& mountPoint) override {
        // UMOUNT_NOFOLLOW: the mount point is ours; a link put there is not followed.
        return ::umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
    }
};

struct Seams {
    std::mutex mutex;
    ScsiProbe* probe = nullptr;
    DiskMounter* mounter = nullptr;
    SecureDiskPaths paths;
};

Seams& seams() {
    // A function-local static is initialized once, even when threads race, so every caller shares
    // the same record.
    static Seams* s = new Seams();  // never freed: used until the process ends
    return *s;
}

}  // namespace

ScsiProbe& scsi_probe() {
    static KernelScsiProbe kernel;
    // The lock covers only the reading of the pointer. A replacement must outlive every use of the
    // reference returned here.
    std::lock_guard lock(seams().mutex);
    return seams().probe != nullptr ? *seams().probe : kernel;
}

DiskMounter& disk_mounter() {
    static KernelMounter kernel;
    std::lock_guard lock(seams().mutex);
    return seams().mounter != nullptr ? *seams().mounter : kernel;
}

SecureDiskPaths secure_disk_paths() {
    std::lock_guard lock(seams().mutex);
    // Returned by value, so a caller keeps a snapshot that later setter calls cannot alter.
    return seams().paths;
}

}  // namespace quon::pmdata

namespace quon::testing {

void set_scsi_probe_for_testing(pmdata::ScsiProbe* probe) {
    std::lock_guard lock(pmdata::seams().mutex);
    pmdata::seams().probe = probe;
}

void set_disk_mounter_for_testing(pmdata::DiskMounter* mounter) {
    std::lock_guard lock(pmdata::seams().mutex);
    pmdata::seams().mounter = mounter;
}

void set_secure_disk_paths_for_testing(const pmdata::SecureDiskPaths& paths) {
    std::lock_guard lock(pmdata::seams().mutex);
    pmdata::seams().paths = paths;
}

// {} builds a default SecureDiskPaths, which is the fixed set of paths, for example the work base
// "/tmp".
void reset_secure_disk_paths_for_testing() { set_secure_disk_paths_for_testing({}); }

}  // namespace quon::testing
