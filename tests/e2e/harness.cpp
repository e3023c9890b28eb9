/*
 * Starts child processes over three pipes, feeds their input and collects their output under one
 * deadline, and builds the sandbox, package and log helpers on top of that. spawn() makes the
 * pipes and starts the child, communicate() moves data with poll until every pipe has closed or
 * the deadline passes, and reap() then waits for the child or kills it. run_host and Sandbox::run
 * do all three steps at once. Sandbox::start instead hands the read ends to a Process, whose
 * finish() drains them later. A Sandbox keeps the sandbox script running with its standard input
 * held open, and enters its namespaces with nsenter through the host PID that the script reports.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// Host runs pass this to the child, so it gets the test binary's own environment.
extern char** environ;

namespace quon::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The whole environment of commands entered into the sandbox, null-terminated as posix_spawnp's
// envp must be; /mnt/bin is searched before the system folders.
const char* const kSandboxEnv[] = {
    "PATH=/mnt/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME=/root",
    "LC_ALL=C.UTF-8",
    nullptr,
};

// Appends strerror(errno), so errno must still hold the failing call's code when this is called.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("e2e harness: " + what + ": " + std::strerror(errno));
}

// Resetting to -1 makes a second call a no-op; every descriptor field here uses -1 for "closed".
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Both ends are O_CLOEXEC so the unused ends do not leak into children; the dup2 file actions give
// the child's 0, 1 and 2 without that flag. Nothing closes the ends on destruction: spawn closes
// them itself.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
        read = fds[0];
        write = fds[1];
    }
};

// The parent's ends of the child's pipes; err_fd stays -1 when stderr is inherited, and filler
// counts the bytes that were put into stdout beforehand.
struct Spawned {
    pid_t pid = -1;
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::size_t filler = 0;
};

// Fills a pipe to the brim, so that the next write to it blocks.
std::size_t fill_pipe(int fd) {
    ::fcntl(fd, F_SETPIPE_SZ, 4096);
    // Non-blocking, so a write into the full pipe fails with EAGAIN instead of hanging. The flags
    // are restored at the end because the child's descriptor shares this open file description and
    // with it O_NONBLOCK.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t total = 0;
    char block[512];
    std::memset(block, '#', sizeof block);
    // Writes 512-byte blocks until one fails: with a 4096-byte pipe, eight blocks fit and the
    // ninth gets EAGAIN.
    for (;;) {
        ssize_t n = ::write(fd, block, sizeof block);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // One byte at a time for the last partial block.
    for (;;) {
        // Pipe writes of at most PIPE_BUF bytes are all-or-nothing, so a block fails whole when
        // fewer than 512 bytes are free; single bytes take up the rest.
        ssize_t n = ::write(fd, block, 1);
        if (n == 1) {
            ++total;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::fcntl(fd, F_SETFL, flags);
    // finish() strips exactly this many bytes from the front of the output.
    return total;
}

// A child that ends before reading all its input must not end the test with SIGPIPE:
// the write then fails with EPIPE instead. The children get the default back (spawn).
void ignore_sigpipe() {
    // The ignored disposition is process-wide; call_once sets it a single time even when tests
    // spawn from several threads.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Spawned spawn(const std::vector<std::string>& argv, char* const* env, bool stdout_blocked,
              bool inherit_stderr = false) {
    ignore_sigpipe();
    Pipe in, out, err;
    Spawned s;
    // The pipe is filled before the child exists, so the child's first write to stdout blocks
    // until someone reads.
    if (stdout_blocked) s.filler = fill_pipe(out.write);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    // With inherit_stderr the child keeps the parent's stderr; the err pipe is still made, and its
    // read end is closed below.
    if (!inherit_stderr) posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask, so the child does not inherit signals that the spawning thread has blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Ignored dispositions survive exec, so SIGPIPE has to be put back to its default explicitly.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    // The pointers borrow the caller's strings, which outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&s.pid, args[0], &actions, &attr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in.read);
    ::close(out.write);
    ::close(err.write);
    // The child's ends are closed in the parent first, so out and err reach end of file once the
    // child's side is gone. posix_spawnp returns its error instead of setting errno, hence the
    // copy for fail().
    if (rc != 0) {
        ::close(in.write);
        ::close(out.read);
        ::close(err.read);
        errno = rc;
        fail("cannot start " + argv[0]);
    }
    s.in_fd = in.write;
    s.out_fd = out.read;
    s.err_fd = err.read;
    // Nothing writes to this pipe, so its read end is closed and communicate skips it.
    if (inherit_stderr) close_fd(s.err_fd);
    return s;
}

// Feeds the input and reads both outputs until they end or the deadline passes.
bool communicate(int& in_fd, const std::string& input, int& out_fd, std::string& out, int& err_fd,
                 std::string& err, Clock::time_point deadline) {
    std::size_t written = 0;
    // Empty input closes stdin at once, so the child sees end of file without waiting.
    if (in_fd >= 0 && input.empty()) close_fd(in_fd);
    // Non-blocking, so a child that reads slowly gets partial writes and never stalls the loop.
    if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    // Ends only when stdin is fully written or has failed and both outputs have reached end of
    // file.
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // On timeout, whatever is still open stays open for the caller to close.
        if (left.count() <= 0) return false;
        pollfd fds[3];
        int n = 0;
        int* owners[3];
        // A null sink marks the stdin slot. owners point at the caller's variables, so close_fd
        // sets them to -1 and the next round drops them.
        std::string* sinks[3] = {nullptr, nullptr, nullptr};
        if (in_fd >= 0) {
            fds[n] = {in_fd, POLLOUT, 0};
            owners[n++] = &in_fd;
        }
        if (out_fd >= 0) {
            sinks[n] = &out;
            fds[n] = {out_fd, POLLIN, 0};
            owners[n++] = &out_fd;
        }
        if (err_fd >= 0) {
            sinks[n] = &err;
            fds[n] = {err_fd, POLLIN, 0};
            owners[n++] = &err_fd;
        }
        // Waits at most a second, so the deadline is checked again at least that often.
        int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        // On EINTR ready is negative, the loop below is skipped, and the next round recomputes the
        // time left.
        if (ready < 0 && errno != EINTR) fail("poll");
        for (int i = 0; i < n && ready > 0; ++i) {
            if (fds[i].revents == 0) continue;
            if (sinks[i] == nullptr) {
                ssize_t w = ::write(*owners[i], input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // EAGAIN and EINTR keep stdin for a retry; any other error (EPIPE once the child
                // stops reading) or a complete write closes it, which gives the child end of file.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                    close_fd(*owners[i]);
                continue;
            }
            char buf[8192];
            // POLLHUP also lands here: read then returns 0 and the descriptor is closed.
            ssize_t r = ::read(*owners[i], buf, sizeof buf);
            if (r > 0)
                sinks[i]->append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(*owners[i]);
        }
    }
    return true;
}

// Waits for the child until the deadline, then kills it.
void reap(pid_t pid, Clock::time_point deadline, Result& result) {
    int status = 0;
    for (;;) {
        // WNOHANG polling every 5 ms keeps the deadline in force; r is 0 while the child still
        // runs.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) fail("waitpid");
        // SIGKILL cannot be caught, so the blocking wait after it returns.
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // -1 matches Result's default, which the header gives for a signal death.
        result.exit_code = -1;
        result.signal = WTERMSIG(status);
    }
}

Result run_spawned(Spawned s, const RunOptions& options) {
    Result result;
    // One deadline covers both the I/O and the reaping: with a 120 s timeout and output that ends
    // at 119 s, the exit has 1 s left.
    auto deadline = Clock::now() + options.timeout;
    if (!communicate(s.in_fd, options.stdin_text, s.out_fd, result.out, s.err_fd, result.err,
                     deadline)) {
        result.timed_out = true;
        ::kill(s.pid, SIGKILL);
    }
    // After a timeout the pipes are still open; closing them here makes a child blocked on them
    // fail instead of hanging.
    close_fd(s.in_fd);
    close_fd(s.out_fd);
    close_fd(s.err_fd);
    reap(s.pid, deadline, result);
    return result;
}

// Words joined by single spaces, without quoting; used for error messages only.
std::string join(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

}  // namespace

Result run_host(const std::vector<std::string>& argv, const RunOptions& options) {
    // The child inherits the test's environment and gets piped stderr.
    return run_spawned(spawn(argv, environ, options.stdout_blocked), options);
}

Process::Process(pid_t pid, int out_fd, int err_fd, std::size_t filler,
                 std::chrono::seconds timeout)
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), filler_(filler), timeout_(timeout) {}

// The moved-from object gets pid -1 and closed descriptors, so its destructor neither kills, waits
// nor closes anything.
Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      filler_(other.filler_),
      timeout_(other.timeout_) {
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.err_fd_ = -1;
}

// A process that was never finished is killed and reaped here, so it leaves neither a running
// child nor a zombie.
Process::~Process() {
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Process::running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    // WNOWAIT only peeks, so finish() can still reap the status; si_pid stays 0 when no child has
    // exited. A failed waitid (child already reaped) counts as not running.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

Result Process::finish() {
    // Also thrown after a move, since the source then has pid -1.
    if (pid_ <= 0) throw std::logic_error("e2e harness: process already finished");
    Result result;
    auto deadline = Clock::now() + timeout_;
    // start() has already closed stdin, so a local -1 makes communicate only read.
    int no_input = -1;
    if (!communicate(no_input, "", out_fd_, result.out, err_fd_, result.err, deadline)) {
        result.timed_out = true;
        ::kill(pid_, SIGKILL);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    reap(pid_, deadline, result);
    pid_ = -1;
    // With filler 4096 and a child that wrote "ok\n", out holds 4096 '#' bytes and then "ok\n",
    // and the erase leaves "ok\n"; min covers a child killed before the filler was read out.
    result.out.erase(0, std::min(filler_, result.out.size()));
    return result;
}

Sandbox::Sandbox(fs::path io_dir, Options options) : io_dir_(std::move(io_dir)) {
    fs::create_directories(io_dir_);
    // canonical needs the folder to exist, hence after create_directories; the script gets the
    // resolved absolute path.
    io_dir_ = fs::canonical(io_dir_);
    // The build tree holds the simulators that set-ups run inside: it must stay
    // reachable wherever it lies, /tmp included.
    std::vector<std::string> argv = {sandbox_script().string(), "--hold", "--keep",
                                     build_dir().string()};
    if (options.fake_less) argv.push_back("--fake-less");
    argv.insert(argv.end(), {"--io", io_dir_.string()});
    // stderr is inherited so the script's messages show in the test output; stdin becomes the
    // control pipe, and stdout is read only for the ready line.
    Spawned s = spawn(argv, environ, false, /*inherit_stderr=*/true);
    sandbox_pid_ = s.pid;
    control_fd_ = s.in_fd;

    // Wait for "ready PID".
    std::string line;
    // Up to 60 s for the first line; the loop ends at a newline, at end of file or at the
    // deadline.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{s.out_fd, POLLIN, 0};
        // Timeouts and interrupts of the 200 ms poll just retry.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(s.out_fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s.out_fd);
    // A constructor that throws runs no destructor, so stop() is called here before the throw.
    if (line.rfind("ready ", 0) != 0) {
        stop();
        errno = 0;
        throw std::runtime_error("e2e harness: the sandbox did not start (said: '" + line + "')");
    }
    // Skips the six characters of "ready ": "ready 4321\n" gives 4321, since stol stops at the
    // newline and throws when no digits follow.
    host_pid_ = static_cast<pid_t>(std::stol(line.substr(6)));
    // Comes last because it uses run(), which needs host_pid_.
    set_up_platform(options);
}

// The script runs inside the sandbox through run(), as root with the default 120 s timeout.
Result Sandbox::set_up_simulated_platform(const std::vector<std::string>& sim_options,
                                          const std::string& smbios, bool with_device,
                                          const std::optional<RedfishLink>& redfish) {
    std::vector<std::string> argv = {
        (source_dir() / "tests" / "sim" / "ipmi-sandbox-setup").string(), "--sim",
        QUON_E2E_IPMI_SIM};
    if (!smbios.empty()) {
        argv.insert(
            argv.end(),
            {"--smbios",
             (source_dir() / "tests" / "fixtures" / "platform" / "smbios" / smbios).string()});
    }
    if (!with_device) argv.push_back("--no-device");
    // /mnt/record/ipmi.log is io_dir/record/ipmi.log on the host, which recorded("ipmi") reads.
    argv.insert(argv.end(), {"--", "--record", "/mnt/record/ipmi.log"});
    argv.insert(argv.end(), sim_options.begin(), sim_options.end());
    if (redfish) {
        // The service's certificate is made on its first start, in the IO folder so
        // that it outlives link changes (a new link restarts the service).
        fs::create_directories(io_dir_ / "redfish-certs");
        // Both simulators get the same token file, so redfish-sim can check the tokens ipmi-sim
        // hands out.
        std::vector<std::string> service = {"--cert-dir",   inside_io("redfish-certs"),
                                            "--record",     inside_io("record/redfish.log"),
                                            "--token-file", inside_io("record/token")};
        if (!redfish->fixtures.empty()) {
            service.insert(
                service.end(),
                {"--fixtures",
                 (source_dir() / "tests" / "fixtures" / "redfish" / redfish->fixtures).string()});
        }
        if (!redfish->script.empty()) {
            service.insert(
                service.end(),
                {"--script",
                 (source_dir() / "tests" / "fixtures" / "redfish" / redfish->script).string()});
        }
        service.insert(service.end(), redfish->service_args.begin(), redfish->service_args.end());
        argv.insert(argv.end(), {"--token-file", inside_io("record/token"), "--usbnic-link",
                                 "--link-service", QUON_E2E_REDFISH_SIM});
        // Each service argument travels in its own --link-service-arg: {"--cert-dir",
        // "/mnt/redfish-certs"} becomes --link-service-arg --cert-dir --link-service-arg
        // /mnt/redfish-certs.
        for (const std::string& arg : service) argv.insert(argv.end(), {"--link-service-arg", arg});
    }
    return run(argv);
}

void Sandbox::set_up_platform(const Options& options) {
    if (options.platform == Platform::Custom) return;
    Result r =
        set_up_simulated_platform(options.sim_options, options.smbios,
                                  options.platform != Platform::AbsentDevice, options.redfish);
    // As in the constructor, stop() runs first because this throw leaves the constructor.
    if (r.exit_code != 0) {
        stop();
        throw std::runtime_error("e2e harness: the simulated platform did not start: " + r.out +
                                 r.err);
    }
}

Sandbox::~Sandbox() { stop(); }

// Closing the control pipe asks the script to end; reap gives it 20 s before SIGKILL. Repeated
// calls do nothing, because both fields are reset.
void Sandbox::stop() {
    close_fd(control_fd_);
    if (sandbox_pid_ > 0) {
        Result ignored;
        reap(sandbox_pid_, Clock::now() + std::chrono::seconds(20), ignored);
        sandbox_pid_ = -1;
    }
}

fs::path Sandbox::host_path(const std::string& inside) const {
    // /proc/PID/root reaches the sandbox's mount namespace from the host; relative_path drops the
    // leading "/", so "/var/log/quon" with host PID 4321 becomes /proc/4321/root/var/log/quon.
    return fs::path("/proc") / std::to_string(host_pid_) / "root" /
           fs::path(inside).relative_path();
}

std::vector<std::string> Sandbox::enter_argv(const std::vector<std::string>& argv,
                                             const std::string& user) const {
    // nsenter joins the mount, network and PID namespaces of the sandbox's first process; --wd
    // without a folder takes that process's working directory.
    std::vector<std::string> full = {"nsenter", "--target", std::to_string(host_pid_),
                                     "--mount", "--net",    "--pid",
                                     "--wd",    "--"};
    if (!user.empty()) {
        // The user is looked up in the host's user database, so its IDs must fit the sandbox too;
        // setpriv then drops to them and clears supplementary groups.
        const passwd* pw = ::getpwnam(user.c_str());
        if (pw == nullptr) throw std::runtime_error("e2e harness: no such user " + user);
        full.insert(full.end(), {"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                                 "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "--"});
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

Result Sandbox::run(const std::vector<std::string>& argv, const RunOptions& options) {
    // Only start() strips the bytes put into a blocked pipe.
    if (options.stdout_blocked) throw std::logic_error("e2e harness: use start() to block");
    return run_spawned(
        spawn(enter_argv(argv, options.user), const_cast<char* const*>(kSandboxEnv), false),
        options);
}

Process Sandbox::start(const std::vector<std::string>& argv, const RunOptions& options) {
    Spawned s = spawn(enter_argv(argv, options.user), const_cast<char* const*>(kSandboxEnv),
                      options.stdout_blocked);
    int in_fd = s.in_fd;
    // The descriptor blocks, so a larger input would wait on the child; a partial or failed write
    // is ignored, and stdin is closed right after either way.
    if (!options.stdin_text.empty()) {
        // Small inputs only: they fit into the pipe at once.
        ssize_t n = ::write(in_fd, options.stdin_text.data(), options.stdin_text.size());
        (void)n;
    }
    close_fd(in_fd);
    return Process(s.pid, s.out_fd, s.err_fd, s.filler, options.timeout);
}

fs::path Sandbox::collect() {
    // The counter makes each copy a new folder: the first call writes collect-1.
    std::string dest = "/mnt/out/collect-" + std::to_string(++collect_count_);
    // mkdir and cp run inside the sandbox, so cp -a keeps ownership and modes; /mnt/out is
    // io_dir/out on the host.
    Result mk = run({"mkdir", "-p", dest});
    if (mk.exit_code != 0) throw std::runtime_error("e2e harness: mkdir failed: " + mk.err);
    // Without /var/log/quon nothing is copied, and the returned path does not exist.
    if (fs::exists(host_path("/var/log/quon"))) {
        Result cp = run({"cp", "-a", "/var/log/quon", dest + "/"});
        if (cp.exit_code != 0) throw std::runtime_error("e2e harness: cp failed: " + cp.err);
    }
    return io_dir_ / "out" / ("collect-" + std::to_string(collect_count_)) / "quon";
}

std::vector<std::string> Sandbox::recorded(const std::string& name) const {
    std::vector<std::string> lines;
    // A missing log gives an empty list, since the failed stream reads no lines.
    std::ifstream in(io_dir_ / "record" / (name + ".log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

RunnerLogs read_runner_logs(const fs::path& quon_dir, const std::string& package_name) {
    RunnerLogs logs;
    fs::path log_dir = quon_dir / "updatepackage" / "log";
    logs.package_log = read_file(log_dir / (package_name + ".txt"));
    logs.support_log = read_file(log_dir / "support" / (package_name + ".log"));
    logs.lock = read_file(quon_dir / "updatepackage" / ".lock");
    std::error_code ec;
    const std::string suffix = "_debug_log.txt";
    // The error_code form yields no entries when the support folder is missing, instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(log_dir / "support", ec)) {
        std::string name = entry.path().filename().string();
        // The name must be the package name, at least one digit, then the suffix: for "fw",
        // "fw123_debug_log.txt" is kept, while "fw_debug_log.txt" (too short) and
        // "fwx1_debug_log.txt" (not digits) are skipped.
        if (name.size() <= package_name.size() + suffix.size() ||
            name.compare(0, package_name.size(), package_name) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string pid =
            name.substr(package_name.size(), name.size() - package_name.size() - suffix.size());
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        logs.debug_log_names.push_back(name);
    }
    // The sort is by text, so "fw10_debug_log.txt" comes before "fw9_debug_log.txt" and debug_log
    // is the first name in that order.
    std::sort(logs.debug_log_names.begin(), logs.debug_log_names.end());
    if (!logs.debug_log_names.empty())
        logs.debug_log = read_file(log_dir / "support" / logs.debug_log_names.front());
    return logs;
}

void make_package(const fs::path& dir, const fs::path& out, const PackageOptions& options) {
    std::vector<std::string> argv = {make_package_tool().string(), dir.string(), out.string(),
                                     "--method", options.method};
    // Each rule is passed as its own --method-for pair.
    for (const auto& rule : options.method_for) argv.insert(argv.end(), {"--method-for", rule});
    if (options.unadjusted) argv.push_back("--unadjusted");
    if (!options.dir_entries) argv.push_back("--no-dir-entries");
    if (!options.runner.empty()) argv.insert(argv.end(), {"--runner", options.runner.string()});
    Result r = run_host(argv);
    if (r.exit_code != 0)
        throw std::runtime_error("e2e harness: " + join(argv) + " failed (" +
                                 std::to_string(r.exit_code) + "): " + r.err);
}

void add_member_as_named(const fs::path& package, const fs::path& out, const std::string& name,
                         const std::string& content, bool symbolic_link, unsigned mode) {
    // Keeps the bytes in front of the first local header (the runner), then writes the archive
    // again after them in append mode with the extra member. A 0644 file gets (0o100000 | 0o644)
    // << 16, a folder 0o40000 plus the MS-DOS directory bit 0x10, and a link 0o120777 with content
    // as its target.
    const std::string script = R"(
import sys, zipfile
src, out, name, content, link, mode = sys.argv[1:7]
with open(src, 'rb') as f:
    data = f.read()
z = zipfile.ZipFile(src)
start = min(i.header_offset for i in z.infolist())
with open(out, 'wb') as f:
    f.write(data[:start])
with zipfile.ZipFile(out, 'a') as o:
    for info in z.infolist():
        o.writestr(info, z.read(info))
    info = zipfile.ZipInfo(name)
    if link == "1":
        info.create_system = 3  # Unix
        info.external_attr = 0o120777 << 16
    elif mode != "0":
        info.create_system = 3  # Unix
        folder = name.endswith("/")
        info.external_attr = ((0o40000 if folder else 0o100000) | int(mode, 8)) << 16
        if folder:
            info.external_attr |= 0x10
    o.writestr(info, content.encode())
)";
    char octal[16];
    // The script reads the mode with int(mode, 8): 0755 (493) becomes "755", and 0 becomes "0",
    // which leaves the member without Unix attributes.
    std::snprintf(octal, sizeof octal, "%o", mode);
    const std::vector<std::string> argv = {
        "/usr/bin/python3",        "-c", script, package.string(), out.string(), name, content,
        symbolic_link ? "1" : "0", octal};
    Result r = run_host(argv);
    if (r.exit_code != 0)
        throw std::runtime_error("e2e harness: adding a member to " + package.string() +
                                 " failed (" + std::to_string(r.exit_code) + "): " + r.err);
    // The rewritten package has to be executable to be run.
    fs::permissions(out, fs::perms(0755));
}

std::string extraction_folders_left(Sandbox& box) {
    // Matches names of version-4 UUID form directly under each folder. stderr is discarded and ";
    // true" makes the exit status 0 even when a folder does not exist.
    return box
        .run({"sh", "-c",
              "find /tmp /opt/quon -mindepth 1 -maxdepth 1 -regextype posix-extended -regex "
              "'.*/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}' "
              "2>/dev/null; true"})
        .out;
}

std::string host_state_snapshot() {
    std::string state;
    for (const char* path :
         {"/var/log/quon", "/var/log/quon/updatepackage", "/var/log/quon/updatepackage/.lock",
          "/var/log/quon/updatepackage/log", "/opt/quon"}) {
        struct stat st {};
        state += path;
        // lstat does not follow links; recording "absent" makes a path that appears during a test
        // show up in the comparison.
        if (::lstat(path, &st) != 0) {
            state += " absent\n";
            continue;
        }
        // The mtime down to nanoseconds catches even a write that keeps mode and size.
        state += " mode " + std::to_string(st.st_mode) + " size " + std::to_string(st.st_size) +
                 " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return state;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // nullopt only when the open fails; the read is binary, so bytes come back unchanged.
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream is checked after the write, so a failed open throws as well.
    if (!out) throw std::runtime_error("e2e harness: cannot write " + path.string());
}

fs::path test_work_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    // Parameterized test names contain '/': "Suite/P.Name/0" becomes "Suite_P.Name_0.1234".
    for (char& c : name)
        if (c == '/') c = '_';
    // Two test runs over the same build tree must not clear each other's folders.
    name += '.';
    name += std::to_string(::getpid());
    fs::path dir = fs::path(QUON_E2E_BINARY_DIR) / "work" / name;
    // Clears any folder left by an earlier run that had the same PID.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// All four paths come from macros set by the build.
fs::path source_dir() { return QUON_E2E_SOURCE_DIR; }
fs::path build_dir() { return QUON_E2E_BUILD_DIR; }
fs::path make_package_tool() { return source_dir() / "tools" / "make-package"; }
fs::path sandbox_script() { return source_dir() / "tests" / "e2e" / "sandbox"; }

}  // namespace quon::e2e
