#include "platform/pmdata/private_area.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/pmdata/secure_disk_seams.h"

namespace quon::pmdata {
namespace {

std::string g_area;  // the run's folder once created

}  // namespace

bool EnsurePrivateDir(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask may have taken bits away, never added any; set it exactly.
        return ::chmod(path.c_str(), 0700) == 0;
    }
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

std::string PrivateAreaPath() {
    if (!g_area.empty()) {
        // Still ours? Otherwise a fresh one is made below.
        struct stat st {};
        if (::lstat(g_area.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            return g_area;
        g_area.clear();
    }
    std::string pattern = secure_disk_paths().workBase;
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += "quon-secupd.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return {};
    g_area = name.data();
    return g_area;
}

std::string PrivateMountPoint() {
    std::string area = PrivateAreaPath();
    return area.empty() ? std::string() : area + "/SECUPD";
}

std::string PrivateTargetDir(std::int32_t mode) {
    std::string area = PrivateAreaPath();
    if (area.empty()) return {};
    return area + (mode == 6 ? "/quon/varn/customization" : "/quon/qaf");
}

void RemovePrivateArea() {
    if (g_area.empty()) return;
    std::error_code ec;
    // The copies hold no links to follow; remove_all does not follow them anyway.
    std::filesystem::remove_all(g_area + "/quon", ec);
    // rmdir, not a recursive removal: a disk still mounted there stays untouched.
    if (::rmdir((g_area + "/SECUPD").c_str()) != 0 && errno != ENOENT) return;
    if (::rmdir(g_area.c_str()) == 0) g_area.clear();
}

}  // namespace quon::pmdata
