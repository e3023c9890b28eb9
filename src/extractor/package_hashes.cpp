#include "extractor/package_hashes.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "core/logger.h"
#include "core/run_stop.h"
#include "core/utility.h"
#include "extractor/testing_hooks.h"
#include "extractor/zip_reader.h"
#include "pathwalk/read_below.h"
#include "pathwalk/unique_fd.h"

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

std::function<void()>& hashed_block_hook() {
    static std::function<void()> hook;
    return hook;
}

void block_hashed() {
    if (const auto& hook = hashed_block_hook()) hook();
}

}  // namespace

namespace testing {
void set_hashed_block_hook_for_testing(std::function<void()> hook) {
    hashed_block_hook() = std::move(hook);
}
}  // namespace testing

std::string build_profile() { return QUON_BUILD_PROFILE; }

bool is_release_build_for(std::string_view profile, std::string_view exe_file_name) {
    return exe_file_name != "SelfExtractable_deb" && profile == "release";
}

bool is_release_build() { return is_release_build_for(build_profile(), get_exe_file_name()); }

std::string sha256_file(int fd, std::uint64_t limit, std::string& error) {
    Sha256 sha;
    bool stopped = false;
    // temp.exe may be the package copy, gigabytes: a run that is ending reads
    // no further block of it.
    const bool read = for_each_file_block(fd, limit, [&](const char* data, std::size_t size) {
        stopped = run_ending();
        if (stopped) return false;
        sha.update(data, size);
        block_hashed();
        return true;
    });
    if (stopped) {
        error = kRunEnding;
        return {};
    }
    if (!read) {
        error = std::strerror(errno);
        return {};
    }
    return sha.hex();
}

void log_package_hashes(const std::string& folder) {
    const std::string path = folder + "/temp.exe";
    // Left where the installers wrote: read only as a regular file below the
    // folder (pathwalk::open_file_named: never through a link or across a
    // mount, never waiting on a FIFO or opening a device), as far as it
    // reached when it was opened.
    struct stat st {};
    pathwalk::NotOpened why;
    const pathwalk::UniqueFd file(pathwalk::open_file_named(path, st, why));
    if (why.type != 0) {
        debug(why.not_read_line(path));
        return;
    }
    if (why.link_on_the_way || why.mount_on_the_way || why.climbs_out) {
        debug(path + " is not read: " + why.text());
        return;
    }
    if (why.error == ENOENT || why.error == ENOTDIR) {
        debug("temp.exe does not exist");
        return;
    }
    if (!file.valid()) {
        debug("Error opening file " + path + " : " + why.text());
        return;
    }
    {
        std::string failure;
        const std::string digest =
            sha256_file(file.get(), static_cast<std::uint64_t>(st.st_size), failure);
        if (failure.empty()) {
            debug("SHA-256 hash of " + path + ": " + digest);
        } else {
            debug("Error reading file " + path + ": " + failure);
            if (run_ending()) return;
        }
    }
    // The archive is read with pread alone, so the offset the digest left does
    // not matter.
    auto archive = zip::Archive::open(file.get());
    if (!archive) {
        debug("Error opening file " + path + " : " + archive.error().text());
        return;
    }
    debug("Extracting contents of " + path + ":");
    // A member is read no further than its declared size (the reader refuses
    // more), but members may share their data, many times over: a run that is
    // ending stops at the next block, and reads no further member.
    const auto stop = [] {
        return run_ending()
                   ? std::optional<zip::ZipError>(zip::ZipError{zip::ZipErrorKind::Io, kRunEnding})
                   : std::nullopt;
    };
    std::vector<char> buffer(kBlock);
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto member = archive->open_member(i);
        if (!member) {
            debug("Error accessing file in  " + path + " : " + member.error().text());
            continue;
        }
        Sha256 sha;
        auto failed = stop();
        if (!failed) {
            failed = zip::for_each_block(member.value(), buffer,
                                         [&](const char* data, std::size_t size) {
                                             sha.update(data, size);
                                             block_hashed();
                                             return stop();
                                         });
        }
        const std::string& name = archive->entry(i).name;
        if (failed) {
            debug("Error reading file from " + name + ": " + failed->text());
            if (run_ending()) return;
        } else {
            debug("- " + name + ": " + sha.hex());
        }
    }
}

}  // namespace quon
