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
//
// The device file is DIR/ipmi0. Without --foreground the program returns once
// the file system is mounted and keeps serving in the background; SIGTERM
// unmounts it. Every request is appended to the --record file as one hex line
// ("30 a9 12 00 00 00"). A FAULT is "cc=XX", "noanswer", "stray", "overlong" or
// "overlong=N" (N bytes, completion code included), with
// optional ":netfn[:cmd]" (hex) and "@count" (-1: every time).
#define FUSE_USE_VERSION 35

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
#include <string>
#include <vector>

#include "sim_controller.h"

namespace {

using quon::sim::SimController;
using quon::sim::SimEndpoint;
using quon::sim::SimMessage;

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

void handle_send(fuse_req_t req, OpenFile* file, pid_t pid, void* arg) {
    ipmi_req request{};
    if (!read_caller(pid, arg, &request, sizeof request)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    ipmi_system_interface_addr address{};
    if (request.addr_len < sizeof address || request.addr_len > sizeof(ipmi_addr)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (!read_caller(pid, request.addr, &address, sizeof address)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    if (request.msg.data_len > IPMI_MAX_MSG_LENGTH) {
        fuse_reply_err(req, EMSGSIZE);
        return;
    }
    std::vector<std::uint8_t> data(request.msg.data_len);
    if (!read_caller(pid, request.msg.data, data.data(), data.size())) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    int error = file->endpoint.send(address.addr_type, address.channel, request.msgid,
                                    request.msg.netfn, request.msg.cmd, data.data(), data.size());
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
    const ipmi_system_interface_addr from{IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
    if (!file->endpoint.readable()) {
        fuse_reply_err(req, EAGAIN);
        return;
    }
    if (received.addr_len < sizeof from) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    SimMessage message = *file->endpoint.pop();
    const std::size_t capacity = received.msg.data_len;
    if (message.data.size() > capacity && !truncate) {
        // The plain receive leaves nothing behind that the caller could use.
        fuse_reply_err(req, EMSGSIZE);
        return;
    }
    const std::size_t copied = message.data.size() < capacity ? message.data.size() : capacity;
    if (!write_caller(pid, received.addr, &from, sizeof from) ||
        !write_caller(pid, received.msg.data, message.data.data(), copied)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    received.addr_len = sizeof from;
    received.recv_type = IPMI_RESPONSE_RECV_TYPE;
    received.msgid = message.msgid;
    received.msg.netfn = message.netfn;
    received.msg.cmd = message.cmd;
    received.msg.data_len = static_cast<unsigned short>(copied);
    if (message.data.size() > capacity) {
        // As the driver does: the truncated message is handed over and the
        // call fails with EMSGSIZE.
        if (!write_caller(pid, arg, &received, sizeof received)) {
            fuse_reply_err(req, EFAULT);
            return;
        }
        fuse_reply_err(req, EMSGSIZE);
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

int usage() {
    std::fprintf(stderr,
                 "usage: ipmi-sim --mount DIR [--foreground] [--pid-file FILE] [--record FILE]\n"
                 "       [--pm-status N] [--product-name TEXT] [--default-product-name TEXT]\n"
                 "       [--system-id HEX] [--locked 0|1] [--generation HEX] [--fault FAULT]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mount_dir, pid_file, record_file;
    bool foreground = false;
    quon::sim::ControllerState state;
    std::vector<quon::sim::Fault> faults;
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
    // The parent returns only once the file system is mounted.
    fuse_daemonize(foreground ? 1 : 0);
    if (!pid_file.empty()) {
        std::ofstream(pid_file, std::ios::trunc) << ::getpid() << '\n';
    }
    int rc = fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return rc == 0 ? 0 : 1;
}
