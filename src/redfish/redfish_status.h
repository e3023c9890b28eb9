// The result codes of the Redfish library: 0 for success, 0xE000 and the codes
// above it for the library's own failures, 0xE000 combined with an HTTP status
// for an HTTP answer outside 200-299, and 0xC000 combined with the libcurl code
// for a transfer that failed. Carried in an int; the library's codes fit in 16
// bits.
#pragma once

#include <cstdint>

using RedfishLibStatus = int;

namespace redfish_status {

inline constexpr RedfishLibStatus kSuccess = 0;
// General failure (already initialised, gave up waiting, missing input, ...).
inline constexpr RedfishLibStatus kGeneralFailure = 0xE000;
// libcurl failed to load or lacks one of its functions.
inline constexpr RedfishLibStatus kCurlLoadFailed = 0xE001;
// Reading or switching the USB-NIC state over IPMI failed (also: the update
// client's lockdown query failed).
inline constexpr RedfishLibStatus kUsbnicStateFailed = 0xE002;
// Configuring the host side of the USB-NIC failed.
inline constexpr RedfishLibStatus kHostInterfaceFailed = 0xE003;
// A non-throwing allocation failed.
inline constexpr RedfishLibStatus kOutOfMemory = 0xE004;
// The update service named no URI for what a factory needs.
inline constexpr RedfishLibStatus kServiceUriMissing = 0xE005;
// The response body is not JSON or lacks the expected member.
inline constexpr RedfishLibStatus kBadJsonResponse = 0xE006;
inline constexpr RedfishLibStatus kJobStatusQueryFailed = 0xE007;
inline constexpr RedfishLibStatus kJobNotComplete = 0xE008;
inline constexpr RedfishLibStatus kJobFailed = 0xE009;
inline constexpr RedfishLibStatus kNotInitialized = 0xE00A;
// No place for the result, or the host address does not validate.
inline constexpr RedfishLibStatus kInvalidArgument = 0xE00B;
inline constexpr RedfishLibStatus kJobScheduled = 0xE00D;
// The controller did not come back after a reset.
inline constexpr RedfishLibStatus kControllerUnavailable = 0xE00E;
// Creating the USB-NIC IPMI helper failed.
inline constexpr RedfishLibStatus kIpmiHelperFailed = 0xE00F;
// The controller offers no OAuth token (token-length request answered 0xC1).
inline constexpr RedfishLibStatus kNoOAuthToken = 0xE010;
inline constexpr RedfishLibStatus kJobDeleteFailed = 0xE011;
// The host's usbnet module is not loaded: K17 or later, and before K17.
inline constexpr RedfishLibStatus kUsbnetNotLoadedK17 = 0xE012;
inline constexpr RedfishLibStatus kUsbnetNotLoaded = 0xE013;
// Job-status check only: completed, server reboot pending / virtual AC pending.
inline constexpr RedfishLibStatus kJobRebootPending = 2;
inline constexpr RedfishLibStatus kJobVirtualAcPending = 88;

// The bases that HTTP statuses and libcurl codes are combined with.
inline constexpr RedfishLibStatus kHttpStatusBase = 0xE000;
inline constexpr RedfishLibStatus kCurlCodeBase = 0xC000;

// 0 for 200-299, else 0xE000 | status.
constexpr RedfishLibStatus FromHttpStatus(long status) {
    return (status >= 200 && status <= 299)
               ? kSuccess
               : static_cast<RedfishLibStatus>(kHttpStatusBase | status);
}

// 0xC000 | libcurl code.
constexpr RedfishLibStatus FromCurlCode(int code) {
    return static_cast<RedfishLibStatus>(kCurlCodeBase | code);
}

// The transfer itself failed: 0xC000 combined with a libcurl code.
constexpr bool IsTransportFailure(RedfishLibStatus code) {
    return code >= kCurlCodeBase && code < kHttpStatusBase;
}

// An answer a controller gives while it settles (401, 500 to 504): worth
// asking again after a pause.
constexpr bool IsBusyHttpStatus(long status) {
    return status == 401 || (status >= 500 && status <= 504);
}

}  // namespace redfish_status
