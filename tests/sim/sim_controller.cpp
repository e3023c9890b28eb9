/*
 * Simulates an IPMI controller in-process for tests. SimEndpoint::send turns a raw message into a
 * SimRequest and hands it to SimController::handle. Under m_mutex, handle logs the request, lets
 * the first due injected Fault replace or alter the reply, and otherwise builds the reply with
 * answer from the shared ControllerState. The replies then wait in the endpoint's queue for pop.
 * handle also compares the USB-NIC link before and after each request and tells the listener about
 * any change. parse_fault turns a text spec into a Fault for inject.
 */
#include "sim_controller.h"

#include <arpa/inet.h>
#include <linux/ipmi.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "redfish/controller_constants.h"

namespace quon::sim {
namespace {

// Completion codes. Each reply built here starts its data with one of these, with a code from the
// state, or with a fault's code.
constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kInvalidCommand = 0xC1;
constexpr std::uint8_t kParameterNotSupported = 0x80;
constexpr std::uint8_t kDataNotPresent = 0xCB;
constexpr std::uint8_t kInvalidDataField = 0xCC;
constexpr std::uint8_t kBadLength = 0xC7;
// The largest data part one answer carries.
constexpr std::size_t kMaxChunk = 240;

// The identifier a stray message carries.
constexpr long kStrayOffset = 1000;

// Appends the raw text bytes with no terminator or length byte. The head is taken by value, so a
// caller's temporary is moved through.
std::vector<std::uint8_t> with_text(std::vector<std::uint8_t> head, const std::string& text) {
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

// A controller with an IPv6 address takes the one a K17 mode request carries
// (all zeros: none); one without keeps none.
void adopt_k17_address(ControllerState& state) {
    // Returns early when the controller has no IPv6 address or the sent address is all zero bytes.
    // If inet_ntop fails, the old address is kept.
    const auto& sent = state.k17_address_sent;
    if (state.usbnic_ipv6.empty() ||
        std::all_of(sent.begin(), sent.end(), [](std::uint8_t b) { return b == 0; }))
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, sent.data(), text, sizeof text) != nullptr) state.usbnic_ipv6 = text;
}

// An unset netfn or cmd matches anything, and fault.data only has to be a prefix of the request
// data. For example, fault data {0x21} matches request data {0x21, 0x00} but not {0x0A}. Empty
// fault data matches every request.
bool matches(const Fault& fault, const SimRequest& request) {
    return (!fault.netfn || *fault.netfn == request.netfn) &&
           (!fault.cmd || *fault.cmd == request.cmd) && request.data.size() >= fault.data.size() &&
           std::equal(fault.data.begin(), fault.data.end(), request.data.begin());
}

// "0000100010": two hex digits a byte; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(const std::string& text) {
    // Rejects empty or odd-length text, so "0a1" gives nullopt.
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t byte = 0;
        // The end check makes sure both characters were hex digits. For "0g", from_chars stops
        // after "0", so the text is rejected.
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
        bytes.push_back(byte);
    }
    return bytes;
}

}  // namespace

// Prints lower-case, space-separated hex: netfn, then cmd, then each data byte. For example, netfn
// 0x06, cmd 0x01 and data {0x00} give "06 01 00". The 4-byte buffer holds " xx" plus the NUL.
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

// Dispatches on netfn and cmd. The reply netfn is the request's with bit 0 set, so 0x06 becomes
// 0x07 and 0x30 becomes 0x31. msgid is copied so the requester can pair the reply with its
// request. Any pair not listed gets kInvalidCommand.
SimMessage SimController::answer(const SimRequest& request, long msgid) {
    SimMessage reply;
    reply.msgid = msgid;
    reply.netfn = static_cast<std::uint8_t>(request.netfn | 1);
    reply.cmd = request.cmd;
    const auto& d = request.data;
    // Replaces reply.data. The 0x12 branch below edits reply.data after calling respond.
    auto respond = [&](std::vector<std::uint8_t> data) { reply.data = std::move(data); };

    if (request.netfn == 0x06 && request.cmd == 0x01) {
        // Get Device ID: device 0x20, firmware 1.23, IPMI 2.0, an unassigned
        // manufacturer number, product 0x0001.
        respond({kOk, 0x20, 0x81, 0x01, 0x23, 0x02, 0xBF, 0xFF, 0xFF, 0x0F, 0x01, 0x00, 0x00, 0x00,
                 0x00, 0x00});
    } else if (request.netfn == 0x06 && request.cmd == 0x02) {
        // The only effect of this command is to count it in resets.
        ++m_state.resets;
        respond({kOk});
    } else if (request.netfn == 0x06 && request.cmd == 0x59) {
        // Get System Info Parameters: revision, then the parameter's data.
        if (d.size() >= 2 && d[1] == 0xC9) {
            // The parameter selector is d[1], and d[0] is not checked. system_id goes out low byte
            // first, so 0x1234 is sent as 0x34, 0x12.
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
            // With full_pm_status set, the reply is padded to 30 bytes and its first byte becomes
            // pm_status_completion, so it can carry a non-zero code along with data.
            respond({kOk, 0x12, 0x01, m_state.pm_status});
            if (m_state.full_pm_status) {
                reply.data.resize(30, 0x00);
                reply.data[0] = m_state.pm_status_completion;
            }
        } else if (d[0] == 0x13 || d[0] == 0x14) {
            // Selector 0x13 reads the default name and 0x14 reads the current one. An empty name
            // means no data.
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
        // d[0] selects the secure-update subcommand.
        switch (d[0]) {
            case 0x21:  // begin secure update: session at response bytes 5 and 6
                // While open_pending is set, the reply carries status 0x02 at byte 3 and the disk
                // is not presented.
                if (m_state.open_pending) {
                    respond({kOk, 0x21, 0x02, 0x00, 0x00});
                    break;
                }
                m_state.disk_presented = true;
                respond({kOk, 0x21, 0x00,
                         static_cast<std::uint8_t>(m_state.secure_update_session & 0xFF),
                         static_cast<std::uint8_t>(m_state.secure_update_session >> 8)});
                break;
            // The opening counters are used only when d[3] is 0x21; shorter or other requests poll
            // the ending counters. A positive count goes down by one per poll, and a negative one
            // reports busy forever. For example, open_busy_polls = 2 gives two 0x02 replies; the
            // third poll returns kOk and presents the disk. Once not busy, disk_presented becomes
            // true after opening and false after ending.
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
            // end_pending works like open_pending: the session stays as it is and the reply
            // reports 0x02.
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
            case 0x10:  // connected controller: the OpenBMC-based kind refuses
                if (m_state.bmc_kind == 2) {
                    respond({kInvalidCommand});
                } else {
                    respond({kOk, 0x00});
                }
                break;
            default:
                respond({kInvalidCommand});
        }
    } else if (request.netfn == 0x30 && request.cmd == 0xCF) {
        respond(usbnic_answer(d));
    } else if (request.netfn == 0x30 && request.cmd == 0xD6) {
        respond(record_answer(d));
    } else if (request.netfn == 0x2E && request.cmd == 0x02) {
        // OEM group: the maker's enterprise number first, then the USB-NIC's
        // HTTPS port at data bytes 20-21.
        const std::uint32_t iana = quon::redfish::kMakerEnterpriseNumber;
        // The low three bytes of the enterprise number, least significant first, must open the
        // request, and the request must be at least 9 bytes long.
        const std::uint8_t id[3] = {static_cast<std::uint8_t>(iana & 0xFF),
                                    static_cast<std::uint8_t>((iana >> 8) & 0xFF),
                                    static_cast<std::uint8_t>((iana >> 16) & 0xFF)};
        if (d.size() < 9 || d[0] != id[0] || d[1] != id[1] || d[2] != id[2]) {
            respond({kInvalidDataField});
        } else {
            std::vector<std::uint8_t> r(30, 0x00);  // completion code and 29 data bytes
            r[0] = kOk;
            r[1] = id[0];
            r[2] = id[1];
            r[3] = id[2];
            // Index r[n + 1] holds data byte n because r[0] is the completion code. The port goes
            // low byte first.
            r[1 + 20] = static_cast<std::uint8_t>(m_state.https_port & 0xFF);
            r[1 + 21] = static_cast<std::uint8_t>(m_state.https_port >> 8);
            respond(std::move(r));
        }
    } else {
        respond({kInvalidCommand});
    }
    return reply;
}

// Needs at least 5 bytes. d[0] picks get (0x01) or set (0x00), d[1] picks variant 0x00 or 0x02,
// and a set reads its parameter from d[4].
std::vector<std::uint8_t> SimController::usbnic_answer(const std::vector<std::uint8_t>& d) {
    if (d.size() < 5) return {kBadLength};
    const std::uint8_t variant = d[1];
    if (variant != 0x00 && variant != 0x02) return {kInvalidDataField};
    if (d[0] == 0x01) {
        if (variant == 0x00) {
            // Variant 0x00 reports the on flag as 0x15 at data byte 7.
            std::vector<std::uint8_t> r(10, 0x00);  // data bytes 0-8
            r[0] = kOk;
            r[1 + 7] = m_state.usbnic_on ? 0x15 : 0x00;
            return r;
        }
        // Variant 0x02 reports the on flag as 0x01, the IPv6 address in data bytes 9 to 24 and the
        // subnet from data byte 31. An address inet_pton cannot parse leaves those bytes zero.
        std::vector<std::uint8_t> r(36, 0x00);  // data bytes 0-34
        r[0] = kOk;
        r[1 + 7] = m_state.usbnic_on ? 0x01 : 0x00;
        in6_addr v6{};
        if (!m_state.usbnic_ipv6.empty() &&
            ::inet_pton(AF_INET6, m_state.usbnic_ipv6.c_str(), &v6) == 1) {
            std::copy_n(reinterpret_cast<const std::uint8_t*>(&v6), 16, r.begin() + 1 + 9);
        }
        std::copy(m_state.usbnic_subnet.begin(), m_state.usbnic_subnet.end(), r.begin() + 1 + 31);
        return r;
    }
    if (d[0] != 0x00) return {kInvalidDataField};
    // Address setters: 16 text bytes from data byte 6.
    auto text = [&d]() {
        std::string t;
        for (std::size_t i = 6; i < 22 && i < d.size() && d[i] != 0; ++i)
            t.push_back(static_cast<char>(d[i]));
        return t;
    };
    switch (d[4]) {
        // For variant 0x00, d[9] being non-zero turns the NIC on and leaves K17 mode, while
        // turning it off keeps the mode. For variant 0x02, the NIC is on only when d[9] is 0x01.
        // The address (d[10..25]) and subnet (d[26..29]) are stored either way, but only switching
        // on enters K17 mode and may adopt the address.
        case 0x00:  // pass-through mode
            if (variant == 0x00) {
                if (d.size() < 10) return {kBadLength};
                m_state.usbnic_on = d[9] != 0x00;
                if (m_state.usbnic_on) m_state.usbnic_k17_mode = false;
            } else {
                if (d.size() < 30) return {kBadLength};
                m_state.usbnic_on = d[9] == 0x01;
                std::copy_n(d.begin() + 10, 16, m_state.k17_address_sent.begin());
                std::copy_n(d.begin() + 26, 4, m_state.k17_subnet_sent.begin());
                if (m_state.usbnic_on) {
                    m_state.usbnic_k17_mode = true;
                    adopt_k17_address(m_state);
                }
            }
            return {kOk};
        case 0x04:  // controller address
            if (d.size() < 22) return {kBadLength};
            // Empty text keeps the old controller address. The host address below is overwritten
            // even when the text is empty.
            if (!text().empty()) m_state.usbnic_address = text();
            return {kOk};
        case 0x10:  // controller address: the controller's own choice
            return {kOk};
        case 0x14:  // host address
            if (d.size() < 22) return {kBadLength};
            m_state.host_address = text();
            return {kOk};
        // Subnet and VLAN sets are accepted without changing any state.
        case 0x24:  // subnet
        case 0x28:  // VLAN
            return {kOk};
        default:
            return {kInvalidDataField};
    }
}

// d[1] = 0x06 selects the token record, and d[1] = 0x00 with d[0] = 0x01 selects the address
// record. Both need at least 6 bytes.
std::vector<std::uint8_t> SimController::record_answer(const std::vector<std::uint8_t>& d) {
    if (d.size() < 6) return {kBadLength};
    if (d[1] == 0x06) {
        if (!m_state.oauth_supported) return {kInvalidCommand};
        if (d[0] == 0x00) {
            // The requester identification hands out a new token.
            const std::uint8_t head[6] = {0x08, 0x00, 0x00, 0x00, 0x08, 0x00};
            // The request must be exactly 14 bytes: d[0] = 0, d[1] = 0x06, the six header bytes at
            // d[2..7], then the requester id from d[8].
            const auto& id = quon::redfish::kOAuthRequesterId;
            if (d.size() != 14 || !std::equal(head, head + 6, d.begin() + 2) ||
                !std::equal(id.begin(), id.end(), d.begin() + 8))
                return {kInvalidDataField};
            hand_out_token();
            return {kOk};
        }
        if (d[0] != 0x01) return {kInvalidDataField};
        // count and offset arrive low byte first, and the reply echoes them back. Reads past the
        // payload are padded with zeros. For example, a 4-character token gives total 6, so the
        // payload is {6, 0, t0, t1, t2, t3}. A read with count 3 and offset 4 returns t2, t3 and
        // one zero byte.
        const std::size_t count = d[2] | (d[3] << 8);
        const std::size_t offset = d[4] | (d[5] << 8);
        if (count > kMaxChunk) return {kBadLength};
        // The payload: total length (token plus these two bytes), then the token.
        const std::size_t total = m_state.token.size() + 2;
        std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(total & 0xFF),
                                             static_cast<std::uint8_t>(total >> 8)};
        payload.insert(payload.end(), m_state.token.begin(), m_state.token.end());
        std::vector<std::uint8_t> r = {kOk, 0x06, d[2], d[3], d[4], d[5]};
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = offset + i;
            r.push_back(at < payload.size() ? payload[at] : 0x00);
        }
        return r;
    }
    if (d[1] == 0x00 && d[0] == 0x01) {
        // The address record: big-endian length at data bytes 4-5, the text
        // (zero-padded to the count asked for) from data byte 7.
        const std::size_t count = d[2] | (d[3] << 8);
        if (count > kMaxChunk) return {kBadLength};
        const std::string& address = m_state.usbnic_address;
        const std::size_t length = m_state.usbnic_announced_length.value_or(
            address.size() + (m_state.usbnic_length_with_nul ? 1 : 0));
        std::vector<std::uint8_t> r = {kOk,
                                       0x00,
                                       0x00,
                                       0x00,
                                       0x00,
                                       static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length & 0xFF)};
        // With count 0 or 1, only the 7-byte header is sent. Otherwise a zero byte follows, then
        // the text. When an announced length is set, the whole address is sent even if count is
        // smaller.
        if (count > 1) {
            r.push_back(0x00);
            const std::size_t sent =
                m_state.usbnic_announced_length ? std::max(count, address.size()) : count;
            for (std::size_t i = 0; i < sent; ++i)
                r.push_back(i < address.size() ? static_cast<std::uint8_t>(address[i]) : 0x00);
        }
        return r;
    }
    return {kInvalidDataField};
}

// Builds token_length characters from a 64-character alphabet. sizeof minus 2 leaves out the NUL,
// so indices run from 0 to 63.
void SimController::hand_out_token() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string token;
    // A new token every time, even when the random source repeats itself.
    do {
        token.clear();
        for (std::size_t i = 0; i < m_state.token_length; ++i)
            token.push_back(kAlphabet[pick(random)]);
    } while (!token.empty() && token == m_state.token);
    m_state.token = token;
    ++m_state.token_handouts;
    if (!m_state.token_file.empty()) {
        // Written aside and renamed, so a reader never sees half a token.
        const std::string aside = m_state.token_file + ".new";
        {
            std::ofstream out(aside, std::ios::binary | std::ios::trunc);
            out << token;
        }
        // Rename errors are ignored, and so are write errors above. A failed rename leaves the old
        // file in place.
        std::error_code ignored;
        std::filesystem::rename(aside, m_state.token_file, ignored);
    }
}

UsbnicLink usbnic_link_of(const ControllerState& state) {
    UsbnicLink link;
    if (!state.usbnic_on) return link;
    link.on = true;
    link.port = state.https_port;
    if (!state.usbnic_k17_mode) {
        link.address = state.usbnic_address;
    } else {
        link.address = state.usbnic_ipv6.empty() ? "169.254.1.1" : state.usbnic_ipv6;
    }
    return link;
}

// The link snapshots and the listener copy are taken under m_mutex. The listener is then called
// after the lock is released, and only when the link changed, with the new link.
std::vector<SimMessage> SimController::handle(const SimRequest& request, long msgid) {
    std::vector<SimMessage> replies;
    UsbnicLink before, after;
    std::function<void(const UsbnicLink&)> listener;
    {
        std::lock_guard lock(m_mutex);
        before = usbnic_link_of(m_state);
        replies = handle_locked(request, msgid);
        after = usbnic_link_of(m_state);
        listener = m_linkListener;
    }
    if (listener && !(before == after)) listener(after);
    return replies;
}

void SimController::set_link_listener(std::function<void(const UsbnicLink&)> listener) {
    std::lock_guard lock(m_mutex);
    m_linkListener = std::move(listener);
}

// Each request is logged and appended to the record file before faults are checked, so dropped
// requests still show up. Faults are scanned in injection order. A match whose after is still
// positive uses one of its skips, and scanning goes on to later faults. The first match with after
// at 0 applies; if its count is positive it counts down, and the fault is erased at zero. A count
// of 0 or less never expires.
std::vector<SimMessage> SimController::handle_locked(const SimRequest& request, long msgid) {
    m_requests.push_back(request);
    if (!m_recordFile.empty()) {
        std::ofstream out(m_recordFile, std::ios::app);
        out << request.hex() << '\n';
    }
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (!matches(*it, request)) continue;
        if (it->after > 0) {
            --it->after;
            continue;
        }
        // The fault is copied first because erase invalidates it.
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
                // The stray reply comes before the real one, with msgid raised by kStrayOffset.
                // answer runs twice, so commands that change state, such as the reset counter or a
                // token handout, take effect twice.
                SimMessage stray = answer(request, msgid + kStrayOffset);
                return {stray, answer(request, msgid)};
            }
            case FaultKind::OverLong: {
                SimMessage reply = answer(request, msgid);
                // Pads with 0x5A up to fault.size. resize also shortens the reply when fault.size
                // is smaller.
                reply.data.resize(fault.size, 0x5A);
                return {reply};
            }
            case FaultKind::Cut: {
                SimMessage reply = answer(request, msgid);
                // Only ever shortens the reply; shorter replies pass through unchanged.
                if (reply.data.size() > fault.size) reply.data.resize(fault.size);
                return {reply};
            }
        }
    }
    return {answer(request, msgid)};
}

void SimController::inject(const Fault& fault) {
    std::lock_guard lock(m_mutex);
    // Appended last, so faults injected earlier take precedence when several match.
    m_faults.push_back(fault);
}

void SimController::clear_faults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

ControllerState SimController::state() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller never reads the state without the lock.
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

// Returns an errno value instead of setting errno; 0 means queued. The controller runs before the
// endpoint lock is taken, so the two mutexes are never held together. A NoAnswer fault queues
// nothing, and a stray fault queues two messages in order.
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

// Puts a message back at the head, so the next pop returns it.
void SimEndpoint::push_front(SimMessage message) {
    std::lock_guard lock(m_mutex);
    m_queue.push_front(std::move(message));
}

// Takes "kind[:netfn[:cmd[:datahex]]][@count[+after]]". For example, "cc=c1:30:a2:21@1+2" gives
// completion code 0xC1, netfn 0x30, cmd 0xA2, data {0x21}, count 1 and after 2. Fields left out
// keep Fault's defaults.
std::optional<Fault> parse_fault(const std::string& text) {
    Fault fault;
    std::string rest = text;
    const std::size_t at = rest.find('@');
    if (at != std::string::npos) {
        std::string counts = rest.substr(at + 1);
        const std::size_t plus = counts.find('+');
        try {
            std::size_t used = 0;
            if (plus != std::string::npos) {
                // after must be parsed in full and must not be negative. count must be parsed in
                // full but may be negative, which handle_locked treats as never expiring.
                fault.after = std::stoi(counts.substr(plus + 1), &used);
                if (used != counts.size() - plus - 1 || fault.after < 0) return std::nullopt;
                counts.resize(plus);
            }
            fault.count = std::stoi(counts, &used);
            if (used != counts.size()) return std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
        rest.resize(at);
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits on ':'. An empty spec gives a single empty kind, which matches no branch and is
    // rejected.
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
            // Sizes are decimal, while the codes, netfn and cmd are hex.
            fault.size = std::stoul(kind.substr(9));
        } else if (kind.rfind("cut=", 0) == 0) {
            fault.kind = FaultKind::Cut;
            fault.size = std::stoul(kind.substr(4));
        } else {
            return std::nullopt;
        }
        // An empty netfn or cmd makes stoul throw, so "cc=c1::a2" is rejected.
        if (parts.size() > 1)
            fault.netfn = static_cast<std::uint8_t>(std::stoul(parts[1], nullptr, 16));
        if (parts.size() > 2)
            fault.cmd = static_cast<std::uint8_t>(std::stoul(parts[2], nullptr, 16));
    } catch (...) {
        return std::nullopt;
    }
    // A trailing colon leaves an empty data part, which parse_hex_bytes rejects.
    if (parts.size() > 3) {
        auto data = parse_hex_bytes(parts[3]);
        if (!data) return std::nullopt;
        fault.data = std::move(*data);
    }
    // More than four colon-separated parts are rejected, even though the earlier parts parsed.
    if (parts.size() > 4) return std::nullopt;
    return fault;
}

}  // namespace quon::sim
