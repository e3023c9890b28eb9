/*
 * Works out which operating system is running from an OsProbe. It tries lsb_release output first,
 * then /etc/os-release, then a fixed list of vendor release files, and each parser yields a
 * Distribution holding a display name, a version and a codename. Raw IDs go through two
 * case-insensitive tables, and an ID that no table holds becomes "Linux". system_os_probe fills
 * the probe from the real system with tool output and read_release_file, and tests can hand in
 * their own. identify_operating_system then maps getconf's answer to a word size and turns the
 * version into three numbers, a rolling-release label, "Unknown" or the text as read.
 */
#include "actions/os_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/cmd_execute.h"
#include "core/logger.h"
#include "core/utility.h"

namespace quon {
namespace {

// Passed to run_system_program as the bound on each lsb_release or getconf run.
constexpr std::uint64_t kToolTimeoutSeconds = 30;

// What each parser returns. A parser that finds no ID gives nullopt instead of a Distribution, so
// one that is returned always carries a non-empty name, at worst "Linux".
struct Distribution {
    std::string name;  // display name; empty when not placed
    std::string version;
    std::string codename;
};

// Strips spaces, tabs, CR and LF from both ends, so "  7.9 \n" gives "7.9" and an all-blank input
// gives an empty string.
std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// Both sides are lowered before they are compared, so "UBUNTU" finds "Ubuntu" and the mixed-case
// "openEuler" key matches "openeuler". The first match wins, and no match gives an empty string,
// which callers turn into "Linux".
std::string lookup(const std::vector<std::pair<const char*, const char*>>& table,
                   std::string_view key) {
    const std::string k = to_lower_ascii(key);
    for (const auto& [from, to] : table) {
        if (to_lower_ascii(from) == k) return to;
    }
    return {};
}

// lsb_release's "Distributor ID" values.
const std::vector<std::pair<const char*, const char*>> kLsbNames = {
    {"Alpaquita", "Alpaquita Linux"},
    {"AlmaLinux", "AlmaLinux"},
    {"Alpine", "Alpine Linux"},
    {"ALT", "ALT Linux"},
    {"Amazon", "Amazon Linux AMI"},
    {"AmazonAMI", "Amazon Linux AMI"},
    {"AOSC", "AOSC OS"},
    {"Arch", "Arch Linux"},
    {"Archlinux", "Arch Linux"},
    {"Artix", "Artix Linux"},
    {"Bluefin", "Bluefin"},
    {"CachyOS", "CachyOS Linux"},
    {"CentOS", "CentOS"},
    {"Debian", "Debian"},
    {"Elementary", "Elementary OS"},
    {"EndeavourOS", "EndeavourOS"},
    {"Fedora", "Fedora"},
    {"FedoraLinux", "Fedora"},
    {"Garuda", "Garuda Linux"},
    {"Gentoo", "Gentoo Linux"},
    {"instantOS", "instantOS"},
    {"Kali", "Kali Linux"},
    {"Linuxmint", "Linux Mint"},
    {"MaboxLinux", "Mabox"},
    {"ManjaroLinux", "Manjaro"},
    {"Mariner", "Mariner"},
    {"NixOS", "NixOS"},
    {"NobaraLinux", "Nobara Linux"},
    {"OpenCloudOS", "OpenCloudOS"},
    {"openEuler", "EulerOS"},
    {"openSUSE", "openSUSE"},
    {"OracleServer", "Oracle Linux"},
    {"PikaOS", "PikaOS"},
    {"Pop", "Pop!_OS"},
    {"Raspbian", "Raspberry Pi OS"},
    {"RedHatEnterprise", "Red Hat Enterprise Linux"},
    {"RedHatEnterpriseServer", "Red Hat Enterprise Linux"},
    {"Rocky", "Rocky Linux"},
    {"Solus", "Solus"},
    {"SUSE", "SUSE Linux Enterprise Server"},
    {"Ubuntu", "Ubuntu"},
    {"UltramarineLinux", "Ultramarine Linux"},
    {"Uos", "UOS"},
    {"VoidLinux", "Void Linux"},
    {"Zorin", "Zorin OS"},
};

// os-release "ID" values.
const std::vector<std::pair<const char*, const char*>> kOsReleaseIds = {
    {"alpaquita", "Alpaquita Linux"},
    {"almalinux", "AlmaLinux"},
    {"alpine", "Alpine Linux"},
    {"altlinux", "ALT Linux"},
    {"amzn", "Amazon Linux AMI"},
    {"aosc", "AOSC OS"},
    {"arch", "Arch Linux"},
    {"archarm", "Arch Linux"},
    {"artix", "Artix Linux"},
    {"bluefin", "Bluefin"},
    {"cachyos", "CachyOS Linux"},
    {"centos", "CentOS"},
    {"debian", "Debian"},
    {"elementary", "Elementary OS"},
    {"endeavouros", "EndeavourOS"},
    {"fedora", "Fedora"},
    {"garuda", "Garuda Linux"},
    {"gentoo", "Gentoo Linux"},
    {"instantos", "instantOS"},
    {"kali", "Kali Linux"},
    {"linuxmint", "Linux Mint"},
    {"mabox", "Mabox"},
    {"manjaro", "Manjaro"},
    {"mariner", "Mariner"},
    {"nixos", "NixOS"},
    {"nobara", "Nobara Linux"},
    {"opencloudos", "OpenCloudOS"},
    {"openEuler", "EulerOS"},
    {"ol", "Oracle Linux"},
    {"opensuse", "openSUSE"},
    {"opensuse-leap", "openSUSE"},
    {"opensuse-tumbleweed", "openSUSE"},
    {"pika", "PikaOS"},
    {"pop", "Pop!_OS"},
    {"raspbian", "Raspberry Pi OS"},
    {"rhel", "Red Hat Enterprise Linux"},
    {"rocky", "Rocky Linux"},
    {"sled", "SUSE Linux Enterprise Server"},
    {"sles", "SUSE Linux Enterprise Server"},
    {"solus", "Solus"},
    {"ubuntu", "Ubuntu"},
    {"ultramarine", "Ultramarine Linux"},
    {"uos", "UOS"},
    {"void", "Void Linux"},
    {"zorin", "Zorin OS"},
};

// Distributions without numbered releases.
bool is_rolling(std::string_view name) {
    // Compared exactly and case-sensitively against display names from the tables, not against raw
    // IDs.
    static const char* const kRolling[] = {
        "Arch Linux",   "Artix Linux", "CachyOS Linux", "EndeavourOS", "Garuda Linux",
        "Gentoo Linux", "Manjaro",     "Void Linux",    "Solus",       "instantOS"};
    return std::any_of(std::begin(kRolling), std::end(kRolling),
                       [&](const char* r) { return name == r; });
}

// A line counts only when it starts with the key, and a later line with the same key overwrites an
// earlier one. An unknown Distributor ID still returns a Distribution named "Linux", so the
// release files are then never consulted.
std::optional<Distribution> from_lsb_release(const std::optional<std::string>& output) {
    if (!output) return std::nullopt;
    std::string id, release, codename;
    std::istringstream in(*output);
    std::string line;
    auto value_of = [](const std::string& l, std::string_view key, std::string& into) {
        if (l.compare(0, key.size(), key) == 0) {
            into = trim(std::string_view(l).substr(key.size()));
            // lsb_release prints "n/a" for a missing field; clearing it lets the version fall
            // through to the rolling or "Unknown" cases.
            if (into == "n/a") into.clear();
        }
    };
    while (std::getline(in, line)) {
        value_of(line, "Distributor ID:", id);
        value_of(line, "Release:", release);
        value_of(line, "Codename:", codename);
    }
    if (id.empty()) return std::nullopt;
    Distribution d;
    d.name = lookup(kLsbNames, id);
    if (d.name.empty()) d.name = "Linux";
    d.version = release;
    d.codename = codename;
    return d;
}

// Strips one pair of matching quotes after trimming, so "\"12\"" gives 12, while a value with
// mismatched quotes such as "'12\"" is kept whole.
std::string unquote(std::string value) {
    value = trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// Lines without '=' are skipped, keys are trimmed, and the last assignment of a key wins. A file
// with no ID yields nullopt, which sends identification on to the vendor release files.
std::optional<Distribution> from_os_release(const std::string& text) {
    std::string id, version, codename;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(std::string_view(line).substr(0, eq));
        const std::string value = unquote(line.substr(eq + 1));
        if (key == "ID") id = value;
        if (key == "VERSION_ID") version = value;
        if (key == "VERSION_CODENAME") codename = value;
    }
    if (id.empty()) return std::nullopt;
    Distribution d;
    d.name = lookup(kOsReleaseIds, id);
    if (d.name.empty()) d.name = "Linux";
    d.version = version;
    d.codename = codename;
    return d;
}

// The first run of digits and dots in a release line ("CentOS Linux release
// 7.9.2009 (Core)" gives 7.9.2009).
std::string first_version_number(std::string_view text) {
    // A run may start only at the text's first character or after a space, so "Fedora release 38
    // (Thirty Eight)" gives "38" while the 2 of "v2" is passed over.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) && (i == 0 || text[i - 1] == ' ')) {
            std::size_t j = i;
            while (j < text.size() &&
                   (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.'))
                ++j;
            return std::string(text.substr(i, j - i));
        }
    }
    return {};
}

// Only the first line is looked at. Alpine's file holds a bare version, so that whole line becomes
// the version. For the others the path is tested for "mariner" and then the first line is tested
// for each prefix in order. "Red Hat Enterprise Linux" has to come before the shorter "Red Hat",
// or it would never be reached.
std::optional<Distribution> from_release_file(const std::string& path, const std::string& text) {
    const std::string first_line = trim(text.substr(0, text.find('\n')));
    if (first_line.empty()) return std::nullopt;
    Distribution d;
    if (path.find("alpine") != std::string::npos) {
        d.name = "Alpine Linux";
        d.version = first_line;
        return d;
    }
    d.version = first_version_number(first_line);
    if (path.find("mariner") != std::string::npos) {
        d.name = "Mariner";
    } else if (first_line.rfind("CentOS", 0) == 0) {
        d.name = "CentOS";
    } else if (first_line.rfind("Fedora", 0) == 0) {
        d.name = "Fedora";
    } else if (first_line.rfind("Rocky", 0) == 0) {
        d.name = "Rocky Linux";
    } else if (first_line.rfind("AlmaLinux", 0) == 0) {
        d.name = "AlmaLinux";
    } else if (first_line.rfind("Red Hat Enterprise Linux", 0) == 0) {
        d.name = "Red Hat Enterprise Linux";
    } else if (first_line.rfind("Red Hat", 0) == 0) {
        d.name = "Red Hat Linux";
    } else {
        d.name = "Linux";
    }
    return d;
}

// Parts that the text leaves out stay 0, so "12" is held as 12, 0, 0.
struct ParsedVersion {
    bool numeric = false;
    std::uint64_t parts[3] = {0, 0, 0};
};

ParsedVersion parse_numeric(std::string_view text) {
    ParsedVersion v;
    if (text.empty()) return v;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 3 || part.empty()) return ParsedVersion{};
        std::uint64_t n = 0;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec != std::errc() || ptr != part.data() + part.size()) return ParsedVersion{};
        v.parts[count++] = n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    v.numeric = true;
    return v;
}

// Candidates form a nullptr-terminated list. Only the first executable one is run: if that run
// times out, fails or exits non-zero, the result is nullopt and later candidates are not tried.
// Nullopt is also the result when no candidate is executable.
std::optional<std::string> system_tool_output(const char* const* candidates,
                                              const std::vector<std::string>& args) {
    for (const char* const* c = candidates; *c != nullptr; ++c) {
        if (::access(*c, X_OK) != 0) continue;
        const CmdExecResult r = run_system_program(*c, args, kToolTimeoutSeconds);
        if (r.code != CMD_EXEC_COMPLETED || !r.exited_normally() || r.exit_code() != 0)
            return std::nullopt;
        // A word of the system's, not a document: it only fills an attribute.
        return to_utf8_lossy(r.stdout_bytes);
    }
    return std::nullopt;
}

}  // namespace

// The open is nonblocking, and reads then loop until EOF or the buffer fills, retrying on EINTR.
// The descriptor is closed on every path after a successful open.
std::optional<std::string> read_release_file(const std::string& path) {
    // Without O_NONBLOCK a FIFO planted here would hold the run at the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string refusal;
    // fstat on the opened descriptor judges the very file that will be read, after any links were
    // followed.
    if (::fstat(fd, &st) != 0) {
        refusal = "cannot be examined: " + std::string(std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "is not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxReleaseFileBytes) {
        refusal = "is larger than " + std::to_string(kMaxReleaseFileBytes) + " bytes";
    }
    std::string text;
    if (refusal.empty()) {
        // One byte past the bound tells a file that grew after fstat.
        text.resize(kMaxReleaseFileBytes + 1);
        std::size_t used = 0;
        while (used < text.size()) {
            const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) refusal = "cannot be read: " + std::string(std::strerror(errno));
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        // Filling all kMaxReleaseFileBytes + 1 bytes (1048577) means the file is over the 1 MiB
        // bound, even if fstat saw it smaller.
        if (refusal.empty() && used > kMaxReleaseFileBytes)
            refusal = "is larger than " + std::to_string(kMaxReleaseFileBytes) + " bytes";
        text.resize(used);
    }
    ::close(fd);
    if (!refusal.empty()) {
        debug("The release file " + escape_outside_text(path) + " " + refusal +
              "; it is taken as missing");
        return std::nullopt;
    }
    return text;
}

// LONG_BIT makes getconf print the word size, which identify_operating_system compares as "32\n"
// or "64\n".
OsProbe system_os_probe() {
    static const char* const kLsb[] = {"/usr/bin/lsb_release", "/bin/lsb_release", nullptr};
    static const char* const kGetconf[] = {"/usr/bin/getconf", "/bin/getconf", nullptr};
    OsProbe probe;
    probe.lsb_release_output = system_tool_output(kLsb, {"-a"});
    probe.getconf_output = system_tool_output(kGetconf, {"LONG_BIT"});
    probe.read_file = read_release_file;
    return probe;
}

// Sources are tried in order, lsb_release, then os-release, then the release files in the listed
// order, and the first that parses wins. With no read_file in the probe, only lsb_release counts.
OsIdentity identify_operating_system(const OsProbe& probe) {
    std::optional<Distribution> dist = from_lsb_release(probe.lsb_release_output);
    if (!dist && probe.read_file) {
        if (auto text = probe.read_file("/etc/os-release")) dist = from_os_release(*text);
        static const char* const kReleaseFiles[] = {"/etc/mariner-release", "/etc/centos-release",
                                                    "/etc/fedora-release", "/etc/alpine-release",
                                                    "/etc/redhat-release"};
        for (const char* path : kReleaseFiles) {
            if (dist) break;
            if (auto text = probe.read_file(path)) dist = from_release_file(path, *text);
        }
    }

    OsIdentity id;
    id.vendor = dist ? dist->name : "Linux";

    // The comparison is exact, so output without its newline, or a nullopt, gives "unknown
    // bitness".
    if (probe.getconf_output == "32\n")
        id.word_size = "32-bit";
    else if (probe.getconf_output == "64\n")
        id.word_size = "64-bit";
    else
        id.word_size = "unknown bitness";

    const std::string version = dist ? dist->version : std::string();
    const std::string codename = dist ? dist->codename : std::string();
    const ParsedVersion parsed = parse_numeric(version);
    // Numeric versions are padded to three parts: "22.04" becomes "22.4.0", with major "22" and
    // minor "4".
    if (parsed.numeric) {
        id.version = std::to_string(parsed.parts[0]) + "." + std::to_string(parsed.parts[1]) + "." +
                     std::to_string(parsed.parts[2]);
        id.major_version = std::to_string(parsed.parts[0]);
        id.minor_version = std::to_string(parsed.parts[1]);
        return id;
    }
    // "Rolling" in any case, or no version on a rolling vendor, gives "Rolling Release", with the
    // codename added in parentheses when one exists. Every non-numeric branch leaves minor_version
    // empty and copies the whole text into major_version.
    if (to_lower_ascii(version) == "rolling" || (version.empty() && is_rolling(id.vendor))) {
        id.version = "Rolling Release";
        if (!codename.empty()) id.version += " (" + codename + ")";
    } else if (version.empty()) {
        id.version = "Unknown";
    } else {
        id.version = version;
    }
    id.major_version = id.version;
    return id;
}

}  // namespace quon
