#include "extractor/package_hashes.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/logger.h"
#include "core/utility.h"
#include "extractor/zip_reader.h"

#ifndef QUON_BUILD_PROFILE
#define QUON_BUILD_PROFILE "release"
#endif

namespace quon {
namespace {

constexpr std::size_t kBlock = 64u << 10;

class Sha256 {
  public:
    Sha256() { sha256_init(&ctx_); }
    void update(const void* data, std::size_t size) {
        sha256_update(&ctx_, size, static_cast<const std::uint8_t*>(data));
    }
    std::string hex() {
        std::uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_digest(&ctx_, sizeof digest, digest);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        for (std::uint8_t byte : digest) {
            text += kHex[byte >> 4];
            text += kHex[byte & 0x0F];
        }
        return text;
    }

  private:
    sha256_ctx ctx_;
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string build_profile() { return QUON_BUILD_PROFILE; }

bool is_release_build_for(std::string_view profile, std::string_view exe_file_name) {
    return exe_file_name != "SelfExtractable_deb" && profile == "release";
}

bool is_release_build() { return is_release_build_for(build_profile(), get_exe_file_name()); }

std::string sha256_file(int fd, std::string& error) {
    Sha256 sha;
    std::vector<char> buffer(kBlock);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return {};
        }
        if (n == 0) break;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return sha.hex();
}

void log_package_hashes(const std::string& folder) {
    const std::string path = folder + "/temp.exe";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        debug("temp.exe does not exist");
        return;
    }
    {
        FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) {
            debug("Error opening file " + path + " : " + std::strerror(errno));
            return;
        }
        std::string error;
        const std::string digest = sha256_file(file.fd, error);
        if (error.empty()) {
            debug("SHA-256 hash of " + path + ": " + digest);
        } else {
            debug("Error reading file " + path + ": " + error);
        }
    }
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        debug("Error opening file " + path + " : " + std::strerror(errno));
        return;
    }
    auto archive = zip::Archive::open(file.fd);
    if (!archive) {
        debug("Error opening file " + path + " : " + archive.error().text());
        return;
    }
    debug("Extracting contents of " + path + ":");
    std::vector<char> buffer(kBlock);
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto member = archive->open_member(i);
        if (!member) {
            debug("Error accessing file in  " + path + " : " + member.error().text());
            continue;
        }
        Sha256 sha;
        auto failed =
            zip::for_each_block(member.value(), buffer, [&](const char* data, std::size_t size) {
                sha.update(data, size);
                return std::optional<zip::ZipError>{};
            });
        const std::string& name = archive->entry(i).name;
        if (failed) {
            debug("Error reading file from " + name + ": " + failed->text());
        } else {
            debug("- " + name + ": " + sha.hex());
        }
    }
}

}  // namespace quon
