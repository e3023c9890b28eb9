// One IPMI request and its response, and the retry settings of the IPMI
// library. Every IPMI user fills a zeroed buffer per command and hands it to
// ZRMIPMIInterfaceImpl::IPMIRequest.
#pragma once

#include <cstdint>

struct IPMIRetryConfig {
    std::int32_t PollingInterval;  // stored and copied only
    std::int32_t PollingCount;     // stored and copied only
    std::int32_t RetryCount;       // receive attempts per exchange, exchanges per request
    std::int32_t RetryInterval;    // milliseconds
    std::int32_t PollingState;     // -1: no polling wanted
    std::uint8_t PollingFlag;
};

inline constexpr std::uint32_t IPMI_MAX_BUFFER_LENGTH = 255;
// The driver may write at most this many bytes (completion code first) behind
// the response's network function and command.
inline constexpr std::uint32_t IPMI_MAX_RESPONSE_DATA = 253;

struct IPMICommandBuffer {
    IPMIRetryConfig* settings;                     // null: the session's settings
    std::uint32_t requestLength;                   // network function and command included
    std::uint32_t responseLength;                  // in: expected (dump only); out: data length + 2
    std::uint8_t request[IPMI_MAX_BUFFER_LENGTH];  // netfn, cmd, data
    std::uint8_t response[IPMI_MAX_BUFFER_LENGTH];  // netfn, cmd, completion code, data
    // Nonzero when the response carries a secret (the controller's access
    // token): the trace dump then leaves the response data out.
    std::uint8_t redactResponse;
};

// Result codes of the IPMI library.
inline constexpr std::uint32_t IPMI_SUCCESS = 0;
inline constexpr std::uint32_t IPMI_INVALID_PARAMETER = 0x101;  // 257
inline constexpr std::uint32_t IPMI_DEVICE_FAILURE = 0x140;     // 320
