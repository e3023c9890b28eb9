// The service's TLS identity: a self-signed certificate made on first use.
#pragma once

#include <filesystem>
#include <string>

namespace quon::sim {

struct CertificatePaths {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// Uses DIR/cert.pem and DIR/key.pem when both exist; otherwise makes a fresh EC
// P-256 key and a certificate valid for one day and writes both (the key with
// mode 0600). On failure returns false and fills `error`.
bool ensure_certificate(const std::filesystem::path& dir, CertificatePaths& paths,
                        std::string& error);

}  // namespace quon::sim
