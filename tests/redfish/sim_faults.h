// Faults of the simulated controller on one kind of IPMI request: every
// matching request (or the first `count` after `after` of them) goes
// unanswered, is refused with a completion code or is cut short. No network function or
// command matches any request; data bytes narrow it to one sub-command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim_controller.h"

namespace quon::redfish_test {

inline quon::sim::Fault refused(std::uint8_t completionCode,
                                std::optional<std::uint8_t> netfn = std::nullopt,
                                std::optional<std::uint8_t> cmd = std::nullopt, int count = -1,
                                int after = 0) {
    quon::sim::Fault fault;
    fault.kind = quon::sim::FaultKind::CompletionCode;
    fault.completion_code = completionCode;
    fault.netfn = netfn;
    fault.cmd = cmd;
    fault.count = count;
    fault.after = after;
    return fault;
}

inline quon::sim::Fault unanswered(std::optional<std::uint8_t> netfn = std::nullopt,
                                   std::optional<std::uint8_t> cmd = std::nullopt, int count = -1,
                                   int after = 0) {
    quon::sim::Fault fault = refused(0, netfn, cmd, count, after);
    fault.kind = quon::sim::FaultKind::NoAnswer;
    return fault;
}

// The controller's answer ends after `bytes` bytes, completion code included.
inline quon::sim::Fault cut_to(std::size_t bytes, std::optional<std::uint8_t> netfn = std::nullopt,
                               std::optional<std::uint8_t> cmd = std::nullopt, int count = -1,
                               int after = 0) {
    quon::sim::Fault fault = refused(0, netfn, cmd, count, after);
    fault.kind = quon::sim::FaultKind::Cut;
    fault.size = bytes;
    return fault;
}

// The same fault, only on requests whose data begins with `data`: one
// sub-command of a command that carries many.
inline quon::sim::Fault on_data(quon::sim::Fault fault, std::vector<std::uint8_t> data) {
    fault.data = std::move(data);
    return fault;
}

}  // namespace quon::redfish_test
