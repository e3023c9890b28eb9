#include "redfish/controller_paths.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::string_view kRedfishRoot = "/redfish/v1/";
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::int64_t kDefaultHttpsPort = 443;

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// A byte that must not stand in a path, literally or percent-encoded.
bool IsForbiddenByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '@' || c == '\\' || c == '?' || c == '#';
}

// The segment as a server that decodes percent escapes sees it; nullopt for a
// broken escape, or an escape of a byte that must not be in a path at all or
// that would change where the segment ends ('/') or decode again ('%').
std::optional<std::string> DecodedSegment(std::string_view segment) {
    std::string decoded;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            decoded += segment[i];
            continue;
        }
        if (i + 2 >= segment.size()) return std::nullopt;
        if (!IsHexDigit(segment[i + 1]) || !IsHexDigit(segment[i + 2])) return std::nullopt;
        const char byte =
            static_cast<char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2]));
        if (IsForbiddenByte(byte) || byte == '/' || byte == '%') return std::nullopt;
        decoded += byte;
        i += 2;
    }
    return decoded;
}

bool IsAcceptedPath(std::string_view path) {
    if (path.substr(0, kRedfishRoot.size()) != kRedfishRoot) return false;
    if (std::any_of(path.begin(), path.end(), IsForbiddenByte)) return false;
    // No ".." segment anywhere, encoded or not (a literal "..x" name is
    // harmless, "/../" and "/%2e%2e/" are not).
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::optional<std::string> segment = DecodedSegment(path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!segment || *segment == "..") return false;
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
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string host;
    std::string_view portText;
    bool hasPort = false;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(authority.substr(1, close - 1));
        // Brackets hold an IPv6 address and nothing else.
        unsigned char address[16];
        if (inet_pton(AF_INET6, host.c_str(), address) != 1) return std::nullopt;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
    }
    std::int64_t port = kDefaultHttpsPort;
    if (hasPort) {
        // Digits only: no sign, no blank, no empty port.
        if (portText.empty() || portText.front() < '0' || portText.front() > '9')
            return std::nullopt;
        const auto [end, error] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (error != std::errc() || end != portText.data() + portText.size()) return std::nullopt;
    }
    if (port != endpoint.port || !SameAddress(host, endpoint.host)) return std::nullopt;
    if (!IsAcceptedPath(path)) return std::nullopt;
    return path;
}

bool IsJobIdentifier(const std::string& id) {
    // "." and ".." would name the jobs collection or its parent.
    if (id.find_first_not_of('.') == std::string::npos) return false;
    for (const char c : id) {
        // ASCII only, whatever the locale says is a letter.
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}
