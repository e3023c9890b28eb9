#include "sim_controller.h"

#include <linux/ipmi.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace quon::sim {
namespace {

constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kInvalidCommand = 0xC1;
constexpr std::uint8_t kParameterNotSupported = 0x80;
constexpr std::uint8_t kDataNotPresent = 0xCB;

// The identifier a stray message carries.
constexpr long kStrayOffset = 1000;

std::vector<std::uint8_t> with_text(std::vector<std::uint8_t> head, const std::string& text) {
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

bool matches(const Fault& fault, const SimRequest& request) {
    return (!fault.netfn || *fault.netfn == request.netfn) &&
           (!fault.cmd || *fault.cmd == request.cmd);
}

}  // namespace

std::string SimRequest::hex() const {
    std::string text;
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", netfn);
    text += byte;
    std::snprintf(byte, sizeof byte, " %02x", cmd);
    text += byte;
    for (std::uint8_t b : data) {
        std::snprintf(byte, sizeof byte, " %02x", b);
        text += byte;
    }
    return text;
}

SimMessage SimController::answer(const SimRequest& request, long msgid) {
    SimMessage reply;
    reply.msgid = msgid;
    reply.netfn = static_cast<std::uint8_t>(request.netfn | 1);
    reply.cmd = request.cmd;
    const auto& d = request.data;
    auto respond = [&](std::vector<std::uint8_t> data) { reply.data = std::move(data); };

    if (request.netfn == 0x06 && request.cmd == 0x01) {
        // Get Device ID: device 0x20, firmware 1.23, IPMI 2.0, an unassigned
        // manufacturer number, product 0x0001.
        respond({kOk, 0x20, 0x81, 0x01, 0x23, 0x02, 0xBF, 0xFF, 0xFF, 0x0F, 0x01, 0x00, 0x00, 0x00,
                 0x00, 0x00});
    } else if (request.netfn == 0x06 && request.cmd == 0x02) {
        ++m_state.resets;
        respond({kOk});
    } else if (request.netfn == 0x06 && request.cmd == 0x59) {
        // Get System Info Parameters: revision, then the parameter's data.
        if (d.size() >= 2 && d[1] == 0xC9) {
            respond({kOk, 0x11, static_cast<std::uint8_t>(m_state.system_id & 0xFF),
                     static_cast<std::uint8_t>(m_state.system_id >> 8)});
        } else {
            respond({kParameterNotSupported});
        }
    } else if (request.netfn == 0x30 && request.cmd == 0xD0) {
        // Lockdown: the flag is response byte 10 (data byte 7).
        respond({kOk, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00, 0x00,
                 static_cast<std::uint8_t>(m_state.locked ? 0x01 : 0x00)});
    } else if (request.netfn == 0x30 && request.cmd == 0xA9 && !d.empty()) {
        // Identity-module queries: selector, length, value from response byte 5.
        if (d[0] == 0x12) {
            respond({kOk, 0x12, 0x01, m_state.pm_status});
            if (m_state.full_pm_status) {
                reply.data.resize(30, 0x00);
                reply.data[0] = m_state.pm_status_completion;
            }
        } else if (d[0] == 0x13 || d[0] == 0x14) {
            const std::string& text =
                d[0] == 0x13 ? m_state.default_product_name : m_state.product_name;
            if (text.empty()) {
                respond({kDataNotPresent});
            } else {
                respond(with_text({kOk, d[0], static_cast<std::uint8_t>(text.size())}, text));
            }
        } else {
            respond({kInvalidCommand});
        }
    } else if (request.netfn == 0x30 && request.cmd == 0xBD) {
        // System generation: the code is response byte 8 (data byte 5).
        respond({kOk, 0x00, 0x00, 0x00, 0x00, 0x00, m_state.generation});
    } else if (request.netfn == 0x30 && request.cmd == 0xA2 && !d.empty()) {
        switch (d[0]) {
            case 0x21:  // begin secure update: session at response bytes 5 and 6
                if (m_state.open_pending) {
                    respond({kOk, 0x21, 0x02, 0x00, 0x00});
                    break;
                }
                m_state.disk_presented = true;
                respond({kOk, 0x21, 0x00,
                         static_cast<std::uint8_t>(m_state.secure_update_session & 0xFF),
                         static_cast<std::uint8_t>(m_state.secure_update_session >> 8)});
                break;
            case 0x0A: {  // session status while opening (21) or ending (23)
                const bool opening = d.size() >= 4 && d[3] == 0x21;
                int& busy = opening ? m_state.open_busy_polls : m_state.end_busy_polls;
                std::uint8_t code = kOk;
                if (busy != 0) {
                    code = 0x02;
                    if (busy > 0) --busy;
                } else {
                    m_state.disk_presented = opening;
                }
                respond({code, static_cast<std::uint8_t>(m_state.secure_update_session & 0xFF),
                         static_cast<std::uint8_t>(m_state.secure_update_session >> 8)});
                break;
            }
            case 0x23:  // end secure update
                if (m_state.end_pending) {
                    respond({kOk, 0x23, 0x02});
                    break;
                }
                m_state.disk_presented = false;
                respond({kOk});
                break;
            case 0x01:  // close session
                respond({kOk});
                break;
            case 0x10:  // connected controller: an Olvex answers
                respond({kOk, 0x00});
                break;
            default:
                respond({kInvalidCommand});
        }
    } else {
        respond({kInvalidCommand});
    }
    return reply;
}

std::vector<SimMessage> SimController::handle(const SimRequest& request, long msgid) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
    if (!m_recordFile.empty()) {
        std::ofstream out(m_recordFile, std::ios::app);
        out << request.hex() << '\n';
    }
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (!matches(*it, request)) continue;
        Fault fault = *it;
        if (it->count > 0 && --it->count == 0) m_faults.erase(it);
        switch (fault.kind) {
            case FaultKind::NoAnswer:
                return {};
            case FaultKind::CompletionCode: {
                SimMessage reply;
                reply.msgid = msgid;
                reply.netfn = static_cast<std::uint8_t>(request.netfn | 1);
                reply.cmd = request.cmd;
                reply.data = {fault.completion_code};
                return {reply};
            }
            case FaultKind::StrayId: {
                SimMessage stray = answer(request, msgid + kStrayOffset);
                return {stray, answer(request, msgid)};
            }
            case FaultKind::OverLong: {
                SimMessage reply = answer(request, msgid);
                reply.data.resize(fault.size, 0x5A);
                return {reply};
            }
        }
    }
    return {answer(request, msgid)};
}

void SimController::inject(const Fault& fault) {
    std::lock_guard lock(m_mutex);
    m_faults.push_back(fault);
}

void SimController::clear_faults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

ControllerState SimController::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

void SimController::set_state(const ControllerState& state) {
    std::lock_guard lock(m_mutex);
    m_state = state;
}

std::vector<SimRequest> SimController::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void SimController::clear_requests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

void SimController::set_record_file(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_recordFile = path;
}

int SimEndpoint::send(int addr_type, short channel, long msgid, std::uint8_t netfn,
                      std::uint8_t cmd, const std::uint8_t* data, std::size_t length) {
    // Only the controller itself (system interface, BMC channel) is simulated.
    if (addr_type != IPMI_SYSTEM_INTERFACE_ADDR_TYPE || channel != IPMI_BMC_CHANNEL) return EINVAL;
    if (length > IPMI_MAX_MSG_LENGTH) return EMSGSIZE;
    SimRequest request;
    request.netfn = netfn;
    request.cmd = cmd;
    request.data.assign(data, data + length);
    std::vector<SimMessage> replies = m_controller.handle(request, msgid);
    std::lock_guard lock(m_mutex);
    for (auto& reply : replies) m_queue.push_back(std::move(reply));
    return 0;
}

bool SimEndpoint::readable() const {
    std::lock_guard lock(m_mutex);
    return !m_queue.empty();
}

std::optional<SimMessage> SimEndpoint::pop() {
    std::lock_guard lock(m_mutex);
    if (m_queue.empty()) return std::nullopt;
    SimMessage message = std::move(m_queue.front());
    m_queue.pop_front();
    return message;
}

std::optional<Fault> parse_fault(const std::string& text) {
    Fault fault;
    std::string rest = text;
    const std::size_t at = rest.find('@');
    if (at != std::string::npos) {
        try {
            fault.count = std::stoi(rest.substr(at + 1));
        } catch (...) {
            return std::nullopt;
        }
        rest.resize(at);
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = rest.find(':', start);
        parts.push_back(rest.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    const std::string& kind = parts[0];
    try {
        if (kind.rfind("cc=", 0) == 0) {
            fault.kind = FaultKind::CompletionCode;
            fault.completion_code =
                static_cast<std::uint8_t>(std::stoul(kind.substr(3), nullptr, 16));
        } else if (kind == "noanswer") {
            fault.kind = FaultKind::NoAnswer;
        } else if (kind == "stray") {
            fault.kind = FaultKind::StrayId;
        } else if (kind == "overlong") {
            fault.kind = FaultKind::OverLong;
        } else if (kind.rfind("overlong=", 0) == 0) {
            fault.kind = FaultKind::OverLong;
            fault.size = std::stoul(kind.substr(9));
        } else {
            return std::nullopt;
        }
        if (parts.size() > 1)
            fault.netfn = static_cast<std::uint8_t>(std::stoul(parts[1], nullptr, 16));
        if (parts.size() > 2)
            fault.cmd = static_cast<std::uint8_t>(std::stoul(parts[2], nullptr, 16));
    } catch (...) {
        return std::nullopt;
    }
    if (parts.size() > 3) return std::nullopt;
    return fault;
}

}  // namespace quon::sim
