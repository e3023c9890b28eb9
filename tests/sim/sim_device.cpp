/*
 * SimIpmiDevice serves the library's device calls in process. Open hands each listed path a new
 * descriptor with its own SimEndpoint queue in front of the shared controller. Send and Receive
 * run the driver's argument checks from devintf_send and devintf_receive, with caller memory that
 * is simply this process's memory. Wait answers at once from the queue instead of sleeping. One
 * mutex guards the descriptor map and the test counters.
 */
#include "sim_device.h"

#include <cerrno>
#include <cstring>

#include "sim_devintf.h"

namespace quon::sim {
namespace {

// The caller shares our address space: only a null pointer is out of reach.
class InProcessMemory : public CallerMemory {
  public:
    bool read(void* to, const void* from, std::size_t length) override {
        // An empty copy succeeds even through a null pointer, as a zero-length copy_from_user
        // does.
        if (length == 0) return true;
        if (from == nullptr) return false;
        std::memmove(to, from, length);
        return true;
    }
    bool write(void* to, const void* from, std::size_t length) override {
        if (length == 0) return true;
        if (to == nullptr) return false;
        // Receive passes &received as the record, so the final write-back copies an object onto
        // itself and is skipped.
        if (to != from) std::memmove(to, from, length);
        return true;
    }
};

}  // namespace

void SimIpmiDevice::set_device_paths(std::set<std::string> paths) {
    std::lock_guard lock(m_mutex);
    m_paths = std::move(paths);
}

int SimIpmiDevice::Open(const char* path) {
    std::lock_guard lock(m_mutex);
    ++m_openAttempts;
    // Paths are recorded before the check, so attempted_paths also lists those that failed.
    m_attempted.insert(path);
    if (m_paths.count(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    ++m_opened;
    // Descriptors are never reused: after closing 0, the next open returns 1.
    const int fd = m_nextFd++;
    m_files[fd] = std::make_unique<SimEndpoint>(m_controller);
    return fd;
}

void SimIpmiDevice::Close(int fd) {
    std::lock_guard lock(m_mutex);
    // Closing an unknown or already closed descriptor is ignored and not counted.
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
    InProcessMemory memory;
    const int error = devintf_send(*endpoint, request, memory);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// The timeout is ignored: 1 means a message is queued, 0 reports a time-out without waiting.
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
    InProcessMemory memory;
    // Truncating, as IPMICTL_RECEIVE_MSG_TRUNC: an over-long message is cut and removed, and the
    // call returns -1 with errno EMSGSIZE.
    const int error = devintf_receive(*endpoint, received, /*truncate=*/true, memory, &received);
    if (error != 0) {
        errno = error;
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
