// End-to-end harness: builds package files with tools/make-package and runs them as root
// inside the sandbox (tests/e2e/sandbox): private mount, network and PID namespaces, fresh
// tmpfs over /var/log, /opt and /tmp, recording fakes of sudo and the reboot commands.
// Every test gets its own sandbox and its own work folder, so tests run in parallel.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quon::e2e {

namespace fs = std::filesystem;

struct Result {
    int exit_code = -1;  // -1 when the process ended by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdin_text;
    std::string user;  // empty: root; else the name of the user to run as
    std::chrono::seconds timeout{120};
    // Hand the process a standard output pipe that is already full: its first write
    // blocks until finish() drains the pipe. Lets a test hold a run at its first output.
    bool stdout_blocked = false;
};

// Runs a program on the host (argv[0] found through PATH) and collects its output.
Result run_host(const std::vector<std::string>& argv, const RunOptions& options = {});

// A process started in a sandbox that runs on while the test goes on.
class Process {
  public:
    Process(pid_t pid, int out_fd, int err_fd, std::size_t filler, std::chrono::seconds timeout);
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    ~Process();

    // Reads standard output and error to their end and waits for the exit.
    Result finish();
    bool running() const;

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::size_t filler_ = 0;  // bytes put into the blocked pipe before the start
    std::chrono::seconds timeout_;
};

class Sandbox {
  public:
    // What stands where the package looks for the management controller and the
    // SMBIOS tables (tests/sim/ipmi-sandbox-setup).
    enum class Platform {
        Simulated,     // ipmi-sim behind /dev/ipmi0 (a plain server without an identity
                       // module unless sim_options say otherwise) and fixture tables
        AbsentDevice,  // no IPMI device, fake module tools, fixture tables
        Custom,        // nothing: the test sets the platform up itself
    };
    // The USB-NIC's link made real (ipmi-sim --usbnic-link) with redfish-sim as the
    // controller's Redfish service behind it. redfish-sim records its requests in
    // IO/record/redfish.log; ipmi-sim hands out access tokens into IO/record/token,
    // which redfish-sim demands as the bearer token of every request.
    struct RedfishLink {
        std::string fixtures;  // folder under tests/fixtures/redfish (empty: none)
        std::string script;    // redfish-sim script file under tests/fixtures/redfish (empty: none)
        std::vector<std::string> service_args;  // more redfish-sim arguments (--script ...)
    };
    struct Options {
        bool fake_less = false;
        Platform platform = Platform::Simulated;
        std::vector<std::string> sim_options;  // ipmi-sim options (state, faults)
        std::string smbios = "sample_server";  // folder under tests/fixtures/platform/smbios
        std::optional<RedfishLink> redfish;    // the USB-NIC link and Redfish service
    };

    // Starts a sandbox whose /mnt is io_dir (created when missing).
    explicit Sandbox(fs::path io_dir, Options options);
    explicit Sandbox(fs::path io_dir) : Sandbox(std::move(io_dir), Options{}) {}
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox();

    const fs::path& io_dir() const { return io_dir_; }
    // The sandbox's first process, as the host numbers it.
    pid_t host_pid() const { return host_pid_; }
    // The host path through which a path inside the sandbox is reached.
    fs::path host_path(const std::string& inside) const;
    // The path inside the sandbox of a file in io_dir.
    static std::string inside_io(const std::string& relative) { return "/mnt/" + relative; }

    Result run(const std::vector<std::string>& argv, const RunOptions& options = {});

    // Sets the platform up in the sandbox (tests/sim/ipmi-sandbox-setup), as
    // Platform::Simulated does; for a Platform::Custom sandbox. ipmi-sim takes
    // `sim_options` and records the requests in /mnt/record/ipmi.log; `smbios`
    // is the folder of the fixture tables (none when empty).
    // With `redfish`, ipmi-sim also gets the link and redfish-sim (see RedfishLink).
    Result set_up_simulated_platform(const std::vector<std::string>& sim_options,
                                     const std::string& smbios, bool with_device = true,
                                     const std::optional<RedfishLink>& redfish = std::nullopt);
    Process start(const std::vector<std::string>& argv, const RunOptions& options = {});

    // Copies /var/log/quon out of the sandbox (cp -a, inside) and returns the copy's
    // path on the host; each call makes a fresh copy.
    fs::path collect();
    // Lines that the fake NAME (sudo, shutdown, reboot, less, ...) recorded: one per call.
    std::vector<std::string> recorded(const std::string& name) const;

    // Stops the sandbox; everything inside ends and its mounts go.
    void stop();

  private:
    void set_up_platform(const Options& options);
    std::vector<std::string> enter_argv(const std::vector<std::string>& argv,
                                        const std::string& user) const;

    fs::path io_dir_;
    pid_t sandbox_pid_ = -1;  // the unshare process we started
    pid_t host_pid_ = -1;
    int control_fd_ = -1;  // closing it ends the sandbox
    int collect_count_ = 0;
};

// The runner's three logs and the lock file, read from a copy of /var/log/quon.
struct RunnerLogs {
    std::optional<std::string> package_log;
    std::optional<std::string> support_log;
    std::vector<std::string> debug_log_names;  // file names of every *_debug_log.txt
    std::optional<std::string> debug_log;      // the first of them
    std::optional<std::string> lock;
};
RunnerLogs read_runner_logs(const fs::path& quon_dir, const std::string& package_name);

struct PackageOptions {
    std::string method = "deflate";       // stored, deflate, bzip2, zstd
    std::vector<std::string> method_for;  // GLOB=METHOD rules
    bool unadjusted = false;
    bool dir_entries = true;
    fs::path runner;  // empty: the tool's default
};
// Runs tools/make-package; throws with its error output when it fails.
void make_package(const fs::path& dir, const fs::path& out, const PackageOptions& options = {});
// Writes `out`: the package `package` (its runner and archive) with one more member whose
// name is taken as it stands, whatever bytes it holds (tools/make-package refuses such
// names). Throws with the error output when it fails; `out` is left executable.
// With `symbolic_link`, the member is stored as a Unix symbolic link whose
// target is `content` (tools/make-package packs none); with `mode`, it has
// those Unix permission bits (a name ending in "/" is a folder).
void add_member_as_named(const fs::path& package, const fs::path& out, const std::string& name,
                         const std::string& content, bool symbolic_link = false, unsigned mode = 0);

// The extraction folders (named by a UUID) that stand in the sandbox's /tmp or
// /opt/quon, one a line; the simulated platform's state, or a checkout kept
// reachable there, aside.
std::string extraction_folders_left(Sandbox& box);

// What the host has at the paths no test may touch (/var/log/quon, its lock file,
// /opt/quon): compare a snapshot taken before a test with one taken after it.
std::string host_state_snapshot();

std::optional<std::string> read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// A tmux session in the sandbox, its one pane kept when its program ends.
class TmuxPane {
  public:
    // Its configuration goes into `io`, the sandbox's /mnt.
    TmuxPane(Sandbox& box, const fs::path& io) : box_(box) {
        write_file(io / "tmux.conf", "set -g remain-on-exit on\n");
    }
    Result cmd(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/mnt/tmux.conf"});
        return box_.run(args);
    }
    // Starts the session "qaf" with `program` in its pane (tmux runs it itself, without a
    // shell in between), of `columns` by `rows`. Each start has a server of its own: a
    // server told to end by "kill-server" goes on answering on its socket for a moment,
    // and a new session asked of it then fails ("server exited unexpectedly").
    Result start(const std::vector<std::string>& program, int columns = 220, int rows = 60) {
        static int starts = 0;
        socket_ = "/mnt/tmux-" + std::to_string(++starts) + ".sock";
        std::vector<std::string> args = {
            "new-session",       "-d", "-s", "qaf", "-x", std::to_string(columns), "-y",
            std::to_string(rows)};
        args.insert(args.end(), program.begin(), program.end());
        return cmd(args);
    }
    std::string screen() { return cmd({"capture-pane", "-p", "-S", "-200", "-t", "qaf"}).out; }
    bool dead() {
        return cmd({"display-message", "-p", "-t", "qaf", "#{pane_dead}"}).out.rfind("1", 0) == 0;
    }

  private:
    Sandbox& box_;
    std::string socket_ = "/mnt/tmux.sock";
};

// A fresh folder for the running test under the build tree: work/<suite>.<test>.<pid>.
fs::path test_work_dir();

// The shared tool and source paths, from the build.
fs::path source_dir();
// The build tree, which the sandbox keeps reachable at its own path.
fs::path build_dir();
fs::path make_package_tool();
fs::path sandbox_script();

// A test of sandbox runs: its own work folder (IO folder inside), and at its end
// the sandbox gone and the check that the host's logs and lock came through
// untouched; the work folder stays when the test failed.
template <class Base = ::testing::Test>
class SandboxFixture : public Base {
  protected:
    void SetUp() override {
        host_before_ = host_state_snapshot();
        work_ = test_work_dir();
        io_ = work_ / "io";
    }

    void TearDown() override {
        box_.reset();
        EXPECT_EQ(host_state_snapshot(), host_before_) << "a test touched the host's logs or lock";
        if (!::testing::Test::HasFailure()) fs::remove_all(work_);
    }

    std::string host_before_;
    fs::path work_, io_;
    std::unique_ptr<Sandbox> box_;
};

}  // namespace quon::e2e
