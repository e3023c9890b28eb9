// The simulator checked with real clients of the kernel IPMI interface: in a
// private mount and PID namespace, ipmi-sandbox-setup puts ipmi-sim behind
// /dev/ipmi0, and ipmitool (-I open) and freeipmi's ipmi-raw must get the
// simulator's answers, truncation and faults included.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_controller.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs `script` with bash inside fresh mount and PID namespaces; standard output
// and error go to a file in `dir`.
Outcome run_in_namespace(const fs::path& dir, const std::string& script) {
    const fs::path out = dir / "output.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        FILE* f = std::freopen(out.c_str(), "w", stdout);
        (void)f;
        ::dup2(1, 2);
        ::execl("/usr/bin/unshare", "unshare", "--mount", "--pid", "--fork", "--mount-proc",
                "--propagation", "private", "/bin/bash", "-c", script.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Outcome run;
    ::waitpid(pid, &run.status, 0);
    run.output = read_text(out);
    return run;
}

bool available(const char* path) { return ::access(path, X_OK) == 0; }

class IpmiSimDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || !fs::exists("/dev/fuse") || !available("/usr/bin/unshare") ||
            !available("/usr/bin/ipmitool") || !available("/usr/sbin/ipmi-raw")) {
            GTEST_SKIP() << "needs root, /dev/fuse, unshare, ipmitool and ipmi-raw";
        }
        // Not under /tmp: the namespace covers /tmp with its own tmpfs.
        dir_ = fs::path(QUON_BINARY_DIR) / "tests" / "sim" / ("work-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // The set-up script, then the commands, in one namespace.
    Outcome run(const std::string& sim_options, const std::string& commands) {
        const std::string setup = std::string(QUON_IPMI_SANDBOX_SETUP);
        // The sandbox's own tmpfs mounts, which the set-up script insists on.
        // A checkout under /tmp stays reachable at its own path, as in the sandbox.
        const std::string repo = QUON_SOURCE_DIR;
        const std::string script = "set -u; exec 8<'" + repo +
                                   "'; mount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs "
                                   "/var/log && mount -t tmpfs tmpfs /tmp || exit 98; "
                                   "if [ ! -e '" +
                                   repo + "/tests' ]; then mkdir -p '" + repo +
                                   "' && mount --no-canonicalize --bind /proc/self/fd/8 '" + repo +
                                   "' || exit 97; fi; exec 8<&-; " + setup + " --sim " +
                                   QUON_IPMI_SIM + " --state-dir " + (dir_ / "state").string() +
                                   " -- --record " + (dir_ / "requests.log").string() + " " +
                                   sim_options + " || exit 99; " + commands;
        return run_in_namespace(dir_, script);
    }

    std::string requests() { return read_text(dir_ / "requests.log"); }

    fs::path dir_;
};

TEST_F(IpmiSimDeviceTest, IpmitoolGetsTheSimulatorsAnswers) {
    Outcome r = run("--pm-status 2 --product-name 'Acme Box' --generation 61 --locked 1",
                    "ipmitool -I open raw 0x30 0xa9 0x14 0 0 0; echo rc=$?; "
                    "ipmitool -I open raw 0x30 0xbd; echo rc=$?; "
                    "ipmitool -I open raw 0x30 0xd0 0x01 0x29 0x08 0 0 0; echo rc=$?; "
                    "ipmitool -I open raw 0x30 0x99; echo rc=$?");
    ASSERT_EQ(r.status, 0) << r.output;
    // Product name: selector, length, then the text from response byte 5.
    EXPECT_NE(r.output.find(" 14 08 41 63 6d 65 20 42 6f 78\nrc=0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" 00 00 00 00 00 61\nrc=0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" 01 29 08 00 00 00 00 01\nrc=0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("rsp=0xc1): Invalid command\nrc=1"), std::string::npos) << r.output;
    const std::string log = requests();
    EXPECT_NE(log.find("30 a9 14 00 00 00\n"), std::string::npos) << log;
    EXPECT_NE(log.find("30 bd\n"), std::string::npos);
    EXPECT_NE(log.find("30 99\n"), std::string::npos);
}

TEST_F(IpmiSimDeviceTest, FreeipmiRawGetsTheSimulatorsAnswers) {
    Outcome r = run("--system-id 0a1b --fault cc=c0:30:bd@1",
                    "ipmi-raw -D OPENIPMI 00 06 59 00 c9 00 00; echo rc=$?; "
                    "ipmi-raw -D OPENIPMI 00 30 bd; echo rc=$?; "
                    "ipmi-raw -D OPENIPMI 00 06 02; echo rc=$?");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("rcvd: 59 00 11 1B 0A \nrc=0"), std::string::npos) << r.output;
    // The busy answer (C0) once, as injected.
    EXPECT_NE(r.output.find("rcvd: BD C0 \nrc=0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("rcvd: 02 00 \nrc=0"), std::string::npos) << r.output;
}

TEST_F(IpmiSimDeviceTest, ProductPathThroughTheDevice) {
    // The IPMI library over the real kernel interface (ioctl, ppoll) against the
    // FUSE device: an answer, a stray identifier consumed, a completion code, and
    // a reply one byte too long, which the device truncates with EMSGSIZE.
    const std::string request = std::string(QUON_IPMI_REQUEST);
    Outcome r =
        run("--generation 71 --fault stray:30:bd@1 --fault cc=cc:06:02@1 "
            "--fault overlong=254:30:a9@1",
            request + " 30 bd; " + request + " 06 02; " + request + " 30 a9 12 00 00 00; " +
                request + " 30 a9 12 00 00 00");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("result=0 response=31 bd 00 00 00 00 00 00 71\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("result=0 response=07 02 cc\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("result=320 response=31 a9 10\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("result=0 response=31 a9 00 12 01 00\n"), std::string::npos)
        << r.output;
    // Each request reached the controller once (CC is not retried).
    EXPECT_EQ(requests(), "30 bd\n06 02\n30 a9 12 00 00 00\n30 a9 12 00 00 00\n");
}

TEST_F(IpmiSimDeviceTest, HostDevicesStayUntouched) {
    Outcome r = run("",
                    "test -e /dev/ipmi0 && echo inside=yes; test -e /dev/mem || echo mem=hidden; "
                    "lsmod | grep -c ipmi_");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("inside=yes"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("mem=hidden"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n3\n"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists("/dev/ipmi0"));
    EXPECT_NE(read_text(dir_ / "state" / "kmod.log").find("lsmod"), std::string::npos);
}

TEST_F(IpmiSimDeviceTest, SetupRefusesANamespaceWithoutTheSandboxMounts) {
    // A private namespace without the sandbox's tmpfs mounts, so that even a
    // broken refusal could not touch the host.
    const std::string setup = std::string(QUON_IPMI_SANDBOX_SETUP);
    Outcome r = run_in_namespace(dir_, setup +
                                           " --no-device; echo rc=$?; "
                                           "findmnt -n -o FSTYPE --mountpoint /sys/firmware "
                                           "|| echo firmware-untouched");
    EXPECT_NE(r.output.find("rc=2"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("firmware-untouched"), std::string::npos) << r.output;
}

TEST(SimFaultText, Parses) {
    auto f = quon::sim::parse_fault("cc=c0:30:bd@3");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, quon::sim::FaultKind::CompletionCode);
    EXPECT_EQ(f->completion_code, 0xC0);
    EXPECT_EQ(*f->netfn, 0x30);
    EXPECT_EQ(*f->cmd, 0xBD);
    EXPECT_EQ(f->count, 3);
    auto o = quon::sim::parse_fault("overlong=300");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->size, 300u);
    EXPECT_FALSE(o->netfn);
    EXPECT_FALSE(quon::sim::parse_fault("explode"));
    EXPECT_FALSE(quon::sim::parse_fault("cc=zz"));
}

}  // namespace
