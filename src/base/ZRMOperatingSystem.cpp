/*
 * Tells Linux from VMware ESX and ESXi. ZRMOperatingSystem creates one ZRMLXOperatingSystemVersion
 * on Initialize, runs its Detect, and answers every getter from it, with Linux or zero while it
 * holds none. Detect sets only the type, so the major, minor and build numbers, the four version
 * parts and the suffix keep their constructor values of zero and empty.
 */
#include "base/ZRMOperatingSystem.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "base/system_seams.h"

ZRMOperatingSystemVersion::ZRMOperatingSystemVersion()
    : m_osType(ZRMOSTypeLinux), m_majorVersion(0), m_minorVersion(0), m_buildNumber(0) {}
ZRMOperatingSystemVersion::~ZRMOperatingSystemVersion() = default;

std::int32_t ZRMOperatingSystemVersion::GetOSType() const { return m_osType; }
std::int32_t ZRMOperatingSystemVersion::GetMajorVersion() const { return m_majorVersion; }
std::int32_t ZRMOperatingSystemVersion::GetMinorVersion() const { return m_minorVersion; }
std::int32_t ZRMOperatingSystemVersion::GetBuildNumber() const { return m_buildNumber; }

ZRMLXOperatingSystemVersion::ZRMLXOperatingSystemVersion() : m_versionParts{0, 0, 0, 0} {}
ZRMLXOperatingSystemVersion::~ZRMLXOperatingSystemVersion() = default;

ZRMString ZRMLXOperatingSystemVersion::GetVersionString() const {
    ZRMString text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += ".";
        text.Append(m_versionParts[i]);
    }
    text += "-";
    text.append(m_versionSuffix);
    return text;
}

bool ZRMLXOperatingSystemVersion::Detect() {
    const std::string releasePath = quon::base::vmware_release_path();
    struct stat st {};
    // stat first, so a missing release file skips the open and leaves the type at Linux.
    if (stat(releasePath.c_str(), &st) == 0) {
        std::ifstream release(releasePath);
        std::string firstLine;
        if (release.is_open() && std::getline(release, firstLine) &&
            firstLine.find("VMware ESX") != std::string::npos) {
            m_osType = ZRMOSTypeVMwareESX;
        }
    }
    // The uname test runs after the file test, so a system matching both ends as ESXi (19).
    struct utsname name {};
    if (quon::base::system_uname(name) == 0 && strcasecmp(name.sysname, "VMkernel") == 0) {
        m_osType = ZRMOSTypeVMwareESXi;
    }
    return true;
}

ZRMString ZRMLXOperatingSystemVersion::GetReleaseText() {
    m_releaseText = ZRMString("6.5", ZRMStringEncoding::UTF8);
    return m_releaseText;
}

ZRMOperatingSystem::ZRMOperatingSystem() : m_version(nullptr) {}

// The owner normally releases the detector itself; this keeps it from leaking
// when it does not.
ZRMOperatingSystem::~ZRMOperatingSystem() { Release(); }

bool ZRMOperatingSystem::Initialize() {
    // A second call keeps the existing detector and does not run Detect again.
    if (m_version == nullptr) {
        m_version = new ZRMLXOperatingSystemVersion();
        m_version->Detect();
    }
    return true;
}

// An empty holder answers Linux rather than crashing.
std::int32_t ZRMOperatingSystem::GetOSType() const {
    return m_version != nullptr ? m_version->GetOSType() : ZRMOSTypeLinux;
}

void ZRMOperatingSystem::Release() {
    // The pointer is cleared after the delete so the destructor's own Release and a later
    // Initialize see an empty holder.
    delete m_version;
    m_version = nullptr;
}

ZRMOperatingSystemVersion* ZRMOperatingSystem::GetVersion() const { return m_version; }
std::int32_t ZRMOperatingSystem::GetMajorVersion() const {
    return m_version != nullptr ? m_version->GetMajorVersion() : 0;
}
std::int32_t ZRMOperatingSystem::GetMinorVersion() const {
    return m_version != nullptr ? m_version->GetMinorVersion() : 0;
}
std::int32_t ZRMOperatingSystem::GetBuildNumber() const {
    return m_version != nullptr ? m_version->GetBuildNumber() : 0;
}
