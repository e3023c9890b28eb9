#include "redfish/secret_register.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "redfish/transport_testing_hooks.h"

namespace {

constexpr char kMasked[] = "<redacted>";

struct Register {
    std::mutex mutex;
    // Longest first; no entry twice.
    std::vector<std::string> secrets;
};

Register& TheRegister() {
    // Never destroyed: trace lines may still be written while the process ends.
    static Register* secrets = new Register;
    return *secrets;
}

// The secret as a JSON string holds it (without the quotes); a solidus may
// stand escaped or not.
std::string JsonEscaped(const std::string& text, bool escapeSolidus) {
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                escaped += "\\\"";
                break;
            case '\\':
                escaped += "\\\\";
                break;
            case '/':
                escaped += escapeSolidus ? "\\/" : "/";
                break;
            default:
                if (byte < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", byte);
                    escaped += code;
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

void AddLocked(std::vector<std::string>& secrets, const std::string& secret) {
    if (secret.empty() || std::find(secrets.begin(), secrets.end(), secret) != secrets.end())
        return;
    const auto at = std::find_if(secrets.begin(), secrets.end(), [&](const std::string& held) {
        return held.size() < secret.size();
    });
    secrets.insert(at, secret);
}

}  // namespace

void RegisterSecret(const std::string& secret) {
    if (secret.empty()) return;
    Register& r = TheRegister();
    std::lock_guard<std::mutex> lock(r.mutex);
    AddLocked(r.secrets, secret);
    AddLocked(r.secrets, JsonEscaped(secret, false));
    AddLocked(r.secrets, JsonEscaped(secret, true));
}

std::string MaskSecrets(std::string text) {
    Register& r = TheRegister();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const std::string& secret : r.secrets) {
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + sizeof kMasked - 1)) {
            text.replace(at, secret.size(), kMasked);
        }
    }
    return text;
}

std::string Base64Encode(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace quon::redfish::testing {

void reset_secret_register_for_testing() {
    Register& r = TheRegister();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.secrets.clear();
}

}  // namespace quon::redfish::testing
