// ipmi-ioctl: raw send and receive ioctls on one open IPMI device, with the
// argument mistakes a client can make, one line of outcome per step:
//   ipmi-ioctl DEVICE STEP...
// STEP (hex bytes, decimal sizes):
//   send:NETFN:CMD[:DATA...]   a plain request
//   send-null:NETFN:CMD:LEN    data pointer null, data length LEN
//   send-fault:NETFN:CMD:LEN   data pointer to memory that cannot be read
//   recv:CAP / trunc:CAP       IPMICTL_RECEIVE_MSG / _TRUNC into CAP data bytes
//   recv-fault                 data buffer that cannot be written
//   recv-addr-fault            address buffer that cannot be written
//   recv-short-addr            address buffer length 4
// The n-th step sends with message identifier n. Outcomes: "STEP -> ok" or
// "STEP -> ERRNO-NAME", and for a receive that handed something over
// " msgid=N netfn=XX cmd=XX data=XX XX ...".
#include <fcntl.h>
#include <linux/ipmi.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

const char* errno_name(int error) {
    switch (error) {
        case EAGAIN:
            return "EAGAIN";
        case EMSGSIZE:
            return "EMSGSIZE";
        case EFAULT:
            return "EFAULT";
        case EINVAL:
            return "EINVAL";
        case ENOTTY:
            return "ENOTTY";
        default:
            return "other";
    }
}

int usage() {
    std::fprintf(stderr, "usage: ipmi-ioctl DEVICE STEP...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // A page the kernel cannot read or write.
    void* unreachable = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (unreachable == MAP_FAILED) return 1;

    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        const std::vector<std::string> p = split(step);
        const std::string& kind = p[0];
        auto hex = [&](std::size_t at) {
            return static_cast<unsigned char>(std::strtoul(p.at(at).c_str(), nullptr, 16));
        };
        int rc = 0;
        bool received_something = false;
        ipmi_recv received{};
        ipmi_system_interface_addr from{};
        unsigned char data[IPMI_MAX_MSG_LENGTH] = {};
        try {
            if (kind.rfind("send", 0) == 0) {
                ipmi_system_interface_addr to{IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
                std::vector<unsigned char> bytes;
                ipmi_req request{};
                request.addr = reinterpret_cast<unsigned char*>(&to);
                request.addr_len = sizeof to;
                request.msgid = i - 1;
                request.msg.netfn = hex(1);
                request.msg.cmd = hex(2);
                if (kind == "send") {
                    for (std::size_t at = 3; at < p.size(); ++at) bytes.push_back(hex(at));
                    request.msg.data = bytes.data();
                    request.msg.data_len = static_cast<unsigned short>(bytes.size());
                } else {
                    request.msg.data =
                        kind == "send-null" ? nullptr : static_cast<unsigned char*>(unreachable);
                    request.msg.data_len = static_cast<unsigned short>(std::stoul(p.at(3)));
                }
                rc = ::ioctl(fd, IPMICTL_SEND_COMMAND, &request);
            } else {
                received.addr = reinterpret_cast<unsigned char*>(&from);
                received.addr_len = sizeof from;
                received.msg.data = data;
                received.msg.data_len = sizeof data;
                unsigned long command = IPMICTL_RECEIVE_MSG;
                if (kind == "recv" || kind == "trunc") {
                    received.msg.data_len = static_cast<unsigned short>(std::stoul(p.at(1)));
                    if (kind == "trunc") command = IPMICTL_RECEIVE_MSG_TRUNC;
                } else if (kind == "recv-fault") {
                    received.msg.data = static_cast<unsigned char*>(unreachable);
                } else if (kind == "recv-addr-fault") {
                    received.addr = static_cast<unsigned char*>(unreachable);
                } else if (kind == "recv-short-addr") {
                    received.addr_len = 4;
                } else {
                    return usage();
                }
                rc = ::ioctl(fd, command, &received);
                received_something =
                    rc == 0 || (errno == EMSGSIZE && command != IPMICTL_RECEIVE_MSG);
            }
        } catch (const std::exception&) {
            return usage();
        }
        std::printf("%s -> %s", step.c_str(), rc == 0 ? "ok" : errno_name(errno));
        if (received_something) {
            std::printf(" msgid=%ld netfn=%02x cmd=%02x data=", received.msgid, received.msg.netfn,
                        received.msg.cmd);
            for (unsigned i = 0; i < received.msg.data_len; ++i)
                std::printf(i == 0 ? "%02x" : " %02x", data[i]);
        }
        std::printf("\n");
    }
    ::close(fd);
    return 0;
}
