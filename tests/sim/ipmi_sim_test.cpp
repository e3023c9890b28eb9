// The simulator checked with real clients of the kernel IPMI interface: in a
// private mount and PID namespace, ipmi-sandbox-setup puts ipmi-sim behind
// /dev/ipmi0, and ipmitool (-I open) and freeipmi's ipmi-raw must get the
// simulator's answers, truncation and faults included.
#include <gtest/gtest.h>
#include <linux/ipmi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "redfish/controller_constants.h"
#include "sim_controller.h"
#include "sim_device.h"
#include "support/fork_flushed.h"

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
    pid_t pid = ::quon::testing::fork_flushed();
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

// The sandbox's own tmpfs mounts over /opt, /var/log and /tmp, which the set-up
// script insists on. The checkout (the set-up script) and the build tree (the
// simulator, its tools and the work folder) stay reachable at their own paths
// wherever they lie, /tmp included: held open before, bound back after.
std::string sandbox_mounts() {
    const std::string reach[] = {QUON_SOURCE_DIR, QUON_BINARY_DIR};
    std::string script;
    int fd = 8;
    for (const std::string& dir : reach)
        script += "exec " + std::to_string(fd++) + "<'" + dir + "' || exit 98; ";
    script +=
        "mount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs /var/log && "
        "mount -t tmpfs tmpfs /tmp || exit 98; ";
    fd = 8;
    for (const std::string& dir : reach) {
        const std::string held = "/proc/self/fd/" + std::to_string(fd);
        script += "if [ \"$(stat -L -c %d:%i '" + dir +
                  "' 2>/dev/null)\" != \"$(stat -L -c %d:%i " + held + ")\" ]; then mkdir -p '" +
                  dir + "' && mount --no-canonicalize --bind " + held + " '" + dir +
                  "' || exit 97; fi; exec " + std::to_string(fd++) + "<&-; ";
    }
    return script;
}

class IpmiSimDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || !fs::exists("/dev/fuse") || !available("/usr/bin/unshare") ||
            !available("/usr/bin/ipmitool") || !available("/usr/sbin/ipmi-raw")) {
            GTEST_SKIP() << "needs root, /dev/fuse, unshare, ipmitool and ipmi-raw";
        }
        // In the build tree, which the namespace keeps reachable (sandbox_mounts).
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
        const std::string script = "set -u; " + sandbox_mounts() + before_setup_ + setup +
                                   " --sim " + sim_ + " --state-dir " + (dir_ / "state").string() +
                                   " -- --record " + (dir_ / "requests.log").string() + " " +
                                   sim_options + " || exit 99; " + commands;
        return run_in_namespace(dir_, script);
    }

    std::string requests() { return read_text(dir_ / "requests.log"); }

    // As on a host without kmod: no lsmod, modprobe or rmmod anywhere, hidden in
    // the namespace through overlays of their folders. /usr/bin/yes is covered by
    // a stand-in, as the sandbox covers its programs, to show that such covers
    // outlive the set-up.
    void hide_module_tools() {
        const fs::path stand_in = dir_ / "yes";
        std::ofstream(stand_in) << "#!/bin/sh\necho covered\n";
        fs::permissions(stand_in, fs::perms(0755));
        before_setup_ =
            "for d in /usr/sbin /usr/bin; do l=/tmp/hidden$(echo $d | tr / -); "
            "mkdir -p $l/u $l/w && mount -t overlay overlay -o "
            "lowerdir=$d,upperdir=$l/u,workdir=$l/w $d || exit 96; done; "
            "rm -f /usr/sbin/lsmod /usr/sbin/modprobe /usr/sbin/rmmod /usr/bin/lsmod "
            "/usr/bin/kmod || exit 96; mount --bind " +
            stand_in.string() + " /usr/bin/yes || exit 96; ";
    }

    fs::path dir_;
    std::string sim_ = QUON_IPMI_SIM;
    std::string before_setup_;  // shell commands run in the namespace before the set-up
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

TEST_F(IpmiSimDeviceTest, UsbnicStateAndTokenThroughTheDevice) {
    auto hex = [](const auto& bytes) {
        std::string text;
        char b[4];
        for (std::uint8_t v : bytes) {
            std::snprintf(b, sizeof b, " %02x", v);
            text += b;
        }
        return text;
    };
    const std::uint32_t n = quon::redfish::kMakerEnterpriseNumber;
    const std::vector<std::uint8_t> iana = {static_cast<std::uint8_t>(n & 0xFF),
                                            static_cast<std::uint8_t>((n >> 8) & 0xFF),
                                            static_cast<std::uint8_t>((n >> 16) & 0xFF)};
    const std::string request = std::string(QUON_IPMI_REQUEST);
    const fs::path token = dir_ / "token";
    Outcome r =
        run("--bmc-kind openbmc --usbnic on --usbnic-address 169.254.3.1 "
            "--https-port 8443 --token-length 20 --token-file " +
                token.string(),
            request + " 30 a2 10 00 00 00 00 00; " + request + " 30 cf 01 00 04 00 00 00 00; " +
                request + " 2e 02" + hex(iana) + " 00 0c 00 00 00 ff; " + request +
                " 30 d6 01 00 01 00 00 00; " + request + " 30 d6 00 06 08 00 00 00 08 00" +
                hex(quon::redfish::kOAuthRequesterId) + "; " + request +
                " 30 d6 01 06 14 00 02 00; " + request + " 30 cf 00 00 04 00 00 00 2a 00 00 00; " +
                request + " 30 cf 01 00 04 00 00 00 00");
    ASSERT_EQ(r.status, 0) << r.output;
    // The OpenBMC-based kind refuses the connected-controller request.
    EXPECT_NE(r.output.find("result=0 response=31 a2 c1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("result=0 response=31 cf 00 00 00 00 00 00 00 00 15 00\n"),
              std::string::npos)
        << r.output;
    // The port, little-endian at data bytes 20 and 21.
    std::vector<std::uint8_t> port(29, 0);
    std::copy(iana.begin(), iana.end(), port.begin());
    port[20] = 0xFB;
    port[21] = 0x20;
    EXPECT_NE(r.output.find("result=0 response=2f 02 00" + hex(port) + "\n"), std::string::npos)
        << r.output;
    // The address length, big-endian.
    EXPECT_NE(r.output.find("result=0 response=31 d6 00 00 00 00 00 00 0b\n"), std::string::npos)
        << r.output;
    // The token handed out after the identification is in the file and in the chunk.
    const std::string handed = read_text(token);
    ASSERT_EQ(handed.size(), 20u);
    EXPECT_NE(r.output.find("result=0 response=31 d6 00 06 14 00 02 00" + hex(handed) + "\n"),
              std::string::npos)
        << r.output;
    // Switched off.
    EXPECT_NE(r.output.find("result=0 response=31 cf 00 00 00 00 00 00 00 00 00 00\n"),
              std::string::npos)
        << r.output;
}

TEST_F(IpmiSimDeviceTest, FakeModuleToolsStandInWhereTheHostHasNone) {
    const bool host_has_modprobe = fs::exists("/usr/sbin/modprobe");
    hide_module_tools();
    const std::string request = std::string(QUON_IPMI_REQUEST);
    Outcome r = run("--generation 71",
                    "echo modules=$(lsmod | grep -c ipmi_); for t in lsmod modprobe rmmod; do "
                    "test -x /usr/sbin/$t && echo found=$t; done; yes; time -p " +
                        request + " 30 bd");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("modules=3\n"), std::string::npos) << r.output;
    for (const char* tool : {"lsmod", "modprobe", "rmmod"})
        EXPECT_NE(r.output.find(std::string("found=") + tool + "\n"), std::string::npos)
            << r.output;
    EXPECT_NE(r.output.find("covered\n"), std::string::npos) << r.output;
    // The product finds its modules loaded: an answer, and no unload pauses.
    EXPECT_NE(r.output.find("result=0 response=31 bd 00 00 00 00 00 00 71\n"), std::string::npos)
        << r.output;
    const std::size_t real = r.output.find("real ");
    ASSERT_NE(real, std::string::npos) << r.output;
    EXPECT_LT(std::stod(r.output.substr(real + 5)), 2.0) << r.output;
    const std::string kmod = read_text(dir_ / "state" / "kmod.log");
    EXPECT_NE(kmod.find("lsmod"), std::string::npos) << kmod;
    EXPECT_EQ(kmod.find("modprobe"), std::string::npos) << kmod;
    // The host keeps its folders as they are.
    EXPECT_EQ(fs::exists("/usr/sbin/modprobe"), host_has_modprobe);
    EXPECT_NE(read_text("/usr/bin/yes").find("ELF"), std::string::npos);
}

struct BrokenSimulator {
    const char* name;
    const char* program;  // written to the work folder; empty: not there at all
    const char* message;
    friend std::ostream& operator<<(std::ostream& os, const BrokenSimulator& c) {
        return os << c.name;
    }
};

class IpmiSimSetupFailure : public IpmiSimDeviceTest,
                            public ::testing::WithParamInterface<BrokenSimulator> {};

TEST_P(IpmiSimSetupFailure, StopsWithAMessageNamingWhatFailed) {
    sim_ = (dir_ / "ipmi-sim").string();
    if (*GetParam().program != '\0') {
        std::ofstream(sim_) << GetParam().program;
        fs::permissions(sim_, fs::perms(0755));
    }
    Outcome r = run("", "echo set-up-passed");
    EXPECT_EQ(r.status, 99 << 8) << r.output;
    EXPECT_EQ(r.output.find("set-up-passed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(std::string("ipmi-sandbox-setup: ") + GetParam().message),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(sim_), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Simulators, IpmiSimSetupFailure,
    ::testing::Values(BrokenSimulator{"Missing", "", "the simulator ipmi-sim is missing"},
                      BrokenSimulator{"FailsToMount",
                                      "#!/bin/sh\necho 'fuse: device not found' >&2\nexit 1\n",
                                      "ipmi-sim ("},
                      BrokenSimulator{"EndsWithoutMounting", "#!/bin/sh\nexit 0\n", "ipmi-sim ("}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver's queue through the FUSE device: raw ioctls with a client's
// mistakes, then what is still queued. Get Device ID (06 01) answers 16 bytes.
struct QueueCase {
    const char* name;
    const char* steps;
    std::vector<std::string> lines;  // each line of output starts with one of these, in order
    const char* requests;
    friend std::ostream& operator<<(std::ostream& os, const QueueCase& c) { return os << c.name; }
};

class IpmiSimDeviceQueue : public IpmiSimDeviceTest,
                           public ::testing::WithParamInterface<QueueCase> {};

TEST_P(IpmiSimDeviceQueue, KeepsMessagesQueuedAsTheDriverDoes) {
    Outcome r = run("", std::string(QUON_IPMI_IOCTL) + " /dev/ipmi0 " + GetParam().steps);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> got;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) got.push_back(line);
    ASSERT_EQ(got.size(), GetParam().lines.size()) << r.output;
    // An expected line ending in a line feed is the whole line, any other its start.
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string& want = GetParam().lines[i];
        if (want.back() == '\n') {
            EXPECT_EQ(got[i] + "\n", want);
        } else {
            EXPECT_EQ(got[i].rfind(want, 0), 0u) << got[i];
        }
    }
    EXPECT_EQ(requests(), GetParam().requests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpmiSimDeviceQueue,
    ::testing::Values(QueueCase{"PlainReceiveTooSmallKeepsTheMessageAtTheHead",
                                "send:06:01 send:30:bd recv:4 recv:64 recv:64",
                                {"send:06:01 -> ok", "send:30:bd -> ok", "recv:4 -> EMSGSIZE\n",
                                 "recv:64 -> ok msgid=1 netfn=07 cmd=01 data=00 20 81 01 23",
                                 "recv:64 -> ok msgid=2 netfn=31 cmd=bd data=00"},
                                "06 01\n30 bd\n"},
                      QueueCase{"TruncatingReceiveHandsOverAndRemoves",
                                "send:06:01 trunc:4 recv:64",
                                {"send:06:01 -> ok",
                                 "trunc:4 -> EMSGSIZE msgid=1 netfn=07 cmd=01 data=00 20 81 01\n",
                                 "recv:64 -> EAGAIN\n"},
                                "06 01\n"},
                      QueueCase{"UnwritableDataBufferKeepsTheMessage",
                                "send:06:01 recv-fault recv:64",
                                {"send:06:01 -> ok", "recv-fault -> EFAULT\n",
                                 "recv:64 -> ok msgid=1 netfn=07 cmd=01 data=00 20 81 01 23"},
                                "06 01\n"},
                      QueueCase{"UnwritableAddressBufferKeepsTheMessage",
                                "send:06:01 recv-addr-fault recv:64",
                                {"send:06:01 -> ok", "recv-addr-fault -> EFAULT\n",
                                 "recv:64 -> ok msgid=1 netfn=07 cmd=01 data=00 20 81 01 23"},
                                "06 01\n"},
                      QueueCase{"ShortAddressBufferKeepsTheMessage",
                                "send:06:01 recv-short-addr recv:64",
                                {"send:06:01 -> ok", "recv-short-addr -> EINVAL\n",
                                 "recv:64 -> ok msgid=1 netfn=07 cmd=01 data=00 20 81 01 23"},
                                "06 01\n"},
                      QueueCase{"NullDataIsSentAsNoDataWhateverItsLength",
                                "send-null:06:01:300 recv:64",
                                {"send-null:06:01:300 -> ok",
                                 "recv:64 -> ok msgid=1 netfn=07 cmd=01 data=00 20 81 01 23"},
                                "06 01\n"},
                      QueueCase{"UnreadableDataSendsNothing",
                                "send-fault:06:01:3 recv:64",
                                {"send-fault:06:01:3 -> EFAULT\n", "recv:64 -> EAGAIN\n"},
                                ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The in-process device of the unit tests keeps the same queue: a null buffer
// stands for one the driver cannot reach.
class SimDeviceQueue : public ::testing::Test {
  protected:
    int send(std::uint8_t netfn, std::uint8_t cmd, unsigned char* data, unsigned short length) {
        ipmi_system_interface_addr to{IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
        ipmi_req request{};
        request.addr = reinterpret_cast<unsigned char*>(&to);
        request.addr_len = sizeof to;
        request.msgid = ++msgid_;
        request.msg = {netfn, cmd, length, data};
        return device_.Send(fd_, request) == 0 ? 0 : errno;
    }
    // The errno of a receive (0 on success) into `capacity` data bytes.
    int receive(unsigned short capacity, bool null_data = false, int addr_len = -1) {
        received_ = {};
        received_.addr = reinterpret_cast<unsigned char*>(&from_);
        received_.addr_len = addr_len < 0 ? static_cast<int>(sizeof from_) : addr_len;
        received_.msg.data = null_data ? nullptr : data_;
        received_.msg.data_len = capacity;
        return device_.Receive(fd_, received_) == 0 ? 0 : errno;
    }

    quon::sim::SimController controller_;
    quon::sim::SimIpmiDevice device_{controller_};
    int fd_ = device_.Open("/dev/ipmi0");
    long msgid_ = 0;
    ipmi_recv received_{};
    ipmi_system_interface_addr from_{};
    unsigned char data_[64] = {};
};

TEST_F(SimDeviceQueue, FailedReceivesKeepTheMessageAtTheHead) {
    ASSERT_EQ(send(0x06, 0x01, nullptr, 0), 0);
    ASSERT_EQ(send(0x30, 0xBD, nullptr, 0), 0);
    EXPECT_EQ(receive(sizeof data_, /*null_data=*/true), EFAULT);
    EXPECT_EQ(receive(sizeof data_, false, /*addr_len=*/4), EINVAL);
    ASSERT_EQ(receive(sizeof data_), 0);
    EXPECT_EQ(received_.msgid, 1);
    EXPECT_EQ(received_.msg.data_len, 16);
    ASSERT_EQ(receive(sizeof data_), 0);
    EXPECT_EQ(received_.msgid, 2);
    EXPECT_EQ(receive(sizeof data_), EAGAIN);
}

TEST_F(SimDeviceQueue, TruncatingReceiveHandsOverAndRemoves) {
    ASSERT_EQ(send(0x06, 0x01, nullptr, 0), 0);
    EXPECT_EQ(receive(4), EMSGSIZE);
    EXPECT_EQ(received_.msgid, 1);
    EXPECT_EQ(received_.msg.data_len, 4);
    EXPECT_EQ(data_[1], 0x20);
    EXPECT_EQ(receive(sizeof data_), EAGAIN);
}

TEST_F(SimDeviceQueue, NullDataIsSentAsNoData) {
    ASSERT_EQ(send(0x30, 0xBD, nullptr, 300), 0);
    ASSERT_EQ(controller_.requests().size(), 1u);
    EXPECT_EQ(controller_.requests()[0].hex(), "30 bd");
    EXPECT_EQ(receive(sizeof data_), 0);
}

TEST(SimFaultText, Parses) {
    auto f = quon::sim::parse_fault("cc=c0:30:bd@3");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, quon::sim::FaultKind::CompletionCode);
    EXPECT_EQ(f->completion_code, 0xC0);
    EXPECT_EQ(*f->netfn, 0x30);
    EXPECT_EQ(*f->cmd, 0xBD);
    EXPECT_EQ(f->count, 3);
    EXPECT_TRUE(f->data.empty());
    auto o = quon::sim::parse_fault("overlong=300");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->size, 300u);
    EXPECT_FALSE(o->netfn);
    auto d = quon::sim::parse_fault("noanswer:30:cf:00001000aB@-1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, quon::sim::FaultKind::NoAnswer);
    EXPECT_EQ(d->data, (std::vector<std::uint8_t>{0x00, 0x00, 0x10, 0x00, 0xAB}));
    EXPECT_EQ(d->count, -1);
    auto c = quon::sim::parse_fault("cut=1:30:cf:0102@-1+1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, quon::sim::FaultKind::Cut);
    EXPECT_EQ(c->size, 1u);
    EXPECT_EQ(c->data, (std::vector<std::uint8_t>{0x01, 0x02}));
    EXPECT_EQ(c->count, -1);
    EXPECT_EQ(c->after, 1);
    for (const char* bad :
         {"explode", "cc=zz", "cc=cc:30:cf:000", "cc=cc:30:cf:", "cc=cc:30:cf:0g", "cc=cc:30:cf:+1",
          "cc=cc:30:cf:00:00", "cut=1@1+", "cut=1@1+-2", "cut=1@1x", "cut=1@+1"})
        EXPECT_FALSE(quon::sim::parse_fault(bad)) << bad;
}

// A cut answer ends after its first bytes, completion code first; requests
// let through before the cut are answered whole.
TEST(SimFaultText, CutAnswersEndAfterTheirFirstBytes) {
    quon::sim::SimController controller;
    auto fault = quon::sim::parse_fault("cut=3:30:d0@-1+1");
    ASSERT_TRUE(fault);
    controller.inject(*fault);
    std::vector<std::size_t> sizes;
    for (long msgid = 1; msgid <= 3; ++msgid) {
        const auto replies =
            controller.handle({0x30, 0xD0, {0x01, 0x29, 0x08, 0x00, 0x00, 0x00}}, msgid);
        ASSERT_EQ(replies.size(), 1u);
        sizes.push_back(replies[0].data.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{9, 3, 3}));
}

// A fault with data bytes hits one sub-command of a command alone: here the
// controller-address request, the second of the USB-NIC's switch-on, while
// the status reads and the other setters of the same command go through.
TEST(SimFaultText, DataBytesPickOneSubCommand) {
    struct Case {
        const char* fault;
        std::vector<std::uint8_t> refused;  // completion code of each request
    };
    // An address setter with an empty text: the selector, then 16 zero bytes.
    auto setter = [](std::uint8_t selector) {
        std::vector<std::uint8_t> data(22, 0x00);
        data[2] = 0x10;
        data[4] = selector;
        return data;
    };
    // Mode on, controller address, host address, subnet, status read, and the
    // controller address once more.
    const std::vector<std::vector<std::uint8_t>> sequence = {
        {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x15},
        setter(0x10),
        setter(0x14),
        {0x00, 0x00, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00},
        setter(0x10),
    };
    const Case cases[] = {
        {"cc=cc:30:cf:0000100010", {0, 0xCC, 0, 0, 0, 0}},
        {"cc=cc:30:cf:0000100010@-1", {0, 0xCC, 0, 0, 0, 0xCC}},
        {"cc=cc:30:cf:00001000", {0, 0xCC, 0, 0, 0, 0}},
        {"cc=cc:30:cf:00001000@2", {0, 0xCC, 0xCC, 0, 0, 0}},
        {"cc=cc:30:cf:0000040024", {0, 0, 0, 0xCC, 0, 0}},
        {"cc=cc:30:cf:01", {0, 0, 0, 0, 0xCC, 0}},
        // Longer than the request's data: matches nothing.
        {"cc=cc:30:cf:01000400000000ff", {0, 0, 0, 0, 0, 0}},
        {"cc=cc:30:bd:0000100010", {0, 0, 0, 0, 0, 0}},
        {"cc=cc:30:cf", {0xCC, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        quon::sim::SimController controller;
        auto fault = quon::sim::parse_fault(c.fault);
        ASSERT_TRUE(fault);
        controller.inject(*fault);
        std::vector<std::uint8_t> codes;
        long msgid = 0;
        for (const auto& data : sequence) {
            const auto replies = controller.handle({0x30, 0xCF, data}, ++msgid);
            ASSERT_EQ(replies.size(), 1u);
            ASSERT_FALSE(replies[0].data.empty());
            codes.push_back(replies[0].data[0]);
        }
        EXPECT_EQ(codes, c.refused);
    }
}

}  // namespace
