// Test set-up for the secure-update disk and the identity-module collector:
// a device probe whose candidate names map to FAT image files, a mounter that
// copies a fixture tree into the mount point, private rule directories, release
// files and work folder, and helpers to make images with dosfstools and to run
// code in a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pmdata/pmdata_testing.h"
#include "platform/pmdata/secure_disk_seams.h"
#include "support/fork_flushed.h"
#include "support/simulated_host.h"

extern char** environ;

namespace quon::pmdata_test {

namespace fs = std::filesystem;

// Runs a host tool (absolute path) and returns its exit status and output.
struct ToolResult {
    int status = -1;
    std::string output;
};

inline ToolResult run_tool(const std::vector<std::string>& argv,
                           const std::filesystem::path& input = "/dev/null") {
    ToolResult result;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            result.output.append(buffer, n);
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipe_fds[0]);
    return result;
}

// mkfs.fat -C IMAGE KIB with extra options (the image must not exist yet).
inline void make_fat_image(const fs::path& image, const std::vector<std::string>& options,
                           int kib) {
    std::vector<std::string> argv{"/usr/sbin/mkfs.fat", "-C"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image.string());
    argv.push_back(std::to_string(kib));
    ToolResult r = run_tool(argv);
    ASSERT_EQ(r.status, 0) << r.output;
}

// The label as fatlabel prints it, line feed removed.
inline std::string fatlabel_of(const fs::path& image) {
    ToolResult r = run_tool({"/usr/sbin/fatlabel", image.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r'))
        r.output.pop_back();
    return r.output;
}

inline std::string rstrip(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A SCSI generic or disk device as the probe answers for it.
struct FakeDevice {
    bool generic = false;     // /dev/sgN: answers the sg queries
    int emulated = 1;         // SG_EMULATED_HOST
    bool answersId = true;    // SG_GET_SCSI_ID / SCSI_IOCTL_GET_IDLUN and BUS_NUMBER
    sg_scsi_id id{};          // generic: its identity
    std::uint32_t idlun = 0;  // disk: scsi_id | lun << 8 | channel << 16
    int bus = 0;              // disk: host number
    fs::path image;           // disk: the device contents; empty reads as /dev/null
};

inline FakeDevice generic_device(int host, int channel, int scsiId, int lun, int emulated = 1) {
    FakeDevice d;
    d.generic = true;
    d.emulated = emulated;
    d.id.host_no = host;
    d.id.channel = channel;
    d.id.scsi_id = scsiId;
    d.id.lun = lun;
    return d;
}

inline FakeDevice disk_device(int host, int channel, int scsiId, int lun, fs::path image) {
    FakeDevice d;
    d.idlun = static_cast<std::uint32_t>(scsiId | lun << 8 | channel << 16 | host << 24);
    d.bus = host;
    d.image = std::move(image);
    return d;
}

class FakeScsiProbe : public pmdata::ScsiProbe {
  public:
    void add(const std::string& path, FakeDevice device) { devices_[path] = std::move(device); }
    // The devices exist only while this says so (the controller presents the disk).
    std::function<bool()> present = [] { return true; };

    int Open(const std::string& path) override {
        ++open_calls_;
        auto it = devices_.find(path);
        if (it == devices_.end() || !present()) return -1;
        const std::string file = it->second.image.empty() ? "/dev/null" : it->second.image.string();
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::lock_guard lock(mutex_);
            open_[fd] = path;
            opened_.push_back(path);
        }
        return fd;
    }
    void Close(int fd) override {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
        ::close(fd);
    }
    bool EmulatedHost(int fd, int& emulated) override {
        const FakeDevice* d = device(fd);
        if (d == nullptr || !d->generic) return false;
        emulated = d->emulated;
        return true;
    }
    bool ScsiId(int fd, sg_scsi_id& id) override {
        const FakeDevice* d = device(fd);
        if (d == nullptr || !d->generic || !d->answersId) return false;
        id = d->id;
        return true;
    }
    bool IdLun(int fd, std::uint32_t idlun[2]) override {
        const FakeDevice* d = device(fd);
        if (d == nullptr || d->generic || !d->answersId) return false;
        idlun[0] = d->idlun;
        idlun[1] = 0;
        return true;
    }
    bool BusNumber(int fd, int& bus) override {
        const FakeDevice* d = device(fd);
        if (d == nullptr || d->generic || !d->answersId) return false;
        bus = d->bus;
        return true;
    }

    int open_calls() const { return open_calls_; }
    std::size_t open_descriptors() {
        std::lock_guard lock(mutex_);
        return open_.size();
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    const FakeDevice* device(int fd) {
        std::lock_guard lock(mutex_);
        auto it = open_.find(fd);
        if (it == open_.end()) return nullptr;
        return &devices_.at(it->second);
    }

    std::map<std::string, FakeDevice> devices_;
    std::mutex mutex_;
    std::map<int, std::string> open_;
    std::vector<std::string> opened_;
    int open_calls_ = 0;
};

struct MountCall {
    std::string device;
    std::string mountPoint;
    std::string fsType;
    unsigned long flags = 0;
    std::string data;
    // The mount point as the mount found it.
    bool privateDir = false;  // a real directory, mode 0700, owned by us, empty
};

// Mounting copies the device's fixture tree into the mount point; unmounting
// empties it again.
class FakeMounter : public pmdata::DiskMounter {
  public:
    std::map<std::string, fs::path> trees;  // device path -> contents
    std::function<bool()> present = [] { return true; };
    int failures = 0;                   // the first mounts that fail
    std::function<void()> after_mount;  // called after every mount call

    int Mount(const std::string& device, const std::string& mountPoint, const std::string& fsType,
              unsigned long flags, const std::string& data) override {
        MountCall call{device, mountPoint, fsType, flags, data};
        struct stat st {};
        call.privateDir = ::lstat(mountPoint.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                          (st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid() &&
                          fs::is_empty(mountPoint);
        mounts.push_back(call);
        int result = 0;
        auto it = trees.find(device);
        if (failures > 0) {
            --failures;
            result = EIO;
        } else if (it == trees.end() || !present()) {
            result = ENXIO;
        } else {
            fs::copy(it->second, mountPoint, fs::copy_options::recursive);
            mounted = mountPoint;
        }
        if (after_mount) after_mount();
        return result;
    }
    int Unmount(const std::string& mountPoint) override {
        unmounts.push_back(mountPoint);
        if (mounted != mountPoint) return EINVAL;
        for (const auto& entry : fs::directory_iterator(mountPoint)) fs::remove_all(entry.path());
        mounted.clear();
        return 0;
    }

    std::vector<MountCall> mounts;
    std::vector<std::string> unmounts;
    std::string mounted;
};

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

inline std::string read_file(const fs::path& path) { return quon::platform_test::read_text(path); }

// Everything the disk code touches, moved into the test's work folder.
class SecureDiskHost : public quon::platform_test::SimulatedHost {
  protected:
    void SetUp() override {
        SimulatedHost::SetUp();
        root = work_dir() / "host";
        for (const char* dir :
             {"etc/udev/rules.d", "lib/udev/rules.d", "run/udev/rules.d", "sbin", "tmp", "images"})
            fs::create_directories(root / dir);
        paths.ruleDirs = {(root / "etc/udev/rules.d/").string(),
                          (root / "lib/udev/rules.d/").string(),
                          (root / "run/udev/rules.d/").string()};
        paths.udevadm = (root / "sbin/udevadm").string();
        write_file(paths.udevadm, "");
        paths.udevcontrol = (root / "sbin/udevcontrol").string();
        paths.halDaemon = (root / "etc/init.d/haldaemon").string();
        paths.sysfsScsiGeneric = (root / "sys/class/scsi_generic").string();
        paths.systemRoot = root.string();
        paths.workBase = (root / "tmp").string();
        paths.esxiVolumes = (root / "vmfs/volumes/").string();
        apply_paths();
        quon::testing::set_scsi_probe_for_testing(&probe);
        quon::testing::set_disk_mounter_for_testing(&mounter);
    }

    void TearDown() override {
        quon::testing::set_scsi_probe_for_testing(nullptr);
        quon::testing::set_disk_mounter_for_testing(nullptr);
        quon::testing::reset_secure_disk_paths_for_testing();
        // A parameterised test's name holds a slash, so its work folder lies one
        // level down; the empty folder above it is removed here.
        const fs::path outer = work_dir().parent_path();
        SimulatedHost::TearDown();
        std::error_code ec;
        if (outer != fs::temp_directory_path() && fs::is_empty(outer, ec)) fs::remove(outer, ec);
    }

    void apply_paths() { quon::testing::set_secure_disk_paths_for_testing(paths); }

    // lsmod lists the sg module besides the IPMI ones when `sgLoaded`.
    int run(const std::vector<std::string>& argv, std::string* output) override {
        if (fs::path(argv[0]).filename() == "lsmod" && output != nullptr) {
            *output = quon::platform_test::kAllIpmiModules;
            if (sgLoaded) *output += "sg                     40960  0\n";
            return 0;
        }
        return SimulatedHost::run(argv, output);
    }

    // Registers /dev/sgN in the sysfs listing and the probe.
    void add_generic(const std::string& name, FakeDevice device) {
        fs::create_directories(paths.sysfsScsiGeneric);
        write_file(fs::path(paths.sysfsScsiGeneric) / name, "");
        probe.add("/dev/" + name, std::move(device));
    }

    // Every file left in the rule directories.
    std::vector<std::string> rule_files() const {
        std::vector<std::string> files;
        for (const auto& dir : paths.ruleDirs) {
            if (!fs::exists(dir)) continue;
            for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
        }
        return files;
    }

    // The udev and mount programs started, by name with their arguments.
    std::vector<std::string> programs_named(const std::string& name) {
        std::vector<std::string> found;
        for (const auto& text : program_names()) {
            if (text.rfind(name, 0) == 0) found.push_back(text);
        }
        return found;
    }

    fs::path root;
    pmdata::SecureDiskPaths paths;
    FakeScsiProbe probe;
    FakeMounter mounter;
    bool sgLoaded = false;
};

// The outcome of code run in a child process.
struct ChildOutcome {
    int status = -1;     // exit status; -1 when it ended by a signal
    std::string result;  // what the body returned
    std::string stderrText;
};

// Runs `body` in a forked child whose standard error is captured; the child's
// changes to the process (file descriptors, process-wide flags) stay there.
inline ChildOutcome run_in_child(const std::function<std::string()>& body) {
    ChildOutcome outcome;
    int result_pipe[2];
    int err_pipe[2];
    if (::pipe(result_pipe) != 0 || ::pipe(err_pipe) != 0) return outcome;
    std::fflush(nullptr);
    pid_t pid = ::quon::testing::fork_flushed();
    if (pid == 0) {
        ::close(result_pipe[0]);
        ::close(err_pipe[0]);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(err_pipe[1]);
        std::string text = body();
        std::fflush(nullptr);
        ssize_t left = static_cast<ssize_t>(text.size());
        const char* p = text.data();
        while (left > 0) {
            ssize_t n = ::write(result_pipe[1], p, static_cast<std::size_t>(left));
            if (n <= 0) break;
            p += n;
            left -= n;
        }
        ::_exit(0);
    }
    ::close(result_pipe[1]);
    ::close(err_pipe[1]);
    // Read both pipes; the result is small, so the error pipe is drained first.
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0)
        outcome.stderrText.append(buffer, n);
    while ((n = ::read(result_pipe[0], buffer, sizeof buffer)) > 0)
        outcome.result.append(buffer, n);
    ::close(result_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace quon::pmdata_test
