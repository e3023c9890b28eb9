// Diagnosis at shut-down: SHA-256 digests of the package copy "temp.exe" and
// of each of its members, written to the debug log; and the build-mode rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quon {

// The profile the program was built with ("release" unless the build chose
// another, see QUON_BUILD_PROFILE).
std::string build_profile();

// True when the program runs as a release build: the profile is "release" and
// the running file is not the debug executable "SelfExtractable_deb".
bool is_release_build();
bool is_release_build_for(std::string_view profile, std::string_view exe_file_name);

// Logs the digest of folder/temp.exe and of each member of its archive; a
// temp.exe that is not a regular file (a link, a FIFO, a device, a folder)
// is said in one line and not read. Once the run is ending no further block
// is read: the digest it cut short is said to have failed, and no later one
// is begun.
void log_package_hashes(const std::string& folder);

// 64 lower-case hexadecimal digits of the SHA-256 of the file's next `limit`
// bytes (fewer at its end), or empty with `error` set; streamed in bounded
// blocks, of which a run that is ending reads no further one (`error` is
// then kRunEnding).
std::string sha256_file(int fd, std::uint64_t limit, std::string& error);

}  // namespace quon
