// ipmi-sim's simulated USB-NIC link, inside fresh mount, network and PID
// namespaces (the host's network is never touched): switching the USB-NIC on
// over the FUSE device makes the host end "olvex" appear with the controller
// reachable behind it and its Redfish service (redfish-sim) answering; switching
// off takes the link and the service away. ip and curl are the oracles.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fork_flushed.h"

namespace {

namespace fs = std::filesystem;

// `status` is the raw waitpid status of the unshare child, so comparing it with 0 needs a normal
// exit with code 0. `output` holds standard output and standard error together.
struct Outcome {
    int status = -1;
    std::string output;
};

class SimLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test is skipped rather than failed when root, FUSE, unshare or curl is missing.
        // GTEST_SKIP in SetUp also skips the test body.
        if (::geteuid() != 0 || !fs::exists("/dev/fuse") ||
            ::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
            GTEST_SKIP() << "needs root, /dev/fuse, unshare and curl";
        }
        // The PID in the name keeps concurrent test processes apart. remove_all first clears a
        // folder left behind by an earlier run with the same PID.
        dir_ = fs::temp_directory_path() / ("quon-sim-link-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "mnt");
        fs::create_directories(dir_ / "certs");
        fs::create_directories(dir_ / "fixtures" / "redfish" / "v1");
        // redfish-sim serves this fixture. Finding RootService in curl's output proves that the
        // service answered through the link.
        std::ofstream(dir_ / "fixtures" / "redfish" / "v1" / "index.json")
            << R"({"Id":"RootService"})";
    }
    void TearDown() override {
        // dir_ stays empty when SetUp skipped, so nothing is removed then.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // ipmi-sim with the link and redfish-sim behind it, then `commands`, in
    // one set of private namespaces; $D is the work folder, $IOCTL ipmi-ioctl
    // on the simulated device.
    Outcome run(const std::string& sim_options, const std::string& commands) {
        const std::string d = dir_.string();
        // Paths are single-quoted, so they must contain no single quote. Loopback is brought up
        // because a fresh network namespace starts with it down. exit 99 marks a failed ipmi-sim
        // start, apart from the commands' own status.
        const std::string script =
            "set -u; D='" + d + "'; IOCTL='" + QUON_IPMI_IOCTL + " " + d +
            "/mnt/ipmi0'; ip link set lo up; '" + QUON_IPMI_SIM + "' --mount \"$D/mnt\" " +
            sim_options + " --usbnic-link --link-service '" + QUON_REDFISH_SIM +
            "' --link-service-arg --cert-dir --link-service-arg \"$D/certs\" "
            "--link-service-arg --fixtures --link-service-arg \"$D/fixtures\" || exit 99; " +
            commands;
        const fs::path out = dir_ / "output.txt";
        const pid_t pid = ::quon::testing::fork_flushed();
        // The child sends standard output and error to output.txt and execs unshare. unshare forks
        // bash as PID 1 of a new PID namespace with its own /proc; when bash ends, every other
        // process there, the simulators included, is killed.
        if (pid == 0) {
            FILE* f = std::freopen(out.c_str(), "w", stdout);
            (void)f;
            ::dup2(1, 2);
            ::execl("/usr/bin/unshare", "unshare", "--mount", "--net", "--pid", "--fork",
                    "--mount-proc", "--propagation", "private", "/bin/bash", "-c", script.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        Outcome r;
        ::waitpid(pid, &r.status, 0);
        // The file is read only after the wait, once the script has finished writing.
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        r.output = text.str();
        return r;
    }

    fs::path dir_;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each check echoes a marker word into the output. The trailing true makes the script's status 0
// whatever the last grep gives, so the status reflects only the start of ipmi-sim and the
// namespaces.
TEST_F(SimLinkTest, SwitchingOnMakesTheLinkAndSwitchingOffTakesItAway) {
    const Outcome r =
        run("--usbnic-address 169.254.0.1 --https-port 8443",
            "ip -o link show dev olvex >/dev/null 2>&1 && echo link-before-switch-on; "
            "$IOCTL send:30:cf:00:00:04:00:00:00:2a:00:00:15 recv:64; "
            "ip -o link show dev olvex | grep -q 'olvex.*DOWN' && echo link-down; "
            "ip addr add 169.254.0.2/24 dev olvex && ip link set olvex up; "
            "curl -sk --max-time 10 https://169.254.0.1:8443/redfish/v1; echo; "
            "$IOCTL send:30:cf:00:00:04:00:00:00:2a:00:00:00 recv:64; "
            "ip -o link show dev olvex >/dev/null 2>&1 || echo link-gone; "
            "ps -e -o comm= | grep -q redfish-sim && echo service-left; true");
    // ASSERT stops here on a nonzero status, e.g. 99 from a failed ipmi-sim start, before any
    // marker is checked.
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "link-before-switch-on")) << r.output;
    EXPECT_TRUE(has(r.output, "link-down")) << r.output;
    EXPECT_TRUE(has(r.output, "RootService")) << r.output;
    EXPECT_TRUE(has(r.output, "link-gone")) << r.output;
    EXPECT_FALSE(has(r.output, "service-left")) << r.output;
    // No message beginning "ipmi-sim: USB-NIC link" may appear in the shared output.
    EXPECT_FALSE(has(r.output, "ipmi-sim: USB-NIC link")) << r.output;
}

// The same switch-on runs twice in fresh namespaces. With --usbnic-ipv6, curl reaches the
// controller over IPv6 (the host end also uses nodad); without it, over 169.254.1.1.
TEST_F(SimLinkTest, K17LinkCarriesTheIPv6AddressOrTheLinkLocalOne) {
    const std::string k17_on =
        // Mode 1, then sixteen address bytes and four subnet bytes, all zero.
        "$IOCTL send:30:cf:00:02:18:00:00:00:18:00:01:01"
        ":00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00 recv:64; ";
    const Outcome v6 =
        run("--generation 61 --usbnic-ipv6 fd12:3456:789a:1::1 --https-port 8443",
            k17_on +
                "ip addr add fd12:3456:789a:1::2/64 dev olvex nodad && ip link set olvex up; "
                "curl -sk --max-time 10 'https://[fd12:3456:789a:1::1]:8443/redfish/v1'; echo");
    ASSERT_EQ(v6.status, 0) << v6.output;
    EXPECT_TRUE(has(v6.output, "RootService")) << v6.output;

    // A second run() gets new namespaces but reuses the same work folder and output.txt, which the
    // redirect overwrites.
    const Outcome v4 = run("--generation 61 --https-port 8443",
                           k17_on +
                               "ip addr add 169.254.1.2/24 dev olvex && ip link set olvex up; "
                               "curl -sk --max-time 10 https://169.254.1.1:8443/redfish/v1; echo");
    ASSERT_EQ(v4.status, 0) << v4.output;
    EXPECT_TRUE(has(v4.output, "RootService")) << v4.output;
}

// With --usbnic on, olvex exists before any command runs, so the script configures it straight
// away. The second curl answers only if apply readdressed the peer and restarted the service on
// the new address.
TEST_F(SimLinkTest, AUsbnicOnAtStartHasItsLinkAndMovesWithTheAddress) {
    const Outcome r =
        run("--usbnic on --usbnic-address 169.254.0.1 --https-port 8443",
            "ip link set olvex up && ip addr add 169.254.0.2/16 dev olvex; "
            "curl -sk --max-time 10 https://169.254.0.1:8443/redfish/v1; echo; "
            // The controller is moved to 169.254.1.1 (selector 04 with the text).
            "$IOCTL send:30:cf:00:00:10:00:04:00:31:36:39:2e:32:35:34:2e:31:2e:31:00:00:00:00:00 "
            "recv:64; "
            "ip addr add 169.254.1.2/24 dev olvex; "
            "curl -sk --max-time 10 https://169.254.1.1:8443/redfish/v1 && echo moved-answers");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "RootService")) << r.output;
    // "moved-answers" is echoed only when curl to the new address exits 0.
    EXPECT_TRUE(has(r.output, "moved-answers")) << r.output;
}

}  // namespace
