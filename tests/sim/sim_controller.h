// A simulated management controller (Olvex, or the OpenBMC-based kind): answers
// the IPMI requests of the brand, lockdown and generation entry points and the
// USB-NIC and access-token requests with the response layouts the library
// reads, keeps the controller's state, fails on cue and records every request.
// SimEndpoint adds the kernel driver's per-open-file message queue, so both the
// in-process device of the unit tests and the FUSE device behave as /dev/ipmi0
// does.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quon::sim {

struct SimRequest {
    std::uint8_t netfn = 0;
    std::uint8_t cmd = 0;
    std::vector<std::uint8_t> data;

    // "30 a9 12 00 00 00": network function, command and data in hex.
    std::string hex() const;
};

enum class FaultKind {
    CompletionCode,  // answer with this completion code and no data
    NoAnswer,        // queue nothing
    StrayId,         // queue a message with another identifier before the answer
    OverLong,        // answer with `size` bytes (completion code included)
    Cut,             // the answer ends after `size` bytes (completion code included)
};

struct Fault {
    FaultKind kind = FaultKind::CompletionCode;
    std::uint8_t completion_code = 0;
    std::size_t size = 254;  // OverLong: one more byte than the library takes; Cut: bytes kept
    // Which requests it hits; empty matches any.
    std::optional<std::uint8_t> netfn;
    std::optional<std::uint8_t> cmd;
    // How many matching requests it hits; -1 for every one.
    int count = 1;
    // How many matching requests it lets through before it starts hitting.
    int after = 0;
    // Only requests whose data begins with these bytes: one sub-command of a
    // command that carries many (the USB-NIC's 30 CF, say).
    std::vector<std::uint8_t> data = {};
};

struct ControllerState {
    // Identity-module status byte of 30 A9 12 (0 none, 1 debrand, 2 string
    // rebrand, 3 complete rebrand, 4 maker-branded).
    std::uint8_t pm_status = 0;
    std::string product_name;                      // 30 A9 14; empty: completion code CB
    std::string default_product_name;              // 30 A9 13; empty: completion code CB
    std::uint16_t system_id = 0x0A1B;              // 06 59 parameter C9
    bool locked = false;                           // 30 D0
    std::uint8_t generation = 0x50;                // 30 BD, response byte 8 (0x50: K16)
    std::uint16_t secure_update_session = 0x1234;  // 30 A2 21
    int resets = 0;                                // 06 02 answered

    // Identity-module collector. 30 A9 12 answered with the controller's whole
    // 32-byte record (status still at response byte 5) instead of the short one.
    bool full_pm_status = false;
    // The completion code of that whole record.
    std::uint8_t pm_status_completion = 0;
    // Secure-update session: 30 A2 21 answers "busy" (response byte 4 = 2, no
    // session yet) and the status request 30 A2 0A with sub-code 21 answers
    // completion code 2 this many times before it reports the session (-1: always).
    bool open_pending = false;
    int open_busy_polls = 0;
    // The same for ending: 30 A2 23 answers "busy", then sub-code 23 polls.
    bool end_pending = false;
    int end_busy_polls = 0;
    // The virtual disk is attached: from the session's opening to its end.
    bool disk_presented = false;

    // USB-NIC. The controller kind answers 30 A2 10: 1 Olvex, 2 the
    // OpenBMC-based kind (completion code C1).
    std::uint8_t bmc_kind = 1;
    // Switched by 30 CF 00 00 (mode 15 on, 00 off) and 30 CF 00 02 (mode 1 or 0);
    // read by 30 CF 01 00 (data byte 7: 15 on, 00 off) and 30 CF 01 02 (1 or 0).
    bool usbnic_on = false;
    // The controller's address text, read through 30 D6 01 00 (big-endian
    // length at data bytes 4-5, the text from data byte 7); 30 CF 00 00 with
    // selector 04 moves it.
    std::string usbnic_address = "169.254.0.17";
    // The announced length counts the text's terminating zero byte, as some
    // controllers announce it.
    bool usbnic_length_with_nul = false;
    // Announced instead of the text's own length: a controller whose text runs
    // past what it announces. The address answer then carries the whole text,
    // zero-padded to the count asked for when that is longer.
    std::optional<std::size_t> usbnic_announced_length;
    // The IPv6 address of the K17 status (data bytes 9-24); empty: none (zeros).
    std::string usbnic_ipv6;
    // The pass-through subnet bytes of the K17 status (data bytes 31-34).
    std::array<std::uint8_t, 4> usbnic_subnet = {255, 255, 255, 0};
    // HTTPS port of 2E 02 (little-endian at data bytes 20-21).
    std::uint16_t https_port = 443;
    // Access token. 30 D6 00 06 with the requester identification hands out a
    // new token of token_length characters (written to token_file when set);
    // 30 D6 01 06 reads the payload (little-endian total length, then the
    // token) in chunks from data byte 5. Without OAuth every token request
    // answers C1.
    bool oauth_supported = true;
    std::size_t token_length = 130;
    std::string token_file;

    // Kept by the controller for the tests.
    std::string token;  // the token handed out last
    int token_handouts = 0;
    std::string host_address;                         // the text of the last host-address request
    std::array<std::uint8_t, 16> k17_address_sent{};  // bytes of the last K17 mode request
    std::array<std::uint8_t, 4> k17_subnet_sent{};
    // The USB-NIC was last switched on by the K17 mode request: the link then
    // carries the K17 address (the IPv6 one, or 169.254.1.1 without it), else
    // usbnic_address. A K17 mode request with address bytes moves a controller
    // that has an IPv6 address to them.
    bool usbnic_k17_mode = false;
};

// The USB-NIC link as the controller holds it: off, or on with the controller's
// address on it and the port its Redfish service listens on.
struct UsbnicLink {
    bool on = false;
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const UsbnicLink&) const = default;
};
// The link a controller in this state holds.
UsbnicLink usbnic_link_of(const ControllerState& state);

// One message as the driver hands it to a reader: completion code first in data.
struct SimMessage {
    long msgid = 0;
    std::uint8_t netfn = 0;
    std::uint8_t cmd = 0;
    std::vector<std::uint8_t> data;
};

class SimController {
  public:
    SimController() = default;
    explicit SimController(ControllerState state) : m_state(std::move(state)) {}

    // The answers for one request: none (no answer), one, or a stray message
    // (identifier msgid + 1000) before the real one.
    std::vector<SimMessage> handle(const SimRequest& request, long msgid);

    void inject(const Fault& fault);
    void clear_faults();
    ControllerState state() const;
    void set_state(const ControllerState& state);
    std::vector<SimRequest> requests() const;
    void clear_requests();
    // Every request is also appended, as one hex line, to this file when set.
    void set_record_file(const std::string& path);
    // Called, outside the controller's lock, after a request changed the
    // USB-NIC's link (switched it on or off, or moved the controller's address).
    void set_link_listener(std::function<void(const UsbnicLink&)> listener);

  private:
    std::vector<SimMessage> handle_locked(const SimRequest& request, long msgid);
    SimMessage answer(const SimRequest& request, long msgid);
    std::vector<std::uint8_t> usbnic_answer(const std::vector<std::uint8_t>& d);
    std::vector<std::uint8_t> record_answer(const std::vector<std::uint8_t>& d);
    void hand_out_token();

    mutable std::mutex m_mutex;
    ControllerState m_state;
    std::deque<Fault> m_faults;
    std::vector<SimRequest> m_requests;
    std::string m_recordFile;
    std::function<void(const UsbnicLink&)> m_linkListener;
};

// The message queue of one open device file, with the driver's checks.
class SimEndpoint {
  public:
    explicit SimEndpoint(SimController& controller) : m_controller(controller) {}

    // IPMICTL_SEND_COMMAND after the driver has read the request: 0 or an errno
    // value (EINVAL for an address other than the system interface).
    int send(int addr_type, short channel, long msgid, std::uint8_t netfn, std::uint8_t cmd,
             const std::uint8_t* data, std::size_t length);
    bool readable() const;
    std::optional<SimMessage> pop();
    // Puts a message back at the head, as the driver does when a receive fails.
    void push_front(SimMessage message);

  private:
    SimController& m_controller;
    mutable std::mutex m_mutex;
    std::deque<SimMessage> m_queue;
};

// Parses a fault text "kind[:netfn[:cmd[:data]]][@count[+after]]" where kind
// is "cc=XX", "noanswer", "stray", "overlong", "overlong=N" or "cut=N" (N
// decimal bytes, completion code included), netfn and cmd are hex, data is the
// hex bytes the request's data begins with (two digits a byte, no separators),
// count decimal and after the number of matching requests let through first;
// nullopt when it does not parse.
std::optional<Fault> parse_fault(const std::string& text);

}  // namespace quon::sim
