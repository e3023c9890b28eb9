// The ESXi host side of the USB-NIC: Enable on a host named "VMkernel" against
// the simulated controller, with the host daemon played by a test thread that
// answers the request file with a completion file, and the virtual-switch
// commands through a recording program runner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "redfish/WYRESXiVirtualSwitchManager.h"
#include "usbnic_test_support.h"

namespace quon::redfish_test {
namespace {

using quon::sim::ControllerState;
using namespace std::chrono_literals;

// What the daemon does with one request.
struct DaemonAnswer {
    // Text writes the text to the completion file. Symlink puts a link there instead of a file.
    // Silent writes nothing, so the flow waits in vain.
    enum Kind { Text, Symlink, Silent } kind = Text;
    std::string text;
};

// Watches for the request file; for each one records its text and mode, puts
// the next scripted answer in place and only then consumes the request, so a
// flow that sees the request gone finds the answer already there.
class FakeDaemon {
  public:
    // thread_ is declared last, so it starts only after every member the loop reads has been
    // initialized.
    FakeDaemon(fs::path request, fs::path completion, std::vector<DaemonAnswer> answers)
        : request_(std::move(request)),
          completion_(std::move(completion)),
          answers_(std::move(answers)),
          thread_([this] { loop(); }) {}
    // Sets stop_ and joins the thread. The loop checks stop_ at least once per millisecond of idle
    // time, so the join returns soon after. A request file that is still present is left in place.
    ~FakeDaemon() {
        stop_ = true;
        thread_.join();
    }

    // The flow's 5 s wait: returns once the daemon has consumed the request
    // (or after a real second, so a broken flow cannot hang the test).
    void await_consumed() {
        // Polls at most 1000 times, 1 ms apart, for the request file to disappear. The fixture's
        // sleeper calls this in place of the flow's daemon check pause, so the flow moves at the
        // daemon's pace instead of waiting the real interval.
        for (int i = 0; i < 1000 && fs::exists(request_); ++i) std::this_thread::sleep_for(1ms);
    }

    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<unsigned> modes() {
        std::lock_guard lock(mutex_);
        return modes_;
    }

  private:
    void loop() {
        while (!stop_) {
            struct stat st {};
            // lstat does not follow links, and only a regular file counts. A symlink at the
            // request path is therefore never taken as a request, and the daemon keeps polling.
            if (::lstat(request_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // Silent is the default answer, used once the scripted answers run out, so any extra
            // request gets no completion.
            DaemonAnswer answer{DaemonAnswer::Silent, ""};
            {
                std::lock_guard lock(mutex_);
                // Recorded under the lock, because the test thread reads these lists through
                // requests() and modes(). The mask keeps only the permission and special bits; for
                // example, a regular file reported as 0100600 records 0600.
                seen_.push_back(read_text(request_));
                modes_.push_back(st.st_mode & 07777);
                if (next_ < answers_.size()) answer = answers_[next_++];
            }
            if (answer.kind == DaemonAnswer::Text) {
                // The answer is written before the request is removed below, the order the class
                // comment relies on.
                write_text(completion_, answer.text);
            } else if (answer.kind == DaemonAnswer::Symlink) {
                // Points at a file saying "0": a link is never followed.
                write_text(completion_.string() + ".target", "0\n");
                fs::create_symlink(completion_.string() + ".target", completion_);
            }
            // Removing the request file is the signal that both await_consumed and the flow watch
            // for.
            fs::remove(request_);
        }
    }

    fs::path request_;
    fs::path completion_;
    std::vector<DaemonAnswer> answers_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<unsigned> modes_;
    // Index of the next scripted answer, advanced once per request; guarded by mutex_.
    std::size_t next_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class UsbnicEsxiTest : public UsbnicHost {
  protected:
    void SetUp() override {
        UsbnicHost::SetUp();
        // The system name VMkernel makes the host probe report ESXi, so Enable takes the daemon
        // path.
        set_system_name("VMkernel");
        request_ = work_dir() / "request.txt";
        completion_ = work_dir() / "completed.txt";
        change_state([](ControllerState& s) { s.usbnic_address = "169.254.1.1"; });
        // Records every requested delay instead of sleeping. At the daemon check interval it waits
        // for the fake daemon instead, so the flow's next check finds the answer already written.
        quon::testing::set_sleeper_for_testing([this](std::uint64_t ms) {
            {
                std::lock_guard lock(sleep_mutex_);
                sleeps.push_back(ms);
            }
            // daemon_ is null in tests that start no daemon; the sleep then returns at once.
            if (ms == WYRESXiVirtualSwitchManager::kDaemonCheckIntervalMs && daemon_)
                daemon_->await_consumed();
        });
    }
    void TearDown() override {
        // Stops the daemon thread before the base teardown, so the thread no longer polls files in
        // the work directory.
        daemon_.reset();
        UsbnicHost::TearDown();
    }

    void start_daemon(std::vector<DaemonAnswer> answers) {
        daemon_ = std::make_unique<FakeDaemon>(request_, completion_, std::move(answers));
    }

    std::vector<std::uint64_t> esxi_sleeps() {
        std::lock_guard lock(sleep_mutex_);
        return sleeps;
    }

    // Records each run as the program's base name followed by every argument in brackets, for
    // example "esxcli [network] [vswitch] ...". An argument that contains spaces, such as the
    // port-group name, stays inside one bracket.
    int run_other(const std::vector<std::string>& argv, std::string* output) override {
        std::lock_guard lock(run_mutex_);
        std::string text = fs::path(argv[0]).filename().string();
        for (std::size_t i = 1; i < argv.size(); ++i) text += " [" + argv[i] + "]";
        run_.push_back(text);
        // Every run receives the same program_output.
        if (output != nullptr) *output = program_output;
        // A run whose recorded text contains any failing_programs entry returns 1 << 8, the wait
        // status of exit code 1. Every other run returns 0.
        for (const auto& failing : failing_programs)
            if (text.find(failing) != std::string::npos) return 1 << 8;
        return 0;
    }

    std::vector<std::string> programs() {
        std::lock_guard lock(run_mutex_);
        return run_;
    }

    // The exact text the daemon must receive: two key=value lines, each ending in a newline.
    static std::string request_lines(const std::string& controller, const std::string& host) {
        return "Olvex_OS_PASSTHROUGH_IP=" + controller + "\nOS_MAPPED_STATIC_IP=" + host + "\n";
    }

    fs::path request_;
    fs::path completion_;
    std::unique_ptr<FakeDaemon> daemon_;
    std::mutex sleep_mutex_;
    std::mutex run_mutex_;
    std::vector<std::string> run_;
    std::vector<std::string> failing_programs;
    std::string program_output;
};

TEST_F(UsbnicEsxiTest, SwitchesOnAndHasTheDaemonMapTheHostAddress) {
    // With 8443 reported as the port, Enable returns the controller's address and that port, and
    // leaves name as it was passed in.
    change_state([](ControllerState& s) { s.https_port = 8443; });
    start_daemon({{DaemonAnswer::Text, "0\n"}});
    WYRImplUsbnicInterface& n = make_nic();
    std::string address;
    std::uint32_t port = 0;
    std::string name = "untouched";
    EXPECT_EQ(n.Enable(&address, &port, &name), 0);
    EXPECT_EQ(address, "169.254.1.1");
    EXPECT_EQ(port, 8443u);
    EXPECT_EQ(name, "untouched");  // the switch-on path names no interface
    EXPECT_TRUE(sim.state().usbnic_on);
    EXPECT_EQ(n.EnabledByThisObject(), 1);

    EXPECT_EQ(daemon_->requests(),
              std::vector<std::string>{request_lines("169.254.1.1", "169.254.1.2")});
    // The request file was created with mode 0600.
    EXPECT_EQ(daemon_->modes(), std::vector<unsigned>{0600});
    // The daemon wrote the completion file, so its absence shows the flow removed it after reading
    // it.
    EXPECT_FALSE(fs::exists(completion_));
    // Exactly one 5000 ms pause was requested during the handshake.
    EXPECT_EQ(count_sleeps(5000), 1);

    // The switch-off goes to the controller this object switched on.
    EXPECT_EQ(n.Disable(), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
}

TEST_F(UsbnicEsxiTest, AUsbnicAlreadyOnStillGoesThroughTheHandshake) {
    // The USB-NIC is already on and the port is reported as 0. Enable maps the 0 to 443, names
    // vmk1 and still sends one daemon request. Because this object did not switch the USB-NIC on,
    // Disable below sends nothing and leaves it on.
    change_state([](ControllerState& s) {
        s.usbnic_on = true;
        s.https_port = 0;  // reported as 0: the HTTPS default
    });
    start_daemon({{DaemonAnswer::Text, "0"}});
    WYRImplUsbnicInterface& n = make_nic();
    std::string address;
    std::uint32_t port = 0;
    std::string name;
    EXPECT_EQ(n.Enable(&address, &port, &name), 0);
    EXPECT_EQ(port, 443u);
    EXPECT_EQ(name, "vmk1");
    EXPECT_EQ(daemon_->requests().size(), 1u);
    EXPECT_EQ(n.EnabledByThisObject(), 0);
    // Found on, so never switched off by this object.
    sim.clear_requests();
    EXPECT_EQ(n.Disable(), 0);
    EXPECT_TRUE(request_hex().empty());
    EXPECT_TRUE(sim.state().usbnic_on);
}

TEST_F(UsbnicEsxiTest, DaemonAnswers) {
    struct Case {
        const char* name;
        DaemonAnswer answer;
        int result;
    };
    // The accepted answers are one or two zero digits after blanks, with any words after the
    // number ignored: "00" passes but "000" fails. Every other answer, including a completion that
    // is a link, gives 0xE000.
    const Case cases[] = {
        {"success with blanks", {DaemonAnswer::Text, "  0  trailing words\n"}, 0},
        {"two digits zero", {DaemonAnswer::Text, "00"}, 0},
        {"failure", {DaemonAnswer::Text, "1\n"}, 0xE000},
        {"empty", {DaemonAnswer::Text, ""}, 0xE000},
        {"blank", {DaemonAnswer::Text, " \n"}, 0xE000},
        {"not a number", {DaemonAnswer::Text, "ok"}, 0xE000},
        {"too long", {DaemonAnswer::Text, "000"}, 0xE000},
        {"unreadable (a link)", {DaemonAnswer::Symlink, ""}, 0xE000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with the USB-NIC off, so Enable switches it on itself.
        change_state([](ControllerState& s) { s.usbnic_on = false; });
        start_daemon({c.answer});
        WYRImplUsbnicInterface& n = make_nic();
        std::string address;
        EXPECT_EQ(n.Enable(&address, nullptr, nullptr), c.result);
        EXPECT_EQ(daemon_->requests().size(), 1u);
        // symlink_status also sees a link without following it, so this checks that the flow
        // removed even a link-shaped completion.
        EXPECT_FALSE(fs::exists(fs::symlink_status(completion_)));
        // A failed enable does not leave behind the USB-NIC it switched on.
        EXPECT_EQ(sim.state().usbnic_on, c.result == 0);
        EXPECT_EQ(n.EnabledByThisObject(), c.result == 0 ? 1 : 0);
        if (c.result != 0) {
            const auto requests = request_hex();
            // On failure, the last controller request is the final request of the switch-off, the
            // same bytes as the last entry of kSwitchOffK16 in the interface tests.
            EXPECT_EQ(requests.back(), "30 cf 00 00 02 00 28 00 00 00");  // last of the switch-off
        }
        // Joins the old daemon thread, so the next case's FakeDaemon starts with its own answer
        // list.
        daemon_.reset();
    }
}

TEST_F(UsbnicEsxiTest, TheDaemonWaitIsBounded) {
    // The daemon never answers. The flow checks kDaemonChecks times at kDaemonCheckIntervalMs,
    // then gives up with 0xE000 and leaves the USB-NIC off.
    start_daemon({{DaemonAnswer::Silent, ""}});
    WYRImplUsbnicInterface& n = make_nic();
    std::string address;
    EXPECT_EQ(n.Enable(&address, nullptr, nullptr), 0xE000);
    EXPECT_EQ(count_sleeps(WYRESXiVirtualSwitchManager::kDaemonCheckIntervalMs),
              WYRESXiVirtualSwitchManager::kDaemonChecks);
    EXPECT_FALSE(sim.state().usbnic_on);
}

TEST_F(UsbnicEsxiTest, OnlyMappableIPv4AddressesReachTheDaemon) {
    // Three reported addresses that cannot be mapped: a last octet of 255, an IPv6 address, and an
    // address followed by more text. Each fails with 0xE002 before a request file is written.
    for (const char* reported : {"169.254.1.255", "fde1:53ba:e9a0:de11::1", "169.254.1.1 x"}) {
        SCOPED_TRACE(reported);
        change_state([&](ControllerState& s) {
            s.usbnic_on = false;
            s.usbnic_address = reported;
        });
        start_daemon({{DaemonAnswer::Text, "0"}});
        WYRImplUsbnicInterface& n = make_nic();
        std::string address;
        EXPECT_EQ(n.Enable(&address, nullptr, nullptr), 0xE002);
        EXPECT_TRUE(daemon_->requests().empty());
        EXPECT_FALSE(sim.state().usbnic_on);
        daemon_.reset();
    }
}

TEST_F(UsbnicEsxiTest, ALinkAtTheRequestPathIsReplacedNotFollowed) {
    const fs::path victim = work_dir() / "victim";
    write_text(victim, "keep");
    // Links at the request path and at its .new sibling both point at victim. The flow must still
    // produce a regular request file with mode 0600 and leave victim reading "keep".
    fs::create_symlink(victim, request_);
    fs::create_symlink(victim, request_.string() + ".new");
    start_daemon({{DaemonAnswer::Text, "0"}});
    WYRImplUsbnicInterface& n = make_nic();
    std::string address;
    EXPECT_EQ(n.Enable(&address, nullptr, nullptr), 0);
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_EQ(daemon_->requests(),
              std::vector<std::string>{request_lines("169.254.1.1", "169.254.1.2")});
    EXPECT_EQ(daemon_->modes(), std::vector<unsigned>{0600});
}

TEST_F(UsbnicEsxiTest, AnUnwritableRequestFileFailsTheEnable) {
    // The request path lies under a directory that does not exist, so the write fails. The result
    // is 0xE000 with no daemon wait, and the USB-NIC ends up off.
    quon::redfish::testing::set_esxi_daemon_files_for_testing(
        (work_dir() / "missing-dir" / "request.txt").string(), completion_.string());
    WYRImplUsbnicInterface& n = make_nic();
    std::string address;
    EXPECT_EQ(n.Enable(&address, nullptr, nullptr), 0xE000);
    EXPECT_EQ(count_sleeps(5000), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
}

TEST_F(UsbnicEsxiTest, ThreeFailedSwitchOnTriesThenAHandshakeGiveE003) {
    // The first status read passes; every later USB-NIC request is refused.
    sim.inject(fault_on(0x30, 0xCF, 0xCC, -1, 1));
    start_daemon({{DaemonAnswer::Text, "0"}});
    WYRImplUsbnicInterface& n = make_nic();
    std::string address;
    // The handshake still runs once, as the single daemon request shows, yet the result is 0xE003
    // and the USB-NIC stays off.
    EXPECT_EQ(n.Enable(&address, nullptr, nullptr), 0xE003);
    EXPECT_EQ(daemon_->requests().size(), 1u);
    EXPECT_FALSE(sim.state().usbnic_on);
}

TEST_F(UsbnicEsxiTest, AStatusReadThatFailsIsReturned) {
    sim.inject(fault_on(0x30, 0xCF, 0xC1));
    start_daemon({});
    WYRImplUsbnicInterface& n = make_nic();
    std::uint8_t state = 7;
    // EnableUsbnicESXi returns the failed read's completion code, 0xC1, resets state from 7 to 0,
    // and sends nothing to the daemon.
    EXPECT_EQ(n.EnableUsbnicESXi(state), 0xC1);
    EXPECT_EQ(state, 0);
    EXPECT_TRUE(daemon_->requests().empty());
}

TEST_F(UsbnicEsxiTest, VirtualSwitchCommandsFromArgumentVectors) {
    WYRESXiVirtualSwitchManager manager("169.254.1.1");
    program_output = "vSwitchOlvexvusb\n   Uplinks: vusb0\n   Portgroups: Olvex Network\n";
    EXPECT_TRUE(manager.SetUpUsbnicEnvironment());
    EXPECT_TRUE(manager.ValidateUsbnicVSwitch());
    EXPECT_EQ(programs(),
              (std::vector<std::string>{
                  "esxcli [network] [vswitch] [standard] [add] [--vswitch-name=vSwitchOlvexvusb]",
                  "esxcli [network] [vswitch] [standard] [uplink] [add] [--uplink-name=vusb0] "
                  "[--vswitch-name=vSwitchOlvexvusb]",
                  "esxcli [network] [vswitch] [standard] [portgroup] [add] "
                  "[--portgroup-name=Olvex Network] [--vswitch-name=vSwitchOlvexvusb]",
                  "esxcli [network] [vswitch] [standard] [portgroup] [policy] [security] [set] "
                  "[-u] [-p] [Olvex Network]",
                  "esxcli [network] [vswitch] [standard] [policy] [security] [set] [-v] "
                  "[vSwitchOlvexvusb] [-f] [false] [-m] [false]",
                  "esxcli [network] [vswitch] [standard] [policy] [failover] [set] [-a=vusb0] "
                  "[-v] [vSwitchOlvexvusb]",
                  "esxcfg-vmknic [-a] [-p] [Olvex Network] [-i] [169.254.1.2] [-n] "
                  "[255.255.255.0]",
                  "esxcli [network] [vswitch] [standard] [list] "
                  "[--vswitch-name=vSwitchOlvexvusb]",
                  "esxcli [network] [vswitch] [standard] [list]",
              }));
}

TEST_F(UsbnicEsxiTest, AMissingPortGroupIsRebuiltOnce) {
    WYRESXiVirtualSwitchManager manager("169.254.1.1");
    // The listing lacks the port group, so validation tears down and rebuilds. With the uplink
    // step failing, the rebuild fails, and validation returns false after one 2000 ms pause.
    program_output = "vSwitchOlvexvusb\n   Uplinks: vusb0\n";
    failing_programs = {"[uplink]"};
    EXPECT_FALSE(manager.ValidateUsbnicVSwitch());
    const auto run = programs();
    // Two lists, three removals, the switch, the failed uplink, three removals again.
    ASSERT_EQ(run.size(), 2u + 3u + 2u + 3u);
    // run[2] is the first removal, the host interface on the port group; run[4], the third
    // removal, removes the switch.
    EXPECT_EQ(run[2], "esxcfg-vmknic [-d] [-p] [Olvex Network]");
    EXPECT_EQ(run[4],
              "esxcli [network] [vswitch] [standard] [remove] "
              "[--vswitch-name=vSwitchOlvexvusb]");
    EXPECT_EQ(count_sleeps(2000), 1);
}

TEST_F(UsbnicEsxiTest, WaitsForTheVirtualNetworkDevice) {
    WYRESXiVirtualSwitchManager manager("169.254.1.1");
    failing_programs = {"lsusb"};
    // lsusb fails every time: six probes with a 2000 ms pause each, then false.
    EXPECT_FALSE(manager.WaitForUsbnicDevice());
    const auto run = programs();
    ASSERT_EQ(run.size(), 6u);
    EXPECT_EQ(run[0], "lsusb [-d] [5a17:0c20]");
    EXPECT_EQ(count_sleeps(2000), 6);

    failing_programs.clear();
    EXPECT_TRUE(manager.WaitForUsbnicDevice());
    // Once lsusb succeeds, the first probe returns true, so seven runs in all: the earlier six
    // plus one.
    EXPECT_EQ(programs().size(), 7u);
}

}  // namespace
}  // namespace quon::redfish_test
