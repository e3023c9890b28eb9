#include "sim_devintf.h"

#include <cerrno>
#include <utility>
#include <vector>

namespace quon::sim {
namespace {

// Every simulated message comes from the controller over the system interface.
constexpr ipmi_system_interface_addr kFrom{IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};

// The message handler's own limit for the system interface: network function,
// command and data must fit one message.
constexpr std::size_t kMaxSystemInterfaceData = IPMI_MAX_MSG_LENGTH - 2;

}  // namespace

int devintf_send(SimEndpoint& endpoint, const ipmi_req& request, CallerMemory& memory) {
    // Negative lengths compare as huge ones, as in the driver.
    if (static_cast<unsigned int>(request.addr_len) > sizeof(ipmi_addr)) return EINVAL;
    ipmi_addr address{};
    if (!memory.read(&address, request.addr, static_cast<std::size_t>(request.addr_len)))
        return EFAULT;
    if (static_cast<std::size_t>(request.addr_len) < sizeof(ipmi_system_interface_addr))
        return EINVAL;

    std::vector<std::uint8_t> data;
    if (request.msg.data != nullptr) {
        if (request.msg.data_len > IPMI_MAX_MSG_LENGTH) return EMSGSIZE;
        data.resize(request.msg.data_len);
        if (!memory.read(data.data(), request.msg.data, data.size())) return EFAULT;
    }
    // A null data pointer means no data: the length is not looked at.
    if (data.size() > kMaxSystemInterfaceData) return EMSGSIZE;
    return endpoint.send(address.addr_type, address.channel, request.msgid, request.msg.netfn,
                         request.msg.cmd, data.data(), data.size());
}

int devintf_receive(SimEndpoint& endpoint, ipmi_recv& received, bool truncate, CallerMemory& memory,
                    void* record) {
    std::optional<SimMessage> popped = endpoint.pop();
    if (!popped) return EAGAIN;
    SimMessage message = std::move(*popped);
    // Every failure below leaves the message at the head of the queue, as it was.
    auto put_back = [&](int error) {
        endpoint.push_front(std::move(message));
        return error;
    };

    if (received.addr_len < static_cast<int>(sizeof kFrom)) return put_back(EINVAL);
    if (!memory.write(received.addr, &kFrom, sizeof kFrom)) return put_back(EFAULT);
    received.addr_len = sizeof kFrom;
    received.recv_type = IPMI_RESPONSE_RECV_TYPE;
    received.msgid = message.msgid;
    received.msg.netfn = message.netfn;
    received.msg.cmd = message.cmd;

    int outcome = 0;
    if (message.data.size() > received.msg.data_len) {
        if (!truncate) return put_back(EMSGSIZE);
        // The driver cuts the queued message itself; should the copy below
        // fail, the cut message is what goes back on the queue.
        message.data.resize(received.msg.data_len);
        outcome = EMSGSIZE;
    }
    if (!memory.write(received.msg.data, message.data.data(), message.data.size()))
        return put_back(EFAULT);
    received.msg.data_len = static_cast<unsigned short>(message.data.size());
    if (!memory.write(record, &received, sizeof received)) return put_back(EFAULT);
    return outcome;
}

}  // namespace quon::sim
