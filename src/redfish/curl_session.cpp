// Set-up and finish of one libcurl transfer.
#include "redfish/curl_session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>

#include "platform/wait_clock.h"
#include "redfish/WYRImplRedfishBasicAuthMethod.h"
#include "redfish/redfish_log.h"
#include "redfish/transport_testing_hooks.h"

std::mutex CurlTransferMutex;

namespace {

// Every transfer gives up connecting after 30 s and has a total time limit
// (kRequestTimeLimit, kUploadTimeLimit); requests also abort when they move
// less than 1 byte/s for 120 s. No call can then hold the transfer mutex for
// ever.
constexpr long kConnectTimeoutSeconds = 30;
// Far below the connection time-out, far above libcurl's rounding.
constexpr std::uint64_t kLimitClockSlackMs = 50;
constexpr long kLowSpeedLimitBytes = 1;
constexpr long kLowSpeedTimeSeconds = 120;

// 0: the product's kRequestTimeLimit.
std::atomic<std::int64_t> g_requestLimitMsForTesting{0};

std::uint64_t TimeLimitMs(TransferKind kind) {
    if (kind == TransferKind::kUpload)
        return std::chrono::duration_cast<std::chrono::milliseconds>(kUploadTimeLimit).count();
    const std::int64_t forTesting = g_requestLimitMsForTesting.load();
    if (forTesting > 0) return static_cast<std::uint64_t>(forTesting);
    return std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeLimit).count();
}

// libcurl calls these about once a second, also while the controller sends
// nothing: a nonzero answer aborts the transfer (CURLE_ABORTED_BY_CALLBACK),
// so that a stopping run never waits for a transfer to end by itself.
int AbortOnStop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return quon::platform::stop_requested() ? 1 : 0;
}
int AbortOnStopLegacy(void*, double, double, double, double) {
    return quon::platform::stop_requested() ? 1 : 0;
}

// Redfish answers are a few kilobytes; one that grows past this ends the
// transfer (libcurl's write error) instead of filling the host's memory.
constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// The controller is reached by address only: the host (IPv6 hosts come in
// one pair of brackets) must be an IPv4 or IPv6 literal, so nothing is
// looked up by name.
bool IsAddressLiteral(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// A URI that is a path keeps the URL's authority as built: anything else
// ("@host", "//host") could move the request elsewhere.
bool IsPathUri(const std::string& uri) {
    if (uri.empty()) return true;
    if (uri.front() != '/' || uri.starts_with("//")) return false;
    for (char c : uri) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return false;
    }
    return true;
}

// Only https travels, and redirects are never followed.
bool RestrictToHttps(CURL* handle) {
    if (curl_library::SetLong(handle, CURLOPT_PROTOCOLS, CURLPROTO_HTTPS) == CURLE_OK) return true;
    return curl_library::SetText(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
}

}  // namespace

std::size_t WriteToStream(char* data, std::size_t size, std::size_t count, void* stream) {
    if (stream == nullptr) return 0;
    const std::size_t bytes = size * count;
    auto* text = static_cast<std::stringstream*>(stream);
    const auto held = text->tellp();
    if (held < 0 || static_cast<std::size_t>(held) + bytes > kMaxAnswerBytes) {
        REDFISH_LOG("Answer larger than %zu bytes: transfer ended", kMaxAnswerBytes);
        return 0;
    }
    text->write(data, static_cast<std::streamsize>(bytes));
    return bytes;
}

std::size_t ReadFromFile(char* buffer, std::size_t size, std::size_t count, void* file) {
    if (file == nullptr) return CURL_READFUNC_ABORT;
    return std::fread(buffer, size, count, static_cast<std::FILE*>(file));
}

std::string RequestRefusal(const CurlRequestInfo& request) {
    if (!IsAddressLiteral(request.host) || !IsPathUri(request.uri))
        return "Refusing URL " + request.url +
               ": the host must be an IP address and the URI a path";
    // libcurl takes the credential as a C string: one cut at a NUL byte would
    // send, and have a controller echo, a text never registered as a secret.
    if (request.authType != kAuthTypeOAuth) {
        if (const char* reason = UnsendableCredentials(request.userName, request.password))
            return "Refusing URL " + request.url + ": the Basic " + reason +
                   " and cannot be sent whole";
    }
    return {};
}

CurlSession OpenCurlSession(const CurlRequestInfo& request, TransferKind kind) {
    CurlSession session;
    if (const std::string refusal = RequestRefusal(request); !refusal.empty()) {
        REDFISH_LOG("%s", refusal.c_str());
        return session;
    }
    session.headers.reset(new (std::nothrow) std::stringstream);
    session.body.reset(new (std::nothrow) std::stringstream);
    if (!session.headers || !session.body) {
        session.headers.reset();
        session.body.reset();
        return session;
    }
    CURL* handle = curl_library::EasyInit();
    if (handle == nullptr) {
        REDFISH_LOG("CURL Init Failed");
        session.headers.reset();
        session.body.reset();
        return session;
    }
    using namespace curl_library;
    SetLong(handle, CURLOPT_VERBOSE, 0L);
    if (request.authType == kAuthTypeOAuth) {
        REDFISH_LOG("Using Usbnic Interface %s", request.interfaceName.c_str());
        SetText(handle, CURLOPT_INTERFACE, request.interfaceName);
    }
    // Controllers present self-signed certificates on the USB-NIC link.
    SetLong(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    SetLong(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    SetLong(handle, CURLOPT_FOLLOWLOCATION, 0L);
    SetWriteCallback(handle, CURLOPT_HEADERFUNCTION, WriteToStream);
    SetWriteCallback(handle, CURLOPT_WRITEFUNCTION, WriteToStream);
    SetPointer(handle, CURLOPT_WRITEDATA, session.body.get());
    SetPointer(handle, CURLOPT_HEADERDATA, session.headers.get());
    SetText(handle, CURLOPT_URL, request.url);
    SetLong(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (request.port != 0) SetLong(handle, CURLOPT_PORT, static_cast<long>(request.port));
    if (request.authType != kAuthTypeOAuth)
        SetText(handle, CURLOPT_USERPWD, request.userName + ":" + request.password);
    SetLong(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    session.timeLimitMs = TimeLimitMs(kind);
    SetLong(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(session.timeLimitMs));
    if (kind == TransferKind::kRequest) {
        SetLong(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
        SetLong(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
    }
    SetLong(handle, CURLOPT_NOPROGRESS, 0L);
    if (SetXferInfoCallback(handle, AbortOnStop) != CURLE_OK &&
        SetProgressCallback(handle, AbortOnStopLegacy) != CURLE_OK) {
        // Only the time limit then ends a transfer during a stop.
        REDFISH_LOG("No progress function: a stop waits for the transfer's time limit");
    }
    if (!RestrictToHttps(handle)) {
        REDFISH_LOG("CURL Init Failed");
        EasyCleanup(handle);
        session.headers.reset();
        session.body.reset();
        return session;
    }
    session.handle = handle;
    return session;
}

int PerformCurlSession(CurlSession& session) {
    if (quon::platform::stop_requested()) {
        REDFISH_LOG("Transfer not started: a stop was requested");
        session.result = CURLE_ABORTED_BY_CALLBACK;
        return session.result;
    }
    const std::uint64_t started = quon::platform::monotonic_ms();
    session.result = curl_library::EasyPerform(session.handle);
    const std::uint64_t took = quon::platform::monotonic_ms() - started;
    if (RanOutOfTimeLimit(session.result, took, session.timeLimitMs)) {
        session.ranOutOfTime = true;
        REDFISH_LOG("Transfer ended by its time limit of %llu ms",
                    static_cast<unsigned long long>(session.timeLimitMs));
    } else if (session.result == CURLE_ABORTED_BY_CALLBACK) {
        REDFISH_LOG("Transfer aborted after %llu ms: a stop was requested",
                    static_cast<unsigned long long>(took));
    }
    return session.result;
}

bool RanOutOfTimeLimit(int result, std::uint64_t tookMs, std::uint64_t limitMs) {
    // libcurl has one code for every time-out; the connection time-out is the
    // shorter one, so a transfer that lasted its whole limit ran out of it.
    // libcurl rounds its own clock and may end a transfer a millisecond or so
    // before ours says the limit passed.
    return result == CURLE_OPERATION_TIMEDOUT && tookMs + kLimitClockSlackMs >= limitMs;
}

bool EndedForGood(const CurlSession& session) {
    return session.ranOutOfTime || session.result == CURLE_ABORTED_BY_CALLBACK;
}

curl_slist* BuildHeaderList(CURL* handle, const HeaderMap& headers) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        // A line break inside an entry would start a header line of its own.
        if (name.find_first_of("\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            REDFISH_LOG("Header %s dropped: it holds a line break",
                        name.find_first_of("\r\n") == std::string::npos ? name.c_str() : "");
            continue;
        }
        const std::string line = name + ":" + value;
        curl_slist* appended = curl_library::SlistAppend(list, line.c_str());
        if (appended == nullptr) continue;  // out of memory: the old list stays intact
        list = appended;
    }
    if (!headers.empty() && list != nullptr)
        curl_library::SetPointer(handle, CURLOPT_HTTPHEADER, list);
    return list;
}

void FinishCurlSession(CurlSession& session, HTTPResponse& response) {
    if (session.result != 0) {
        // No answer: no status and no streams, whatever the record held.
        session.body.reset();
        session.headers.reset();
        response.Clear();
    } else {
        long status = -1;
        curl_library::GetResponseCode(session.handle, status);
        response.status = status;
        response.headers = std::move(session.headers);
        response.body = std::move(session.body);
    }
    if (session.handle != nullptr) curl_library::EasyCleanup(session.handle);
    if (session.headerList != nullptr) curl_library::SlistFreeAll(session.headerList);
    if (session.form != nullptr) curl_library::FormFree(session.form);
    session.handle = nullptr;
    session.headerList = nullptr;
    session.form = nullptr;
}

namespace quon::redfish::testing {

void set_request_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
    g_requestLimitMsForTesting = limit ? std::max<std::int64_t>(limit->count(), 1) : 0;
}

void reset_request_time_limit_for_testing() { set_request_time_limit_for_testing(std::nullopt); }

}  // namespace quon::redfish::testing
