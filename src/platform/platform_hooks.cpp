/*
 * Real host implementations behind the seams that tests replace: the kernel IPMI device through
 * ioctl and ppoll, sleeping that a stop request cuts short, and program start by posix_spawn or a
 * double fork. One lazily built Hooks object holds the test replacements under a mutex. Each
 * public function copies its hook out under the lock and calls it after unlocking, falling back to
 * the real implementation when no hook is set. The quon::testing setters write those hooks, and
 * reset_platform_state_for_testing also resets the clock, the XML configuration and other process
 * state.
 */
#include "platform/platform_hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/system_seams.h"
#include "pathwalk/child_signals.h"
#include "platform/ZRMIPMIXMLConfiguration.h"
#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"

// The process environment is handed unchanged to every program started here.
extern char** environ;

namespace quon::platform {
namespace {

class KernelIpmiDevice final : public IpmiDevice {
  public:
    int Open(const char* path) override { return ::open(path, O_RDWR | O_CLOEXEC); }
    void Close(int fd) override { ::close(fd); }
    int Send(int fd, ipmi_req& request) override {
        return ::ioctl(fd, IPMICTL_SEND_COMMAND, &request);
    }
    int Wait(int fd, const timespec& timeout, bool& readable) override {
        // ppoll rather than select: a descriptor above FD_SETSIZE stays safe.
        // Until a stop is requested, its arrival ends the wait as well (seen
        // as activity that is not on the device); after it, the caller bounds
        // the wait itself.
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_descriptor(), POLLIN, 0}};
        // Only the device is watched once a stop was requested, or when there is no stop
        // descriptor. With both watched, rc > 0 with readable false means only the stop descriptor
        // fired.
        const nfds_t count = !stop_requested() && p[1].fd >= 0 ? 2 : 1;
        int rc = ::ppoll(p, count, &timeout, nullptr);
        // Error and hang-up count as readable, so that the caller's Receive reports the device's
        // error instead of waiting again.
        readable = rc > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        return rc;
    }
    int Receive(int fd, ipmi_recv& received) override {
        return ::ioctl(fd, IPMICTL_RECEIVE_MSG_TRUNC, &received);
    }
};

// Test replacements; the product never sets them.
struct Hooks {
    // Guards all four hooks. Hooks are called after the lock is released, so a hook may call the
    // setters itself without deadlocking.
    std::mutex mutex;
    IpmiDevice* device = nullptr;
    std::function<void(std::uint64_t)> sleeper;
    std::function<int(const std::vector<std::string>&, std::string*)> runner;
    SmbiosSources smbios;
};

Hooks& hooks() {
    static Hooks* h = new Hooks();  // never freed: used until the process ends
    return *h;
}

// Sleeps until the time has passed or a stop is requested, whichever is first.
void real_sleep_ms(std::uint64_t milliseconds) {
    // The deadline is fixed once, and each pass recomputes what is left, because ppoll can return
    // early on a signal or the stop descriptor. For example, 2500 ms left gives a wait of {2,
    // 500000000}.
    const std::uint64_t end = monotonic_ms() + milliseconds;
    for (std::uint64_t now = monotonic_ms(); now < end && !stop_requested(); now = monotonic_ms()) {
        const std::uint64_t left = end - now;
        const timespec wait{static_cast<time_t>(left / 1000),
                            static_cast<long>((left % 1000) * 1000000)};
        // With a negative stop descriptor, ppoll gets zero descriptors and simply sleeps the
        // remainder.
        pollfd p{stop_descriptor(), POLLIN, 0};
        ::ppoll(&p, p.fd >= 0 ? 1 : 0, &wait, nullptr);
    }
}

int open_null(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

int real_run_program(const std::vector<std::string>& argv, std::string* output) {
    // posix_spawn does no PATH search, so a name that is not absolute returns -1 before any
    // descriptor is opened.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 action gives the child a standard
    // output that stays open across exec.
    if (output != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // Run once the run is ending too (the USB-NIC's and the driver's clean-up):
    // what the ending run ignores is no business of the program's.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    pathwalk::default_in_spawned_child(attributes);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end, or read never sees end of file after the child exits.
    if (output != nullptr) ::close(pipe_fds[1]);
    // The spawn failed: the read end is closed too, and no wait status exists to return.
    if (rc != 0) {
        if (output != nullptr) ::close(pipe_fds[0]);
        return -1;
    }
    if (output != nullptr) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
            if (n > 0) {
                output->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, 0);
        // The raw status is returned, for the caller to decode with WIFEXITED and the like. A wait
        // error other than EINTR gives -1.
        if (w == pid) return status;
        if (w < 0 && errno != EINTR) return -1;
    }
}

int real_start_in_background(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // /dev/null is opened before forking, so that a failure returns -1 with nothing started.
    int null_in = open_null(O_RDONLY);
    int null_out = open_null(O_WRONLY);
    if (null_in < 0 || null_out < 0) {
        if (null_in >= 0) ::close(null_in);
        if (null_out >= 0) ::close(null_out);
        return -1;
    }
    // Two forks, so that the program is reparented and leaves no zombie; after
    // fork only async-signal-safe calls are made. Every signal is blocked from
    // before the fork until the children have put the run's handlers away: a
    // signal meanwhile reaches the run, or a child as its default action.
    // The program starts with no signal blocked, as the installers do,
    // whatever the calling thread blocks.
    sigset_t all, before, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    // In the parent, the saved mask is restored right after fork, whether or not the fork
    // succeeded.
    pid_t child = ::fork();
    if (child == 0) {
        // The first child drops the run's handlers, forks once more and exits at once: 0 when the
        // grandchild was forked, 1 when not.
        pathwalk::drop_parent_handlers_in_child();
        // The grandchild clears its mask, points descriptors 0, 1 and 2 at /dev/null and execs.
        // Its exit code 127 after a failed exec never reaches the caller.
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(null_in, 0);
            ::dup2(null_out, 1);
            ::dup2(null_out, 2);
            ::execve(args[0], args.data(), environ);
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(null_in);
    ::close(null_out);
    // The fork failed: the mask and descriptors are already restored, so only -1 is left to
    // return.
    if (child < 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // 0 means only that the intermediate child forked the grandchild; whether the exec succeeded
    // is not known here.
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
}

}  // namespace

IpmiDevice& ipmi_device() {
    // The kernel device is built on first use. A test device is returned after the lock is
    // released, so the test must keep it alive for as long as it is used.
    static KernelIpmiDevice kernel;
    std::lock_guard lock(hooks().mutex);
    return hooks().device != nullptr ? *hooks().device : kernel;
}

void sleep_ms(std::uint64_t milliseconds) {
    // This check comes before the hook too, so a test sleeper is not called once a stop was
    // requested.
    if (stop_requested()) return;  // a run that is ending waits for nothing
    std::function<void(std::uint64_t)> sleeper;
    {
        std::lock_guard lock(hooks().mutex);
        sleeper = hooks().sleeper;
    }
    if (sleeper) {
        sleeper(milliseconds);
        // A test sleeper does not wait. Advancing the test monotonic clock by the same amount
        // makes deadlines measured on it move as if the time had passed.
        quon::testing::advance_monotonic_clock_for_testing(milliseconds);
    } else {
        real_sleep_ms(milliseconds);
    }
}

int run_program(const std::vector<std::string>& argv, std::string* output) {
    std::function<int(const std::vector<std::string>&, std::string*)> runner;
    {
        std::lock_guard lock(hooks().mutex);
        runner = hooks().runner;
    }
    // One runner hook serves both run_program and start_program_in_background.
    return runner ? runner(argv, output) : real_run_program(argv, output);
}

int start_program_in_background(const std::vector<std::string>& argv) {
    std::function<int(const std::vector<std::string>&, std::string*)> runner;
    {
        std::lock_guard lock(hooks().mutex);
        runner = hooks().runner;
    }
    // The runner gets no output string, and any non-zero result becomes -1.
    if (runner) return runner(argv, nullptr) == 0 ? 0 : -1;
    return real_start_in_background(argv);
}

std::string system_program(std::string_view name) {
    // The directories are tried in this order, and the first executable found wins. access checks
    // against the real user and group IDs.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(dir) + std::string(name);
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    // This path is returned even when no such file exists; starting it then fails.
    return "/usr/sbin/" + std::string(name);
}

// For example, {"/sbin/modprobe", "ipmi_si"} gives "/sbin/modprobe ipmi_si". Words are not quoted,
// so a word holding a blank cannot be told apart in the text.
std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& word : argv) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

std::string system_name() {
    struct utsname u {};
    // uname is reached through the base seam, so tests can choose the system name.
    if (quon::base::system_uname(u) != 0) return {};
    return u.sysname;
}

// When uname fails, the name is empty, so the result is false.
bool is_esxi_system() { return ::strcasecmp(system_name().c_str(), "VMkernel") == 0; }

SmbiosSources smbios_sources() {
    std::lock_guard lock(hooks().mutex);
    // A copy is taken under the lock. With no test value set, the struct's initializers give the
    // real firmware and device paths.
    return hooks().smbios;
}

}  // namespace quon::platform

namespace quon::testing {

void set_ipmi_device_for_testing(platform::IpmiDevice* device) {
    std::lock_guard lock(platform::hooks().mutex);
    platform::hooks().device = device;
}

void set_sleeper_for_testing(std::function<void(std::uint64_t)> sleeper) {
    std::lock_guard lock(platform::hooks().mutex);
    platform::hooks().sleeper = std::move(sleeper);
}

void set_program_runner_for_testing(
    std::function<int(const std::vector<std::string>&, std::string*)> runner) {
    std::lock_guard lock(platform::hooks().mutex);
    platform::hooks().runner = std::move(runner);
}

void set_smbios_sources_for_testing(const platform::SmbiosSources& sources) {
    std::lock_guard lock(platform::hooks().mutex);
    platform::hooks().smbios = sources;
}

// {} is a default SmbiosSources, so this restores the real paths, not empty strings.
void reset_smbios_sources_for_testing() { set_smbios_sources_for_testing({}); }

// The hooks are cleared under the lock and the other state after it. The configuration is freed
// before its file name is reset, so the next lookup parses the default file again.
void reset_platform_state_for_testing() {
    {
        std::lock_guard lock(platform::hooks().mutex);
        platform::hooks().device = nullptr;
        platform::hooks().sleeper = nullptr;
        platform::hooks().runner = nullptr;
        platform::hooks().smbios = {};
    }
    reset_wait_clock_for_testing();
    ZRMIPMIXMLConfig& config = ZRMIPMIXMLConfig::Instance();
    config.FreeDocument();
    config.SetConfigFile(ZRMString("ZRMIPMIConfig.xml", ZRMStringEncoding::UTF8));
    reset_ipmi_message_id_for_testing();
    reset_linux_impl_for_testing();
}

}  // namespace quon::testing
