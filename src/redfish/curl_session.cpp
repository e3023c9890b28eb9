// Set-up and finish of one libcurl transfer.
#include "redfish/curl_session.h"

#include <arpa/inet.h>

#include <cstdio>
#include <new>

#include "redfish/redfish_log.h"

std::mutex CurlTransferMutex;

namespace {

// Every transfer gives up connecting after 30 s; requests abort when they move
// less than 1 byte/s for 120 s; uploads may take 30 minutes in all. No call
// can then hold the transfer mutex for ever.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedLimitBytes = 1;
constexpr long kLowSpeedTimeSeconds = 120;
constexpr long kUploadTimeoutSeconds = 30 * 60;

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

CurlSession OpenCurlSession(const CurlRequestInfo& request, TransferKind kind) {
    CurlSession session;
    if (!IsAddressLiteral(request.host) || !IsPathUri(request.uri)) {
        REDFISH_LOG("Refusing URL %s: the host must be an IP address and the URI a path",
                    request.url.c_str());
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
    if (kind == TransferKind::kUpload) {
        SetLong(handle, CURLOPT_TIMEOUT, kUploadTimeoutSeconds);
    } else {
        SetLong(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
        SetLong(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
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
        session.body.reset();
        session.headers.reset();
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
