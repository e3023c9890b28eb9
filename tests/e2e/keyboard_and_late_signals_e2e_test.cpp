// Signals a person sends from the keyboard, and a signal that comes late, in
// whole K17 runs in the sandbox. Ctrl-C (SIGINT to the run's process group, as
// a terminal sends it) while the execution installer runs lets the installer
// run to its end, and then ends the run, saying so; during extraction (Ctrl-\, SIGTERM and
// SIGHUP alike) and at the interactive flow's question it ends the run
// through its shut-down: the log closed with its exit-code line, the USB-NIC
// off, no lock and no extraction folder left (and at the question, the
// console saying that the update was not applied, not that the user chose
// so). SIGTERM that comes once the update was applied and its reboot asked
// for shortens the clean-up but keeps the update's exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "k17_package_runs.h"

namespace quon::e2e {
namespace {

using std::chrono::seconds;

class KeyboardAndLateSignalsE2E : public K17PackageRuns {
  protected:
    // The K17 package whose execution installer marks its start and end in the
    // record folder and takes four seconds of real time in between (the
    // runner's clock may be sped up); `reboot` makes it report that the update
    // needs a reboot. `filler_mib` adds a payload member of that many MiB of
    // random bytes, compressed with bzip2, whose unpacking takes seconds.
    void build_slow_package(bool reboot, int filler_mib = 0) {
        build_package("BIOS");
        const fs::path dir = work_ / "package";
        const fs::path installer = dir / "l64" / "qsupdate";
        std::string text = read_file(installer).value();
        text.insert(text.find('\n') + 1,
                    "unset LD_PRELOAD FAKETIME\ntouch /mnt/record/qsupdate.started\nsleep 4\n");
        text.insert(text.find("cat <<XML"), "touch /mnt/record/qsupdate.finished\n");
        if (reboot) {
            const std::string none = "<RebootRequired>0</RebootRequired>";
            text.replace(text.find(none), none.size(), "<RebootRequired>1</RebootRequired>");
        }
        write_file(installer, text);
        PackageOptions options{.runner = QUON_RUNNER_EXE};
        if (filler_mib > 0) {
            std::ifstream random("/dev/urandom", std::ios::binary);
            std::string bytes(static_cast<std::size_t>(filler_mib) << 20, '\0');
            random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            write_file(dir / "payload" / "filler.bin", bytes);
            options.method_for = {"payload/filler.bin=bzip2"};
        }
        make_package(dir, io_ / kPackageFile, options);
    }

    void start_controller(std::vector<std::string> faults = {}) {
        faults.insert(faults.begin(), {"--usbnic", "off"});
        start(faults, {.fixtures = "all_allowed", .script = "olvex_ready.json"});
        ASSERT_FALSE(usbnic_link_up());
    }

    // A silent run as a shell starts a job: in a process group of its own,
    // which a terminal's Ctrl-C reaches whole. Its clock runs ten times faster.
    Process start_job(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"/mnt/" + kPackageFile};
        argv.insert(argv.end(), options.begin(), options.end());
        argv = sped_up(argv, 10);
        argv.insert(argv.begin(), {"setsid", "-w"});
        return box_->start(argv);
    }

    // What the terminal sends for Ctrl-C (INT) or Ctrl-\ (QUIT): the signal to
    // the whole process group of the run.
    void press(const std::string& sig) {
        const std::string pid = runner_pid();
        ASSERT_FALSE(pid.empty());
        ASSERT_EQ(box_->run({"kill", "-" + sig, "--", "-" + pid}).exit_code, 0);
    }

    bool marked(const std::string& name) { return fs::exists(io_ / "record" / name); }

    // The extraction folders (named by a UUID) left in the sandbox.
    std::string extraction_folders() {
        const std::string uuid = "[0-9a-f]*-*-*-*-*";
        return box_->run({"sh", "-c", "ls -d /tmp/" + uuid + " /opt/quon/" + uuid + " 2>/dev/null"})
            .out;
    }

    // The run went through its whole shut-down with `exit_code`: its package
    // log closes with the exit-code line, the lock and the extraction folder
    // are gone, and the USB-NIC is off with no record of a switch-on.
    std::string expect_shut_down(int exit_code) {
        RunnerLogs logs = read_runner_logs(box_->collect(), kPackageName);
        EXPECT_FALSE(logs.lock.has_value()) << "the lock is gone";
        EXPECT_EQ(extraction_folders(), "");
        EXPECT_FALSE(usbnic_link_up());
        EXPECT_FALSE(fs::exists(box_->host_path(kUsbnicRecord)));
        EXPECT_NE(box_->run({"pgrep", "-f", "qsupdate"}).exit_code, 0) << "no installer runs on";
        static const std::regex closing(
            R"(\n\nUpdate Package finished\.  Exit code = (\d+)\n\n<<[^\n]*>>\n\n$)");
        std::smatch m;
        const std::string package_log = logs.package_log.value_or("");
        EXPECT_TRUE(std::regex_search(package_log, m, closing)) << package_log;
        if (!m.empty()) {
            EXPECT_EQ(m[1].str(), std::to_string(exit_code));
        }
        return logs.support_log.value_or("");
    }
};

TEST_F(KeyboardAndLateSignalsE2E, CtrlCWhileTheExecutionInstallerRunsLetsItFinishThenEndsTheRun) {
    build_slow_package(false);
    start_controller();
    Process run = start_job({"-q"});
    ASSERT_TRUE(wait_until([&] { return marked("qsupdate.started"); }, seconds(150)));
    ASSERT_TRUE(usbnic_link_up());
    press("INT");
    Result r = run.finish();
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(marked("qsupdate.finished")) << "the installer ran to its end";
    EXPECT_TRUE(has(r.out, "Execution completed successfully.")) << r.out << r.err;
    EXPECT_TRUE(has(r.out,
                    "Ctrl-C (SIGINT) came while a step of the update ran: the run ends "
                    "now that the step is done."))
        << r.out;
    EXPECT_EQ(r.exit_code, 2) << "applied, a reboot required: " << r.out << r.err;
    const std::string support = expect_shut_down(2);
    EXPECT_TRUE(has(support, "main() - Ended by signal 2")) << support;
    EXPECT_TRUE(has(support, "main() - The signal came after the update's outcome: 2 stands"))
        << support;
}

struct ExtractionSignal {
    const char* name;  // as kill names it
    int number;
    bool to_group;  // from the terminal (Ctrl-C, Ctrl-\), else to the run alone
};

// Ctrl-C and Ctrl-\ from the terminal, SIGTERM and SIGHUP from a service
// manager or a closed session, while the run unpacks its 48 MiB filler: the
// extraction stops at once, short of the member's end (the file, held open
// here, keeps what was written after the run removed it), and the run ends
// through its shut-down without a request to the controller after the signal,
// so without a USB-NIC switch-on.
TEST_F(KeyboardAndLateSignalsE2E, ASignalDuringExtractionEndsItAtOnceThroughItsShutDown) {
    constexpr off_t kFillerBytes = off_t{48} << 20;
    build_slow_package(false, 48);
    start_controller();
    // The filler while it is there and not yet whole: the run is unpacking it.
    const std::string unpacking =
        "for f in /tmp/*/payload/filler.bin /opt/quon/*/payload/filler.bin; do "
        "[ -f \"$f\" ] && [ \"$(stat -c %s \"$f\")\" -lt " +
        std::to_string(kFillerBytes) + " ] && echo \"$f\" && exit 0; done; exit 1";
    for (const ExtractionSignal sig : {ExtractionSignal{"INT", 2, true},
                                       {"QUIT", 3, true},
                                       {"TERM", 15, false},
                                       {"HUP", 1, false}}) {
        SCOPED_TRACE(sig.name);
        Process run = start_job({"-q"});
        std::string filler;
        ASSERT_TRUE(wait_until(
            [&] {
                Result found = box_->run({"sh", "-c", unpacking});
                filler = found.out.substr(0, found.out.find('\n'));
                return found.exit_code == 0;
            },
            seconds(60)));
        const int held = ::open(box_->host_path(filler).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0) << filler;
        const std::size_t requests = box_->recorded("ipmi").size();
        const auto sent = std::chrono::steady_clock::now();
        if (sig.to_group) {
            press(sig.name);
        } else {
            ASSERT_EQ(box_->run({"kill", std::string("-") + sig.name, runner_pid()}).exit_code, 0);
        }
        Result r = run.finish();
        const auto took = std::chrono::steady_clock::now() - sent;
        struct stat written {};
        EXPECT_EQ(::fstat(held, &written), 0);
        ::close(held);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_LT(written.st_size, kFillerBytes) << "the extraction went on to the member's end";
        // What shows the stop came at once is the member cut short and no
        // request after the signal; the bound only keeps a hang from passing
        // unseen.
        EXPECT_LT(took, seconds(60));
        const auto lines = box_->recorded("ipmi");
        std::string after;
        for (std::size_t i = requests; i < lines.size(); ++i) after += lines[i] + "\n";
        EXPECT_EQ(after, "") << "requests to the controller after the signal";
        EXPECT_FALSE(has(r.out, "Executing update...")) << r.out;
        EXPECT_FALSE(has(r.out, "Collecting inventory...")) << r.out;
        EXPECT_FALSE(marked("qsupdate.started"));
        const std::string support = expect_shut_down(1);
        EXPECT_TRUE(has(support, "main() - Ended by signal " + std::to_string(sig.number)))
            << support;
        EXPECT_TRUE(has(support, "extraction stopped: the run is ending")) << support;
    }
}

TEST_F(KeyboardAndLateSignalsE2E, CtrlCAtTheInteractiveQuestionEndsTheRunThroughItsShutDown) {
    build_slow_package(false);
    // The pager of the release notes only records.
    box_ = std::make_unique<Sandbox>(
        io_, Sandbox::Options{.fake_less = true, .platform = Sandbox::Platform::Custom});
    Result set_up = box_->set_up_simulated_platform(
        [] {
            std::vector<std::string> options = kK17Server;
            options.insert(options.end(), {"--usbnic", "off"});
            return options;
        }(),
        "sample_server", true,
        Sandbox::RedfishLink{.fixtures = "all_allowed", .script = "olvex_ready.json"});
    ASSERT_EQ(set_up.exit_code, 0) << set_up.out << set_up.err;

    TmuxPane pane(*box_, io_);
    auto screen = [&] { return pane.screen(); };
    ASSERT_EQ(pane.start(sped_up({"/mnt/" + kPackageFile}, 10)).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return has(screen(), "Continue? Y/N"); }, seconds(150)))
        << screen();
    ASSERT_TRUE(usbnic_link_up()) << "switched on for the inventory";

    pane.cmd({"send-keys", "-t", "qaf", "C-c"});
    const bool ended = wait_until([&] { return pane.dead(); }, seconds(20));
    const std::string text = screen();
    pane.cmd({"kill-server"});
    ASSERT_TRUE(ended) << "the question still waits: " << text;
    // Nobody answered the question: the console says what came of it instead.
    EXPECT_TRUE(has(text, "\nUpdate was not applied\n")) << text;
    EXPECT_FALSE(has(text, "user chose not to update")) << text;
    EXPECT_FALSE(marked("qsupdate.started"));
    const std::string support = expect_shut_down(1);
    EXPECT_TRUE(has(support, "main() - Ended by signal 2")) << support;
    EXPECT_FALSE(has(support, "User choose not to udpate")) << support;
}

// The update is applied and the reboot asked for; the controller then never
// answers the USB-NIC's switch-off, and SIGTERM comes while the clean-up waits
// for it. The run ends at once, with the exit code of the applied update.
TEST_F(KeyboardAndLateSignalsE2E, TermDuringTheCleanUpOfAnAppliedUpdateKeepsItsExitCode) {
    build_slow_package(true);
    const std::string switch_off = "30 cf 00 02 18 00 00 00 18 00 01 00";
    start_controller({"--fault", "noanswer:30:cf:00021800000018000100@-1"});
    Process run = box_->start({"/mnt/" + kPackageFile, "-q", "-r"});
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& line : box_->recorded("ipmi"))
                if (line.rfind(switch_off, 0) == 0) return true;
            return false;
        },
        seconds(150)))
        << recorded_text(*box_, "ipmi");
    EXPECT_EQ(box_->recorded("sudo"), (std::vector<std::string>{"sudo shutdown -r now"}));
    std::this_thread::sleep_for(seconds(1));
    const std::string pid = runner_pid();
    ASSERT_FALSE(pid.empty());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(box_->run({"kill", "-TERM", pid}).exit_code, 0);
    Result r = run.finish();
    // Not held for the 20 s a silent controller's answer is waited for
    // before a stop; the rest of the room is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, seconds(15));
    EXPECT_EQ(r.exit_code, 6) << "rebooting, as the update asked: " << r.out << r.err;

    RunnerLogs logs = read_runner_logs(box_->collect(), kPackageName);
    const std::string package_log = logs.package_log.value_or("");
    EXPECT_TRUE(has(package_log, "Update Package finished.  Exit code = 6")) << package_log;
    const std::string support = logs.support_log.value_or("");
    EXPECT_TRUE(has(support, "main() - Ended by signal 15")) << support;
    EXPECT_TRUE(has(support, "main() - The signal came after the update's outcome: 6 stands"))
        << support;
    EXPECT_FALSE(logs.lock.has_value());
    EXPECT_EQ(extraction_folders(), "");
}

}  // namespace
}  // namespace quon::e2e
