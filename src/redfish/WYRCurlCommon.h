// The HTTPS transport of the Redfish library: the records describing the
// controller endpoint, its authentication and one HTTP exchange, and the
// request object whose operations run one transfer each (GET with retries).
// libcurl itself is loaded at run time (curl_library.h), never linked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "redfish/redfish_status.h"

// Where the controller's Redfish service is.
struct SocketInfo {
    // AF_INET6 puts the host in brackets in the URL; anything else (0 = not
    // set) leaves it bare.
    std::int32_t family = 0;
    std::int64_t port = 0;
    std::string host;
    // The host's USB-NIC interface that OAuth transfers are bound to.
    std::string interfaceName;
};

inline constexpr std::int32_t kAuthTypeOAuth = 0;
inline constexpr std::int32_t kAuthTypeBasic = 1;

// How requests authenticate: an IWYRRedfishOAuthMethod (type 0) or an
// IWYRRedfishBasicAuthMethod (type 1), not owned, may be null.
struct AuthInfo {
    std::int32_t authType = kAuthTypeOAuth;
    void* authObject = nullptr;
};

// One HTTP exchange. A successful transfer replaces both streams and the
// status; a failed one leaves no streams and status -1, so that nothing an
// earlier transfer got is read as this one's answer.
struct HTTPResponse {
    std::unique_ptr<std::stringstream> headers;
    std::unique_ptr<std::stringstream> body;
    std::int64_t status = -1;

    void Clear();
    // The texts of the streams; empty while there are none.
    std::string BodyText() const;
    std::string HeaderText() const;
};

// Request headers by name, in byte order of the names.
using HeaderMap = std::map<std::string, std::string>;

class WYRCurlCommon;
using CurlRequestInfo = WYRCurlCommon;

// One request to the controller: its URL, binding and credentials, with the
// operations that send it.
class WYRCurlCommon {
  public:
    // "https://" + host + ":" + port + URI.
    std::string url;
    std::int64_t port = 0;
    std::string interfaceName;
    std::uint8_t authType = kAuthTypeOAuth;
    std::string userName;  // Basic only
    std::string password;  // Basic only
    // The host as it went into the URL and the URI, checked before any
    // transfer: the host must be an address literal, the URI a path.
    std::string host;
    std::string uri;

    // Loads libcurl and its nine functions: 0 or 0xE001.
    static RedfishLibStatus LoadCurlLibrary();
    // The header map with "Authorization" for OAuth (token fetched anew).
    static HeaderMap AddAuthHeader(const AuthInfo& auth);
    static RedfishLibStatus ConvertHttpStatus(std::int64_t status);
    static RedfishLibStatus ConvertCurlCode(int code);

    // GET with the retry scheme: up to 11 attempts of up to 3 transfers, 10 s
    // apart, none begun past the bound of the read it belongs to
    // (wait_budget.h ReadRetries) or after a stop, and no pause after the last.
    static RedfishLibStatus GetURL(const SocketInfo& socket, const std::string& uri,
                                   const AuthInfo& auth, HTTPResponse* response, bool retry);

    RedfishLibStatus PostURL(const std::string& body, const HeaderMap& headers,
                             HTTPResponse* response) const;
    RedfishLibStatus PatchURL(const std::string& body, const HeaderMap& headers,
                              HTTPResponse* response) const;
    RedfishLibStatus DeleteURL(const HeaderMap& headers, HTTPResponse* response) const;
    // Form: "sendfile" = the file, "filename" = the path, "submit" = "send".
    RedfishLibStatus FileUpload(const std::string& path, const HeaderMap& headers,
                                HTTPResponse* response) const;
    // Multipart: "UpdateFile" (octet-stream) then "UpdateParameters" (JSON).
    RedfishLibStatus FileUploadForRollback(const std::string& path, const std::string& json,
                                           const HeaderMap& headers, HTTPResponse* response) const;
    RedfishLibStatus FileUploadWithPostData(const std::string& path, const std::string& json,
                                            const HeaderMap& headers, HTTPResponse* response) const;
    // Multipart with the library's UpdateParameters of `kind` first when the
    // service offers a multipart push URI, else the raw file as the body.
    RedfishLibStatus MultipartFileUpload(const std::string& path, const HeaderMap& headers,
                                         HTTPResponse* response, std::int32_t kind) const;
};

CurlRequestInfo BuildCurlRequestInfo(const SocketInfo& socket, const std::string& uri,
                                     const std::string& interfaceName, const AuthInfo& auth);
