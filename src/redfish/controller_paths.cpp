#include "redfish/controller_paths.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace {

constexpr std::string_view kRedfishRoot = "/redfish/v1/";
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::int64_t kDefaultHttpsPort = 443;

bool IsAcceptedPath(std::string_view path) {
    if (path.substr(0, kRedfishRoot.size()) != kRedfishRoot) return false;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '@' || c == '\\' || c == '?' || c == '#')
            return false;
    }
    // No ".." segment anywhere (a literal "..x" name is harmless, "/../" is not).
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string_view segment =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

// The host texts name the same address: equal literals after parsing, so
// "::1" and "0:0::1" match while names never do.
bool SameAddress(const std::string& a, const std::string& b) {
    unsigned char bytesA[16] = {};
    unsigned char bytesB[16] = {};
    if (inet_pton(AF_INET, a.c_str(), bytesA) == 1)
        return inet_pton(AF_INET, b.c_str(), bytesB) == 1 && std::equal(bytesA, bytesA + 4, bytesB);
    if (inet_pton(AF_INET6, a.c_str(), bytesA) == 1)
        return inet_pton(AF_INET6, b.c_str(), bytesB) == 1 &&
               std::equal(bytesA, bytesA + 16, bytesB);
    return false;
}

}  // namespace

std::optional<std::string> ControllerPath(const std::string& reference,
                                          const SocketInfo& endpoint) {
    if (!reference.empty() && reference.front() == '/') {
        if (IsAcceptedPath(reference)) return reference;
        return std::nullopt;
    }
    if (reference.size() <= kHttpsScheme.size() ||
        strncasecmp(reference.c_str(), kHttpsScheme.data(), kHttpsScheme.size()) != 0)
        return std::nullopt;
    const std::string_view rest = std::string_view(reference).substr(kHttpsScheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view authority = rest.substr(0, slash);
    const std::string path(rest.substr(slash));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string host;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    std::int64_t port = kDefaultHttpsPort;
    if (!portText.empty() || authority.back() == ':') {
        const auto [end, error] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (error != std::errc() || end != portText.data() + portText.size() || portText.empty())
            return std::nullopt;
    }
    if (port != endpoint.port || !SameAddress(host, endpoint.host)) return std::nullopt;
    if (!IsAcceptedPath(path)) return std::nullopt;
    return path;
}

bool IsJobIdentifier(const std::string& id) {
    // "." and ".." would name the jobs collection or its parent.
    if (id.find_first_not_of('.') == std::string::npos) return false;
    for (const char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}
