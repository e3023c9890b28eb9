/*
 * Makes the simulator's TLS key and self-signed certificate unless both PEM files already exist.
 * ensure_certificate generates an EC P-256 key, make_certificate builds and signs the certificate
 * with it, and create_file gives each PEM a freshly created temporary file. The key is renamed
 * into place before the certificate, so the pair counts as present only once both renames have
 * succeeded.
 */
#include "redfish_sim_cert.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <system_error>

namespace quon::sim {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

using FilePtr = std::unique_ptr<FILE, FileClose>;

// A new file of the given mode, opened for writing; a leftover one is replaced.
FilePtr create_file(const fs::path& path, mode_t mode) {
    ::unlink(path.c_str());
    // O_EXCL after the unlink makes this open create the file, so mode (reduced by the umask)
    // applies instead of a leftover file's permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "w");
    // When fdopen fails the descriptor is closed here; otherwise the FILE owns it.
    if (f == nullptr) ::close(fd);
    return FilePtr(f);
}

std::unique_ptr<X509, X509Free> make_certificate(EVP_PKEY* key) {
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert) return nullptr;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    // Clearing the top bit keeps the 16-byte big-endian value positive.
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Version value 2 means X.509 v3. Validity runs from 60 seconds ago to 24 hours ahead, and
    // issuer equals subject (CN redfish-sim), so the key signs its own certificate.
    ok = ok && X509_set_version(cert.get(), 2) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60) != nullptr &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("redfish-sim"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
         X509_sign(cert.get(), key, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

}  // namespace

bool ensure_certificate(const fs::path& dir, CertificatePaths& paths, std::string& error) {
    paths.certificate = dir / "cert.pem";
    paths.key = dir / "key.pem";
    std::error_code ec;
    // The files are reused only as a pair: with either one missing, both are made anew. An error
    // while checking counts as missing.
    if (fs::exists(paths.certificate, ec) && fs::exists(paths.key, ec)) return true;
    // Gives no error when dir already exists.
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) {
        error = "cannot make a key";
        return false;
    }
    auto cert = make_certificate(key.get());
    if (!cert) {
        error = "cannot make a certificate";
        return false;
    }
    // Written under temporary names and renamed, so that a reader never sees
    // half a file; the key first, as its presence alone means nothing.
    const fs::path key_tmp = dir / "key.pem.tmp";
    const fs::path cert_tmp = dir / "cert.pem.tmp";
    {
        FilePtr f = create_file(key_tmp, 0600);
        if (!f ||
            PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
            std::fflush(f.get()) != 0) {
            error = "cannot write " + key_tmp.string();
            return false;
        }
    }
    {
        FilePtr f = create_file(cert_tmp, 0644);
        if (!f || PEM_write_X509(f.get(), cert.get()) != 1 || std::fflush(f.get()) != 0) {
            error = "cannot write " + cert_tmp.string();
            return false;
        }
    }
    // If the key's rename succeeds and the certificate's fails, key.pem is left alone, and the
    // next call makes both again.
    fs::rename(key_tmp, paths.key, ec);
    if (!ec) fs::rename(cert_tmp, paths.certificate, ec);
    if (ec) {
        error = "cannot store the certificate in " + dir.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace quon::sim
