#include "platform/LZRMIPMIProcessor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ZRMIPMITrace.h"
#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"

namespace {

const char* const kDevicePaths[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};
constexpr int kOpenPasses = 5;
// One wait for the controller's answer.
constexpr std::uint64_t kAnswerWaitMs = 20000;
// Once the run is told to stop, only requests that undo what the run did go
// out (the shut-down switches the USB-NIC off over IPMI), and those already
// sent wait on. A controller that answers still does, while one that is
// silent cannot hold the run: a request waits at most 1.5 s in all for its
// answer, the requests after the stop together about 3 s, and each at least
// 0.25 s, which a controller that answers needs by far not.
constexpr std::uint64_t kAnswerWaitAfterStopMs = 1500;
constexpr std::uint64_t kAllWaitsAfterStopMs = 3000;
constexpr std::uint64_t kLeastWaitAfterStopMs = 250;

// One identifier per exchange, shared by every thread of the process.
std::atomic<long> g_messageId{1};
// When the first request saw the stop (monotonic ms), 0 before.
std::atomic<std::uint64_t> g_stopSeenMs{0};

timespec ToTimespec(std::uint64_t milliseconds) {
    return timespec{static_cast<time_t>(milliseconds / 1000),
                    static_cast<long>((milliseconds % 1000) * 1000000)};
}

// The end of the waiting of a request that sees the stop at `now`.
std::uint64_t DeadlineAfterStop(std::uint64_t now) {
    std::uint64_t seen = 0;
    if (g_stopSeenMs.compare_exchange_strong(seen, now)) seen = now;
    const std::uint64_t shared = seen + kAllWaitsAfterStopMs;
    return std::max(now + kLeastWaitAfterStopMs,
                    std::min(now + kAnswerWaitAfterStopMs, std::max(shared, now)));
}

}  // namespace

IPMIProcessor::IPMIProcessor() : m_fd(-1), m_device(nullptr) {
    ZRMIPMI_INFO("Entering IPMIProcessor::IPMIProcessor");
    ZRMIPMI_INFO("Leaving IPMIProcessor::IPMIProcessor");
}

IPMIProcessor::~IPMIProcessor() {
    ZRMIPMI_INFO("Entering IPMIProcessor::~IPMIProcessor");
    Release();
    ZRMIPMI_INFO("Leaving IPMIProcessor::~IPMIProcessor");
}

std::uint32_t IPMIProcessor::Initialize() {
    ZRMIPMI_INFO("Entering IPMIProcessor::Init()\n");
    m_device = &quon::platform::ipmi_device();
    std::uint32_t result = IPMI_DEVICE_FAILURE;
    for (int pass = 0; pass < kOpenPasses && result != IPMI_SUCCESS; ++pass) {
        for (const char* path : kDevicePaths) {
            ZRMIPMI_INFO("Open IPMI device : %s", path);
            m_fd = m_device->Open(path);
            if (m_fd >= 0) {
                result = IPMI_SUCCESS;
                break;
            }
            int error = errno;
            ZRMIPMI_INFO("Errno: %d, %s, open failed for device: %s", error, std::strerror(error),
                         path);
        }
        if (result != IPMI_SUCCESS) {
            ZRMIPMI_INFO("Can't Open any IPMI Device, retries left : %d\n", kOpenPasses - pass);
            quon::platform::sleep_ms(1000);
        }
    }
    if (result != IPMI_SUCCESS) std::fprintf(stderr, "Can't open IPMI device\n");
    ZRMIPMI_INFO("File Descriptor Value %d", m_fd);
    ZRMIPMI_INFO("Leaving IPMIProcessor::Init()\n");
    return result;
}

void IPMIProcessor::Release() {
    ZRMIPMI_INFO("Entering IPMIProcessor::Release()\n");
    if (m_fd >= 0 && m_device != nullptr) m_device->Close(m_fd);
    m_fd = -1;
    ZRMIPMI_INFO("Leaving IPMIProcessor::Release()\n");
}

std::uint32_t IPMIProcessor::Process(CZRMIPMICommandData* data) {
    ZRMIPMI_INFO("Entering IPMIProcessor::Process\n");
    LogIPMIResponse(data);
    if (m_fd < 0 || m_device == nullptr) return IPMI_DEVICE_FAILURE;

    IPMICommandBuffer& buffer = *data->GetBuffer();
    ipmi_system_interface_addr address{};
    address.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    address.channel = IPMI_BMC_CHANNEL;
    address.lun = 0;

    ipmi_req request{};
    request.addr = reinterpret_cast<unsigned char*>(&address);
    request.addr_len = sizeof address;
    request.msg.netfn = buffer.request[0];
    request.msg.cmd = buffer.request[1];
    request.msg.data = buffer.request + 2;
    request.msg.data_len = static_cast<unsigned short>(buffer.requestLength - 2);
    const long messageId = g_messageId.fetch_add(1);
    request.msgid = messageId;

    if (!quon::platform::request_may_start()) {
        // The run is ending: it starts nothing new at the controller.
        ZRMIPMI_INFO("IPMI request not sent: the run is stopping\n");
        buffer.response[2] = 0x01;
        return IPMI_DEVICE_FAILURE;
    }
    if (m_device->Send(m_fd, request) != 0) {
        buffer.response[2] = 0x01;
        return IPMI_DEVICE_FAILURE;
    }

    const std::uint32_t attempts = static_cast<std::uint32_t>(data->GetRetryCount());
    const std::uint32_t interval = static_cast<std::uint32_t>(data->GetRetryInterval());
    std::uint32_t result = IPMI_DEVICE_FAILURE;
    // Set once a stop is seen: the end of this request's waiting.
    std::uint64_t stopDeadline = 0;
    // Only a test takes a stop back; the next one starts afresh.
    if (!quon::platform::stop_requested()) g_stopSeenMs.store(0);
    for (std::uint32_t i = 1; i <= attempts; ++i) {
        timespec timeout{20, 60 * 1000};
        const bool stopping = quon::platform::stop_requested();
        if (stopping) {
            const std::uint64_t now = quon::platform::monotonic_ms();
            if (stopDeadline == 0) stopDeadline = DeadlineAfterStop(now);
            if (now >= stopDeadline) {
                ZRMIPMI_INFO("No IPMI response before the stop's limit; request given up\n");
                break;
            }
            timeout = ToTimespec(std::min(stopDeadline - now, kAnswerWaitMs));
        }
        bool readable = false;
        int waited = m_device->Wait(m_fd, timeout, readable);
        if (waited > 0 && !readable && !stopping && quon::platform::stop_requested()) {
            // The stop woke the wait: this attempt goes on under the stop's limit.
            --i;
            continue;
        }
        if (waited <= 0) {
            ZRMIPMI_INFO(
                "IPMI Driver Not available for Receiving IPMI Command response for  %d time\n",
                static_cast<int>(i));
            quon::platform::sleep_ms(interval);
            continue;
        }
        if (!readable) continue;

        ipmi_addr from{};
        ipmi_recv received{};
        received.addr = reinterpret_cast<unsigned char*>(&from);
        received.addr_len = sizeof from;
        received.msg.data = buffer.response + 2;
        received.msg.data_len = IPMI_MAX_RESPONSE_DATA;
        if (m_device->Receive(m_fd, received) != 0) {
            int error = errno;
            if (error == EMSGSIZE) {
                buffer.response[0] = received.msg.netfn;
                buffer.response[1] = received.msg.cmd;
                buffer.response[2] = 0x10;
                ZRMIPMI_INFO(
                    "Overurn of data and Error in ioctl IPMICTL_RECEIVE_MSG_TRUNC and last error "
                    "is %d: \n",
                    90);
                return IPMI_DEVICE_FAILURE;
            }
            ZRMIPMI_INFO("Error in ioctl IPMICTL_RECEIVE_MSG_TRUNC and last error is %d:", error);
            quon::platform::sleep_ms(interval);
            continue;
        }
        if (received.msgid != messageId) {
            // A stray answer (an earlier request's, say) is consumed and dropped.
            ZRMIPMI_INFO("Mismatch in message id for id number %d", static_cast<int>(messageId));
            continue;
        }
        buffer.response[0] = received.msg.netfn;
        buffer.response[1] = received.msg.cmd;
        buffer.responseLength = static_cast<std::uint32_t>(received.msg.data_len) + 2;
        result = IPMI_SUCCESS;
        break;
    }
    ZRMIPMI_INFO("Leaving IPMIProcessor::ExecuteCommand()");
    return result;
}

// With the stop, which the same reset takes back, the waiting it allowed.
void quon::testing::reset_ipmi_message_id_for_testing() {
    g_messageId.store(1);
    g_stopSeenMs.store(0);
}
