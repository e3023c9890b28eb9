/*
 * Runs one IPMI command with retries and formats its bytes for the trace. ExecuteCommand calls
 * Process repeatedly and reads the completion code from response byte 2. It stops on a transport
 * error, on a completion code listed as final, or when the retry count runs out. FormatIPMIDump
 * and AppendBytes build the hex text of the request and response.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/LZRMIPMIProcessor.h"
#include "platform/ZRMIPMITrace.h"

namespace {

// Codes in this list end the retry loop at once; any other code is retried after the retry
// interval.
bool IsFinalCompletionCode(std::uint8_t code) {
    switch (code) {
        case 0x00:
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x06:
        case 0x08:
        case 0x10:
        case 0xC1:
        case 0xC2:
        case 0xC7:
        case 0xC8:
        case 0xC9:
        case 0xCC:
        case 0xCE:
            return true;
        default:
            return false;
    }
}

void AppendBytes(std::string& text, const std::uint8_t* bytes, std::uint32_t count) {
    // Each entry is " 0x" plus two hex digits and a terminator, six bytes in all, so eight is
    // enough.
    char hex[8];
    for (std::uint32_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, " 0x%02x", bytes[i]);
        text += hex;
    }
}

}  // namespace

std::string FormatIPMIDump(const IPMICommandBuffer& buffer) {
    // Lengths beyond the 255-byte areas are cut to them.
    std::uint32_t requestLength =
        std::min<std::uint32_t>(buffer.requestLength, IPMI_MAX_BUFFER_LENGTH);
    std::uint32_t responseLength =
        std::min<std::uint32_t>(buffer.responseLength, IPMI_MAX_BUFFER_LENGTH);
    // An access token in the response never reaches the trace: only network
    // function, command and completion code are shown.
    if (buffer.redactResponse != 0) responseLength = std::min<std::uint32_t>(responseLength, 3);
    std::string text = "\nIPMI Request : ";
    AppendBytes(text, buffer.request, requestLength);
    text += "     ";
    text += " IPMI Response : ";
    text += " ";
    AppendBytes(text, buffer.response, responseLength);
    text += "\n";
    return text;
}

void LogIPMIResponse(CZRMIPMICommandData* data) {
    ZRMIPMI_INFO("%s", FormatIPMIDump(*data->GetBuffer()).c_str());
}

std::uint32_t IPMIProcessor::ExecuteCommand(CZRMIPMICommandData* data) {
    ZRMIPMI_INFO("Entering IPMIProcessor::ExecuteCommand");
    const std::int32_t retryCount = data->GetRetryCount();
    // Worked example: with a retry count of 3 and only non-final codes, remaining goes 3, 2, 1, 0,
    // so Process runs three times.
    std::uint32_t remaining = static_cast<std::uint32_t>(retryCount);
    const std::uint32_t interval = static_cast<std::uint32_t>(data->GetRetryInterval());
    std::uint8_t code = 0;
    do {
        std::uint32_t result = Process(data);
        // A transport failure is returned at once, with no retry and no dump of the response.
        if (result != IPMI_SUCCESS) return result;
        code = *data->GetResponseBuffer(2);
        if (IsFinalCompletionCode(code)) {
            remaining = 0;
        } else {
            quon::platform::sleep_ms(interval);
            --remaining;
        }
        ZRMIPMI_INFO(
            "IPMIProcessor::ExecuteCommand Got IPMI return code as %x and number of retries left "
            "are %d out of %d",
            code, static_cast<int>(remaining), retryCount);
        LogIPMIResponse(data);
    } while (remaining != 0 && code != 0);
    // The last response is dumped again after the loop, so it appears twice in the trace.
    LogIPMIResponse(data);
    ZRMIPMI_INFO("Leaving IPMIProcessor::ExecuteCommand");
    return IPMI_SUCCESS;
}
