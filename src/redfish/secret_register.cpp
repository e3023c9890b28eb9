#include "redfish/secret_register.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "base/trace_text.h"
#include "redfish/secret_masker.h"
#include "redfish/transport_testing_hooks.h"

namespace {

constexpr char kMasked[] = "<redacted>";

struct Register {
    std::mutex mutex;
    // In the order registered; no entry twice.
    std::vector<std::string> secrets;
    // Finds them all, rebuilt whenever one is added.
    std::shared_ptr<const SecretMasker> masker = std::make_shared<SecretMasker>(secrets);
};

Register& TheRegister() {
    // Never destroyed: trace lines may still be written while the process ends.
    static Register* secrets = new Register;
    return *secrets;
}

void AddLocked(std::vector<std::string>& secrets, const std::string& secret) {
    if (secret.empty() || std::find(secrets.begin(), secrets.end(), secret) != secrets.end())
        return;
    secrets.push_back(secret);
}

}  // namespace

void RegisterSecret(const std::string& secret) {
    if (secret.empty()) return;
    Register& r = TheRegister();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A controller that decodes what it echoes turns the escapes a secret is
    // typed with ("C:\repo", "p\u{1}ss") into the bytes they stand for,
    // which the trace or a JSON writer escapes back into the secret: those
    // bytes are a secret too.
    for (const std::string& form : {secret, SecretMasker::Decoded(secret)}) {
        AddLocked(r.secrets, form);
        // The masker reads escaped forms itself; the trace writes a line feed
        // followed by its continuation mark, which no escape stands for.
        AddLocked(r.secrets, quon::base::trace_message_text(form));
    }
    r.masker = std::make_shared<SecretMasker>(r.secrets);
}

std::string MaskSecrets(std::string_view text, std::size_t limit, bool* needed_the_end) {
    std::shared_ptr<const SecretMasker> masker;
    {
        Register& r = TheRegister();
        std::lock_guard<std::mutex> lock(r.mutex);
        masker = r.masker;
    }
    return masker->Mask(text, kMasked, limit, needed_the_end);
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
    r.masker = std::make_shared<SecretMasker>(r.secrets);
}

}  // namespace quon::redfish::testing
