// PACKAGE_FILE: the running package file's path and one open read-only
// descriptor on it, behind a mutex. main binds it once at start-up; every
// reader of the appended archive holds a PackageFileLock for the whole use of
// the descriptor, so reads through the shared descriptor never interleave.
#pragma once

#include <mutex>
#include <string>

namespace quon {

struct PackageFileRecord {
    std::string path;     // empty until bound or when the path was not found
    int descriptor = -1;  // -1 until bound or when opening failed
};

// Holds the PACKAGE_FILE mutex while it lives.
class PackageFileLock {
  public:
    PackageFileLock();
    PackageFileLock(const PackageFileLock&) = delete;
    PackageFileLock& operator=(const PackageFileLock&) = delete;

    const std::string& path() const { return record_->path; }
    int descriptor() const { return record_->descriptor; }
    PackageFileRecord& record() { return *record_; }

  private:
    std::unique_lock<std::mutex> lock_;
    PackageFileRecord* record_;
};

// Start-up step of main: resolves `exe_link` (the running executable's link)
// and opens the file read-only. A path that cannot be obtained leaves the
// record empty; a file that cannot be opened leaves the record as it was.
// Tests pass another link or a plain file.
void bind_package_file(const std::string& exe_link = "/proc/self/exe");

}  // namespace quon
