// ipmi-sim: the simulated controller behind a FUSE file that serves the kernel
// IPMI driver's ioctls, so that unchanged IPMI clients (the package executable,
// ipmitool -I open, freeipmi) talk to it once the file is bind-mounted over
// /dev/ipmi0 inside a private mount namespace.
//
// FUSE passes a regular file's ioctls in restricted form: the kernel copies only
// the argument struct that the command number sizes. The request's address and
// data, and the caller's receive buffers, are reached with process_vm_readv and
// process_vm_writev in the calling process.
//
//   ipmi-sim --mount DIR [--foreground] [--pid-file FILE] [--record FILE]
//            [--pm-status N] [--product-name TEXT] [--default-product-name TEXT]
//            [--system-id HEX] [--locked 0|1] [--generation HEX] [--fault FAULT]...
//            [--bmc-kind olvex|openbmc] [--usbnic on|off] [--usbnic-address TEXT]
//            [--usbnic-length-with-nul] [--usbnic-ipv6 TEXT] [--https-port N]
//            [--token-file FILE] [--token-length N] [--no-oauth]
//            [--usbnic-link [--link-service PROGRAM [--link-service-arg ARG]...]]
//
// The device file is DIR/ipmi0. Without --foreground the program returns once
// the file system is mounted and keeps serving in the background; SIGTERM
// unmounts it. Every request is appended to the --record file as one hex line
// ("30 a9 12 00 00 00"). A FAULT is "cc=XX", "noanswer", "stray", "overlong",
// "overlong=N" or "cut=N" (N bytes, completion code included: an answer
// stretched to N bytes, or ended after them), with
// optional ":netfn[:cmd[:data]]" (hex; data the bytes a request's data begins
// with, e.g. "cc=cc:30:cf:0000100010" for the controller-address request of
// the USB-NIC's switch-on alone) and "@count" (-1: every time), optionally
// followed by "+after" (matching requests answered as usual first).
//
// USB-NIC: --bmc-kind openbmc makes the connected-controller request answer C1
// (default olvex); --usbnic sets the USB-NIC's state at start (default off);
// --usbnic-address the controller's address text (default 169.254.0.17),
// whose announced length --usbnic-length-with-nul counts with its terminating
// zero byte;
// --usbnic-ipv6 the IPv6 address of the K17 status (default none); --https-port
// the port the OEM group request reports (default 443, 0 allowed). Every
// requester identification hands out a new access token of --token-length
// characters (default 130) and, with --token-file, writes it to that file
// (replaced whole, never half-written); --no-oauth refuses token requests with
// completion code C1.
//
// --usbnic-link makes the USB-NIC's link real, as the controller's hardware
// would (run ipmi-sim only inside a private network namespace then): switched
// on, a veth pair appears whose host end "olvex" lies in ipmi-sim's network
// namespace and whose other end, up and holding the controller's address
// (--usbnic-address, or with the K17 mode request the --usbnic-ipv6 address or
// 169.254.1.1 without one), lies in a namespace of its own that plays the
// controller; switched off, the pair goes. --link-service starts PROGRAM in
// that namespace with the --link-service-arg words followed by
// "--listen ADDRESS --port PORT" (the controller's address and --https-port),
// e.g. redfish-sim, and waits for its first output line; it is stopped when
// the link goes or moves. A USB-NIC that is on at start has its link from the
// start.
#define FUSE_USE_VERSION 35

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim_controller.h"
#include "sim_devintf.h"
#include "sim_link.h"
#include "support/fork_flushed.h"

namespace {

using quon::sim::SimController;
using quon::sim::SimEndpoint;

constexpr fuse_ino_t kDeviceInode = 2;
constexpr char kDeviceName[] = "ipmi0";

SimController* g_controller = nullptr;

struct OpenFile {
    explicit OpenFile(SimController& controller) : endpoint(controller) {}
    SimEndpoint endpoint;
    fuse_pollhandle* poll = nullptr;
};

OpenFile* file_of(fuse_file_info* fi) { return reinterpret_cast<OpenFile*>(fi->fh); }

bool read_caller(pid_t pid, const void* remote, void* local, std::size_t length) {
    if (length == 0) return true;
    iovec l{local, length};
    iovec r{const_cast<void*>(remote), length};
    return ::process_vm_readv(pid, &l, 1, &r, 1, 0) == static_cast<ssize_t>(length);
}

bool write_caller(pid_t pid, void* remote, const void* local, std::size_t length) {
    if (length == 0) return true;
    iovec l{const_cast<void*>(local), length};
    iovec r{remote, length};
    return ::process_vm_writev(pid, &l, 1, &r, 1, 0) == static_cast<ssize_t>(length);
}

void fill_stat(fuse_ino_t ino, struct stat& st) {
    st = {};
    st.st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
    }
}

void sim_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kDeviceName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kDeviceInode;
    fill_stat(kDeviceInode, entry.attr);
    fuse_reply_entry(req, &entry);
}

void sim_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID && ino != kDeviceInode) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_stat(ino, st);
    fuse_reply_attr(req, &st, 0);
}

void sim_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    const char* names[] = {".", "..", kDeviceName};
    const fuse_ino_t inodes[] = {FUSE_ROOT_ID, FUSE_ROOT_ID, kDeviceInode};
    for (off_t i = offset; i < 3; ++i) {
        struct stat st;
        fill_stat(inodes[i], st);
        std::size_t entry =
            fuse_add_direntry(req, buffer.data() + used, size - used, names[i], &st, i + 1);
        if (entry > size - used) break;
        used += entry;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void sim_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kDeviceInode) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->fh = reinterpret_cast<uint64_t>(new OpenFile(*g_controller));
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fuse_reply_open(req, fi);
}

void sim_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    OpenFile* file = file_of(fi);
    if (file->poll != nullptr) fuse_pollhandle_destroy(file->poll);
    delete file;
    fuse_reply_err(req, 0);
}

void notify_readable(OpenFile* file) {
    if (file->poll != nullptr && file->endpoint.readable()) {
        fuse_lowlevel_notify_poll(file->poll);
        fuse_pollhandle_destroy(file->poll);
        file->poll = nullptr;
    }
}

// The calling process's memory, reached as the driver's copies reach it.
class CallerProcess : public quon::sim::CallerMemory {
  public:
    explicit CallerProcess(pid_t pid) : m_pid(pid) {}
    bool read(void* to, const void* from, std::size_t length) override {
        return read_caller(m_pid, from, to, length);
    }
    bool write(void* to, const void* from, std::size_t length) override {
        return write_caller(m_pid, to, from, length);
    }

  private:
    pid_t m_pid;
};

void handle_send(fuse_req_t req, OpenFile* file, pid_t pid, void* arg) {
    ipmi_req request{};
    if (!read_caller(pid, arg, &request, sizeof request)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    CallerProcess caller(pid);
    const int error = quon::sim::devintf_send(file->endpoint, request, caller);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    notify_readable(file);
    fuse_reply_ioctl(req, 0, nullptr, 0);
}

void handle_receive(fuse_req_t req, OpenFile* file, pid_t pid, void* arg, bool truncate,
                    const void* in_buf, size_t in_size) {
    ipmi_recv received{};
    if (in_size < sizeof received) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    std::memcpy(&received, in_buf, sizeof received);
    // The record is written back to the caller before the message leaves the
    // queue, so that a failed copy keeps it queued as in the driver.
    CallerProcess caller(pid);
    const int error = quon::sim::devintf_receive(file->endpoint, received, truncate, caller, arg);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_ioctl(req, 0, &received, sizeof received);
}

void sim_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, fuse_file_info* fi,
               unsigned flags, const void* in_buf, size_t in_size, size_t) {
    if ((flags & FUSE_IOCTL_COMPAT) != 0) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    OpenFile* file = file_of(fi);
    const pid_t pid = fuse_req_ctx(req)->pid;
    switch (cmd) {
        case IPMICTL_SEND_COMMAND:
            handle_send(req, file, pid, arg);
            return;
        case IPMICTL_RECEIVE_MSG_TRUNC:
            handle_receive(req, file, pid, arg, true, in_buf, in_size);
            return;
        case IPMICTL_RECEIVE_MSG:
            handle_receive(req, file, pid, arg, false, in_buf, in_size);
            return;
        case IPMICTL_SET_GETS_EVENTS_CMD:
        case IPMICTL_SET_MY_ADDRESS_CMD:
        case IPMICTL_SET_MY_LUN_CMD:
        case IPMICTL_SET_TIMING_PARMS_CMD:
        case IPMICTL_SET_MAINTENANCE_MODE_CMD:
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        case IPMICTL_GET_MY_ADDRESS_CMD: {
            unsigned int value = 0x20;
            fuse_reply_ioctl(req, 0, &value, sizeof value);
            return;
        }
        case IPMICTL_GET_MY_LUN_CMD: {
            unsigned int value = 2;
            fuse_reply_ioctl(req, 0, &value, sizeof value);
            return;
        }
        default:
            fuse_reply_err(req, ENOTTY);
    }
}

void sim_poll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
    OpenFile* file = file_of(fi);
    if (ph != nullptr) {
        if (file->poll != nullptr) fuse_pollhandle_destroy(file->poll);
        file->poll = ph;
    }
    fuse_reply_poll(req, file->endpoint.readable() ? (POLLIN | POLLRDNORM) : 0);
}

// fuse_daemonize, with the parent held until the child says it is ready: the
// child's end of the pipe, or -1 when the fork failed.
int daemonize_until_ready() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    const pid_t pid = ::quon::testing::fork_flushed();
    if (pid < 0) return -1;
    if (pid > 0) {
        ::close(pipe_fds[1]);
        char done = 0;
        const bool ok = ::read(pipe_fds[0], &done, 1) == 1 && done == '1';
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipe_fds[0]);
    ::setsid();
    if (::chdir("/") != 0) return -1;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
    }
    return pipe_fds[1];
}

int usage() {
    std::fprintf(stderr,
                 "usage: ipmi-sim --mount DIR [--foreground] [--pid-file FILE] [--record FILE]\n"
                 "       [--pm-status N] [--product-name TEXT] [--default-product-name TEXT]\n"
                 "       [--system-id HEX] [--locked 0|1] [--generation HEX] [--fault FAULT]...\n"
                 "       [--bmc-kind olvex|openbmc] [--usbnic on|off] [--usbnic-address TEXT]\n"
                 "       [--usbnic-length-with-nul] [--usbnic-ipv6 TEXT] [--https-port N]\n"
                 "       [--token-file FILE] [--token-length N] [--no-oauth]\n"
                 "       [--usbnic-link [--link-service PROGRAM [--link-service-arg ARG]...]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mount_dir, pid_file, record_file;
    bool foreground = false;
    quon::sim::ControllerState state;
    std::vector<quon::sim::Fault> faults;
    bool usbnic_link = false;
    std::vector<std::string> link_service;
    std::vector<std::string> link_service_args;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ipmi-sim: %s needs a value\n", option.c_str());
                std::exit(usage());
            }
            return argv[++i];
        };
        try {
            if (option == "--mount") {
                mount_dir = value();
            } else if (option == "--foreground") {
                foreground = true;
            } else if (option == "--pid-file") {
                pid_file = value();
            } else if (option == "--record") {
                record_file = value();
            } else if (option == "--pm-status") {
                state.pm_status = static_cast<std::uint8_t>(std::stoul(value(), nullptr, 0));
            } else if (option == "--product-name") {
                state.product_name = value();
            } else if (option == "--default-product-name") {
                state.default_product_name = value();
            } else if (option == "--system-id") {
                state.system_id = static_cast<std::uint16_t>(std::stoul(value(), nullptr, 16));
            } else if (option == "--locked") {
                state.locked = value() != "0";
            } else if (option == "--generation") {
                state.generation = static_cast<std::uint8_t>(std::stoul(value(), nullptr, 16));
            } else if (option == "--bmc-kind") {
                const std::string kind = value();
                if (kind != "olvex" && kind != "openbmc") return usage();
                state.bmc_kind = kind == "olvex" ? 1 : 2;
            } else if (option == "--usbnic") {
                const std::string on = value();
                if (on != "on" && on != "off") return usage();
                state.usbnic_on = on == "on";
            } else if (option == "--usbnic-address") {
                state.usbnic_address = value();
            } else if (option == "--usbnic-length-with-nul") {
                state.usbnic_length_with_nul = true;
            } else if (option == "--usbnic-ipv6") {
                state.usbnic_ipv6 = value();
            } else if (option == "--https-port") {
                const unsigned long port = std::stoul(value());
                if (port > 65535) return usage();
                state.https_port = static_cast<std::uint16_t>(port);
            } else if (option == "--token-file") {
                state.token_file = value();
            } else if (option == "--token-length") {
                const unsigned long length = std::stoul(value());
                if (length == 0 || length > 4096) return usage();
                state.token_length = length;
            } else if (option == "--no-oauth") {
                state.oauth_supported = false;
            } else if (option == "--usbnic-link") {
                usbnic_link = true;
            } else if (option == "--link-service") {
                link_service = {value()};
                if (link_service[0].empty() || link_service[0][0] != '/') return usage();
            } else if (option == "--link-service-arg") {
                link_service_args.push_back(value());
            } else if (option == "--fault") {
                auto fault = quon::sim::parse_fault(value());
                if (!fault) return usage();
                faults.push_back(*fault);
            } else {
                return usage();
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "ipmi-sim: bad value for %s\n", option.c_str());
            return usage();
        }
    }
    if (mount_dir.empty()) return usage();
    if (!usbnic_link && (!link_service.empty() || !link_service_args.empty())) return usage();
    if (link_service.empty() && !link_service_args.empty()) return usage();
    link_service.insert(link_service.end(), link_service_args.begin(), link_service_args.end());

    SimController controller(state);
    for (const auto& fault : faults) controller.inject(fault);
    if (!record_file.empty()) {
        std::ofstream(record_file, std::ios::trunc);  // start empty
        controller.set_record_file(record_file);
    }
    g_controller = &controller;

    fuse_lowlevel_ops ops{};
    ops.lookup = sim_lookup;
    ops.getattr = sim_getattr;
    ops.readdir = sim_readdir;
    ops.open = sim_open;
    ops.release = sim_release;
    ops.ioctl = sim_ioctl;
    ops.poll = sim_poll;

    char arg0[] = "ipmi-sim";
    char arg1[] = "-o";
    char arg2[] = "fsname=ipmi-sim,subtype=ipmi-sim";
    char* fuse_argv[] = {arg0, arg1, arg2, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (session == nullptr) return 1;
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        return 1;
    }
    if (fuse_session_mount(session, mount_dir.c_str()) != 0) {
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        return 1;
    }
    // The parent returns only once the file system is mounted (and, with the
    // link, once a USB-NIC that is on at start has its link).
    int ready = -1;
    if (usbnic_link && !foreground) {
        ready = daemonize_until_ready();
        if (ready < 0) return 1;
    } else {
        fuse_daemonize(foreground ? 1 : 0);
    }
    // Made after daemonizing: the link's processes are children of the server.
    std::unique_ptr<quon::sim::SimLink> link;
    if (usbnic_link) {
        quon::sim::SimLink::Options options;
        options.service = link_service;
        link = std::make_unique<quon::sim::SimLink>(options);
        quon::sim::SimLink* target = link.get();
        auto follow = [target](const quon::sim::UsbnicLink& state) {
            const std::string error = target->apply(state);
            if (!error.empty()) std::fprintf(stderr, "ipmi-sim: USB-NIC link: %s\n", error.c_str());
        };
        follow(quon::sim::usbnic_link_of(controller.state()));
        controller.set_link_listener(follow);
    }
    if (ready >= 0) {
        const char done = '1';
        if (::write(ready, &done, 1) != 1) return 1;
        ::close(ready);
    }
    if (!pid_file.empty()) {
        std::ofstream(pid_file, std::ios::trunc) << ::getpid() << '\n';
    }
    int rc = fuse_session_loop(session);
    controller.set_link_listener({});
    link.reset();
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return rc == 0 ? 0 : 1;
}
