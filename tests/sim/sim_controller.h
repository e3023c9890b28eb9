// A simulated management controller (Olvex): answers the IPMI requests of the
// brand, lockdown and generation entry points with the response layouts the
// library reads, keeps the controller's state, fails on cue and records every
// request. SimEndpoint adds the kernel driver's per-open-file message queue, so
// both the in-process device of the unit tests and the FUSE device behave as
// /dev/ipmi0 does.
#pragma once

#include <cstdint>
#include <deque>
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
};

struct Fault {
    FaultKind kind = FaultKind::CompletionCode;
    std::uint8_t completion_code = 0;
    std::size_t size = 254;  // OverLong: one more byte than the library takes
    // Which requests it hits; empty matches any.
    std::optional<std::uint8_t> netfn;
    std::optional<std::uint8_t> cmd;
    // How many matching requests it hits; -1 for every one.
    int count = 1;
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
};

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

  private:
    SimMessage answer(const SimRequest& request, long msgid);

    mutable std::mutex m_mutex;
    ControllerState m_state;
    std::deque<Fault> m_faults;
    std::vector<SimRequest> m_requests;
    std::string m_recordFile;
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

  private:
    SimController& m_controller;
    mutable std::mutex m_mutex;
    std::deque<SimMessage> m_queue;
};

// Parses a fault text "kind[:netfn[:cmd]][@count]" where kind is "cc=XX",
// "noanswer", "stray", "overlong" or "overlong=N" (N decimal bytes, completion
// code included), netfn and cmd are hex and count decimal; nullopt when it does
// not parse.
std::optional<Fault> parse_fault(const std::string& text);

}  // namespace quon::sim
