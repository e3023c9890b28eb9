/*
 * Keeps one process-wide record of the running package file's path and an open read-only
 * descriptor on it, behind one mutex. PackageFileLock takes that mutex for as long as it lives and
 * hands out the record. bind_package_file and the test reset change the record only while holding
 * such a lock.
 */
#include "core/package_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/testing_hooks.h"
#include "core/utility.h"

namespace quon {
namespace {

struct PackageFile {
    std::mutex mutex;
    PackageFileRecord record;
};

PackageFile& package_file() {
    // Allocated once and never deleted, so the mutex and record are never destroyed while the
    // process runs.
    static PackageFile* file = new PackageFile;  // lives until the process ends
    return *file;
}

// The operating system's "in use" code that the open is retried on.
constexpr int kRetryErrno = 32;
constexpr int kOpenAttempts = 20;
constexpr auto kRetryDelay = std::chrono::milliseconds(500);

}  // namespace

PackageFileLock::PackageFileLock() : lock_(package_file().mutex), record_(&package_file().record) {}

void bind_package_file(const std::string& exe_link) {
    PackageFileLock lock;
    PackageFileRecord& record = lock.record();

    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink(exe_link, ec);
    if (ec == std::errc::invalid_argument) {  // not a link: the file itself
        ec.clear();
        path = exe_link;
    }
    // A path that cannot be resolved empties the record and closes any descriptor bound earlier.
    if (ec || path.empty()) {
        if (record.descriptor >= 0) ::close(record.descriptor);
        record.descriptor = -1;
        record.path.clear();
        return;
    }

    int fd = -1;
    // Up to kOpenAttempts opens, waiting kRetryDelay between them only when the error is
    // kRetryErrno: at most 19 waits, about 9.5 seconds in all.
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != kRetryErrno || attempt == kOpenAttempts) break;
        std::this_thread::sleep_for(kRetryDelay);
    }
    if (fd < 0) return;

    // The old descriptor is closed only once a new one is open, so a failed open leaves the
    // earlier binding untouched.
    if (record.descriptor >= 0) ::close(record.descriptor);
    record.descriptor = fd;
    record.path = to_utf8_lossy(path.native());
}

namespace testing {

void reset_package_file_for_testing() {
    PackageFileLock lock;
    PackageFileRecord& record = lock.record();
    if (record.descriptor >= 0) ::close(record.descriptor);
    record = PackageFileRecord();
}

}  // namespace testing
}  // namespace quon
