/*
 * Builds and tears down the simulated USB-NIC link by running iproute2's ip in forked children.
 * apply compares the requested link with the one last applied and then creates the link,
 * readdresses the existing peer, or removes everything. create forks a holder child that unshares
 * a network namespace and reports back over a pipe. It then makes the veth pair, whose peer end
 * goes into that namespace by PID, and configure_peer and start_service work inside it through
 * setns in forked children. m_holder, m_linkCreated, m_service and m_serviceOutput record what
 * exists, so remove and stop_service can undo a partial setup.
 */
#include "sim_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/fork_flushed.h"

namespace quon::sim {
namespace {

// Takes the first usual install location that is executable. When none is, the first path is still
// returned, so execv fails in the child and run_ip reports status 127.
std::string ip_program() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return "/usr/sbin/ip";
}

// The pointers point into `words`, so `words` must outlive the result and must not be resized. The
// trailing null is the terminator that execv requires.
std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

// Enters the network namespace of `pid` (0: stays); in a child before exec.
bool enter_netns(pid_t pid) {
    if (pid == 0) return true;
    char path[64];
    // /proc/PID/ns/net is the handle of the namespace that the holder unshared. setns switches
    // only the calling process, which is why this runs in the forked child before exec.
    std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[512];
    ssize_t n;
    // End of file arrives only once every copy of the write end is closed, that is, when ip and
    // anything it started have exited. EINTR retries; any other error ends the read with the text
    // gathered so far.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Waits for the child; SIGKILL after `grace_ms`.
void end_child(pid_t pid, int signal, int grace_ms) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    // Checks every 10 ms, so a grace_ms of 5000 allows at most 500 checks before the SIGKILL.
    for (int waited = 0; waited < grace_ms; waited += 10) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(pid, SIGKILL);
    // A blocking wait after the SIGKILL reaps the child so that no zombie remains.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Anything inet_pton rejects as IPv6, IPv4 text included, gets the IPv4 setup in configure_peer.
bool is_ipv6(const std::string& address) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, address.c_str(), &a) == 1;
}

}  // namespace

int run_ip(const std::vector<std::string>& args, pid_t netns_pid, std::string* error) {
    std::vector<std::string> words = {ip_program()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = argv_of(words);
    int err[2];
    // O_CLOEXEC keeps the pipe out of the exec'd ip. The dup2 copy on descriptor 2 lacks the flag,
    // so it survives exec.
    if (::pipe2(err, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::quon::testing::fork_flushed();
    if (pid < 0) {
        ::close(err[0]);
        ::close(err[1]);
        return -1;
    }
    if (pid == 0) {
        // Standard input and output go to /dev/null, so only ip's standard error is captured.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err[1], 2);
        // Exit code 126 marks a failure to enter the namespace, distinct from a failed exec (127).
        if (!enter_netns(netns_pid)) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    // The write end was closed just above; otherwise read_all would never see end of file.
    const std::string text = read_all(err[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // `error` is filled even when ip succeeds. The result is -1 when ip was ended by a signal.
    if (error != nullptr) *error = text;
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

SimLink::SimLink(Options options) : m_options(std::move(options)) {}

SimLink::~SimLink() { remove(); }

// An off link removes everything, and an on link without a holder is created from scratch.
// Otherwise the namespace and pair are kept: the service stops, the peer's addresses are flushed,
// and the new address and service are set up.
std::string SimLink::apply(const UsbnicLink& link) {
    if (!link.on) {
        remove();
        return {};
    }
    if (m_holder == 0) return create(link);
    if (link == m_current) return {};
    // The controller moved to another address: the same link, readdressed.
    stop_service();
    std::string error;
    if (run_ip({"addr", "flush", "dev", m_options.peer_name}, m_holder, &error) != 0)
        return "ip addr flush: " + error;
    m_current = link;
    if (std::string failed = configure_peer(link); !failed.empty()) return failed;
    return start_service(link);
}

std::string SimLink::create(const UsbnicLink& link) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
    // Taken before the fork so the child can detect that its parent already ended before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = ::getpid();
    const pid_t holder = ::quon::testing::fork_flushed();
    if (holder < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return "fork: " + std::string(std::strerror(errno));
    }
    if (holder == 0) {
        // Holds the controller's namespace until it is killed, or its parent ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        // '1' or '0' tells the parent whether unshare worked; the pair must not be added before
        // the namespace exists.
        const char state = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
        if (::write(ready[1], &state, 1) != 1) ::_exit(1);
        ::close(ready[1]);
        // The namespace lives exactly as long as this pausing process.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char state = '0';
    // Blocks until the holder writes. If the holder dies first, read returns 0, because the
    // parent's write end is already closed, and `told` is false.
    const bool told = ::read(ready[0], &state, 1) == 1;
    ::close(ready[0]);
    // Set before the check so that remove kills and reaps the holder on failure.
    m_holder = holder;
    if (!told || state != '1') {
        remove();
        return "unshare(CLONE_NEWNET) failed in the controller's process";
    }
    std::string error;
    // Runs in the caller's namespace (0); "netns PID" puts the peer end straight into the holder's
    // namespace.
    if (run_ip({"link", "add", m_options.host_name, "type", "veth", "peer", "name",
                m_options.peer_name, "netns", std::to_string(m_holder)},
               0, &error) != 0) {
        remove();
        return "ip link add: " + error;
    }
    // From here on, remove also deletes the pair.
    m_linkCreated = true;
    m_current = link;
    if (std::string failed = configure_peer(link); !failed.empty()) {
        remove();
        return failed;
    }
    if (std::string failed = start_service(link); !failed.empty()) {
        remove();
        return failed;
    }
    return {};
}

// Loopback and the peer come up before the address is added. IPv6 gets a /64 with nodad, so the
// address is not held back by duplicate address detection; IPv4 gets a /24. The first failing step
// ends the run, named by its first two words, e.g. "ip addr: ...".
std::string SimLink::configure_peer(const UsbnicLink& link) {
    const bool v6 = is_ipv6(link.address);
    std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"link", "set", m_options.peer_name, "up"},
    };
    if (v6) {
        steps.push_back({"addr", "add", link.address + "/64", "dev", m_options.peer_name, "nodad"});
    } else {
        steps.push_back({"addr", "add", link.address + "/24", "dev", m_options.peer_name});
    }
    for (const auto& step : steps) {
        std::string error;
        if (run_ip(step, m_holder, &error) != 0)
            return "ip " + step[0] + " " + step[1] + ": " + error;
    }
    return {};
}

std::string SimLink::start_service(const UsbnicLink& link) {
    if (m_options.service.empty()) return {};
    std::vector<std::string> words = m_options.service;
    words.insert(words.end(), {"--listen", link.address, "--port", std::to_string(link.port)});
    std::vector<char*> argv = argv_of(words);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
    // Both values are copied before the fork for the child's own checks: getppid against `parent`,
    // and setns into `holder`.
    const pid_t parent = ::getpid();
    const pid_t holder = m_holder;
    const pid_t pid = ::quon::testing::fork_flushed();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return "fork: " + std::string(std::strerror(errno));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        if (!enter_netns(holder)) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Stored before the wait so that stop_service can end the child and close the pipe if start-up
    // fails.
    m_service = pid;
    m_serviceOutput = out[0];
    // The service is ready once it printed its first line.
    std::string line;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (line.find('\n') == std::string::npos) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= m_options.service_start_ms) break;
        pollfd p{m_serviceOutput, POLLIN, 0};
        // The timeout is the remaining budget. A timeout or an error loops back to the elapsed
        // check, which then ends the wait.
        if (::poll(&p, 1, static_cast<int>(m_options.service_start_ms - elapsed)) <= 0) continue;
        char c;
        const ssize_t n = ::read(m_serviceOutput, &c, 1);
        // End of file or a read error means the service closed its output or exited.
        if (n <= 0) break;
        line.push_back(c);
    }
    // Only a first line that begins with "port " counts as a start. A different line, or none
    // before the deadline, fails.
    if (line.rfind("port ", 0) != 0) {
        stop_service();
        return "the service in the controller's namespace did not start";
    }
    return {};
}

void SimLink::stop_service() {
    // Returns at once when m_service is 0, so this works whether or not a service runs.
    end_child(m_service, SIGTERM, 5000);
    m_service = 0;
    if (m_serviceOutput >= 0) ::close(m_serviceOutput);
    m_serviceOutput = -1;
}

// Undoes in the order service, pair, holder. Each step is guarded by its field, so this works
// after a partial create and again in the destructor.
void SimLink::remove() {
    stop_service();
    // Deleting one end deletes both; the namespace goes with its holder.
    if (m_linkCreated) run_ip({"link", "del", m_options.host_name});
    m_linkCreated = false;
    // The holder only pauses, so it gets SIGKILL at once; the 1000 ms only bounds the wait before
    // a second SIGKILL.
    if (m_holder != 0) end_child(m_holder, SIGKILL, 1000);
    m_holder = 0;
    m_current = {};
}

}  // namespace quon::sim
