#include "sim_device.h"

#include <cerrno>
#include <cstring>

namespace quon::sim {

void SimIpmiDevice::set_device_paths(std::set<std::string> paths) {
    std::lock_guard lock(m_mutex);
    m_paths = std::move(paths);
}

int SimIpmiDevice::Open(const char* path) {
    std::lock_guard lock(m_mutex);
    ++m_openAttempts;
    m_attempted.insert(path);
    if (m_paths.count(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    ++m_opened;
    const int fd = m_nextFd++;
    m_files[fd] = std::make_unique<SimEndpoint>(m_controller);
    return fd;
}

void SimIpmiDevice::Close(int fd) {
    std::lock_guard lock(m_mutex);
    if (m_files.erase(fd) != 0) ++m_closed;
}

SimEndpoint* SimIpmiDevice::Endpoint(int fd) {
    std::lock_guard lock(m_mutex);
    auto found = m_files.find(fd);
    if (found == m_files.end()) {
        errno = EBADF;
        return nullptr;
    }
    return found->second.get();
}

int SimIpmiDevice::Send(int fd, ipmi_req& request) {
    SimEndpoint* endpoint = Endpoint(fd);
    if (endpoint == nullptr) return -1;
    ipmi_system_interface_addr address{};
    if (request.addr == nullptr || request.addr_len < sizeof address) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(&address, request.addr, sizeof address);
    int error = endpoint->send(address.addr_type, address.channel, request.msgid, request.msg.netfn,
                               request.msg.cmd, request.msg.data, request.msg.data_len);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int SimIpmiDevice::Wait(int fd, const timespec&, bool& readable) {
    std::lock_guard lock(m_mutex);
    ++m_waits;
    auto found = m_files.find(fd);
    if (found == m_files.end()) {
        errno = EBADF;
        return -1;
    }
    readable = found->second->readable();
    return readable ? 1 : 0;
}

int SimIpmiDevice::Receive(int fd, ipmi_recv& received) {
    SimEndpoint* endpoint = Endpoint(fd);
    if (endpoint == nullptr) return -1;
    std::optional<SimMessage> message = endpoint->pop();
    if (!message) {
        errno = EAGAIN;
        return -1;
    }
    ipmi_system_interface_addr from{IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
    if (received.addr_len < sizeof from) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(received.addr, &from, sizeof from);
    received.addr_len = sizeof from;
    received.recv_type = IPMI_RESPONSE_RECV_TYPE;
    received.msgid = message->msgid;
    received.msg.netfn = message->netfn;
    received.msg.cmd = message->cmd;
    const std::size_t capacity = received.msg.data_len;
    const std::size_t length = message->data.size();
    const std::size_t copied = length < capacity ? length : capacity;
    std::memcpy(received.msg.data, message->data.data(), copied);
    received.msg.data_len = static_cast<unsigned short>(copied);
    if (length > capacity) {
        errno = EMSGSIZE;
        return -1;
    }
    return 0;
}

int SimIpmiDevice::open_attempts() const {
    std::lock_guard lock(m_mutex);
    return m_openAttempts;
}
int SimIpmiDevice::opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}
int SimIpmiDevice::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}
int SimIpmiDevice::open_descriptors() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_files.size());
}
int SimIpmiDevice::waits() const {
    std::lock_guard lock(m_mutex);
    return m_waits;
}
std::set<std::string> SimIpmiDevice::attempted_paths() const {
    std::lock_guard lock(m_mutex);
    return m_attempted;
}

}  // namespace quon::sim
