// Identification of the running operating system for the inventory's
// operating-system entry: the distribution's display name, the word size and
// the version, from lsb_release, the release files and getconf.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quon {

struct OsIdentity {
    std::string vendor;     // display name, e.g. "Debian"; "Linux" when unplaced
    std::string word_size;  // "32-bit", "64-bit" or "unknown bitness"
    std::string version;    // "12.0.0", "Rolling Release (x)", the text read, or "Unknown"
    // The version split for the inventory's majorVersion and minorVersion
    // attributes: the first two numbers of a numeric version, else the whole
    // text and an empty minor.
    std::string major_version;
    std::string minor_version;
};

// What identification reads; system_os_probe() reads the real system, tests
// hand in their own.
struct OsProbe {
    std::optional<std::string> lsb_release_output;  // of "lsb_release -a"; nullopt when it failed
    std::optional<std::string> getconf_output;      // of "getconf LONG_BIT"; nullopt when it failed
    std::function<std::optional<std::string>(const std::string& path)> read_file;
};

// The most of a release file that is read: real ones are a few hundred bytes.
inline constexpr std::size_t kMaxReleaseFileBytes = std::size_t{1} << 20;

// The content of a release file such as /etc/os-release, following links:
// only a regular file of at most kMaxReleaseFileBytes is read. Anything else
// (a FIFO, a device, a larger file, a read error) is said in the debug log
// and taken as missing, as is a file that cannot be opened.
std::optional<std::string> read_release_file(const std::string& path);

// Runs lsb_release and getconf from the system's own directories (never
// through PATH, never from the extraction folder) and reads /etc.
OsProbe system_os_probe();

OsIdentity identify_operating_system(const OsProbe& probe);

}  // namespace quon
