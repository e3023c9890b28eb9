/*
 * Checks that the three kernel modules behind the IPMI device are listed by lsmod, loads the
 * missing ones with modprobe, and on release unloads with rmmod only those this object loaded.
 * IsIPMIDriverAvailable fills the found flags, calls LoadIPMIDriver when any module is missing,
 * and on success sets m_checkDone so later calls return 0 at once. LoadIPMIDriver records which
 * loads succeeded. ReleaseIPMIDriver, also run by the destructor, unloads those modules in reverse
 * order and clears every flag, so the next check starts over.
 */
#include "platform/LZRMIPMIDriverManager.h"

#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/ZRMIPMITrace.h"
#include "platform/platform_hooks.h"

namespace {

// The index into this array matches the found and loaded flag arrays built in the methods below;
// ReleaseIPMIDriver walks it backwards, so ipmi_msghandler is unloaded last.
const char* const kModules[] = {"ipmi_msghandler", "ipmi_devintf", "ipmi_si"};

// grep's "no line matched".
constexpr int kNoMatchStatus = 1 << 8;

}  // namespace

DriverManager::DriverManager()
    : m_devintfFound(false),
      m_msghandlerFound(false),
      m_siFound(false),
      m_checkDone(false),
      m_loadAttempted(false),
      m_msghandlerLoaded(false),
      m_devintfLoaded(false),
      m_siLoaded(false) {
    ZRMIPMI_INFO("Entering DriverManager::DriverManager()");
    ZRMIPMI_INFO("Leaving DriverManager::DriverManager()");
}

DriverManager::~DriverManager() {
    ZRMIPMI_INFO("Entering DriverManager::~DriverManager()");
    ReleaseIPMIDriver();
    ZRMIPMI_INFO("Leaving DriverManager::~DriverManager()");
    m_os.Release();
}

// "lsmod | grep name" without a shell: the module list is read from lsmod's
// output here, and a failing lsmod counts as "not listed".
int DriverManager::IsDriverAvailable(const char* name) {
    ZRMIPMI_INFO("Entering DriverManager::IsDriverAvailable() %s", name);
    // The shell form is built only for the trace line; nothing runs it.
    const std::string text = std::string("lsmod ") + " | " + "grep " + name + " > /dev/null 2>&1 ";
    std::string output;
    int status = quon::platform::run_program({quon::platform::system_program("lsmod")}, &output);
    // The name is searched anywhere in lsmod's whole output, as grep did, so a longer module name
    // that contains it also counts as listed.
    if (status == 0)
        status = output.find(name) != std::string::npos ? 0 : kNoMatchStatus;
    else
        status = kNoMatchStatus;
    ZRMIPMI_INFO("Command %s, Exit code : %d", text.c_str(), status);
    return status;
}

int DriverManager::LoadDriver(const char* name) {
    ZRMIPMI_INFO("Entering DriverManager::LoadDriver() %s ", name);
    const std::string text = std::string("modprobe ") + name + " > /dev/null 2>&1 ";
    int status = quon::platform::run_program({quon::platform::system_program("modprobe"), name});
    ZRMIPMI_INFO("Command : %s, exit code : %d", text.c_str(), status);
    return status;
}

int DriverManager::ReleaseDriver(const char* name) {
    ZRMIPMI_INFO("Entering DriverManager::ReleaseDriver() %s ", name);
    // Every unload waits 3 s first, so releasing all three modules takes at least 9 s.
    quon::platform::sleep_ms(3000);
    const std::string text = std::string("rmmod ") + name + " > /dev/null 2>&1 ";
    int status = quon::platform::run_program({quon::platform::system_program("rmmod"), name});
    ZRMIPMI_INFO("Releasing driver, command : %s, Exit code : %d\n", text.c_str(), status);
    ZRMIPMI_INFO("Leaving DriverManager::ReleaseDriver()");
    return status;
}

std::uint32_t DriverManager::IsIPMIDriverAvailable() {
    ZRMIPMI_INFO("Entering DriverManager::IsIPMIDriverAvailable()");
    // After a successful check, calls return 0 without looking again until ReleaseIPMIDriver
    // clears m_checkDone.
    if (m_checkDone) return 0;
    m_os.Initialize();
    const std::int32_t type = m_os.GetOSType();
    // On VMware the result is 0 but m_checkDone stays false, so each call initializes m_os and
    // asks for the OS type again.
    if (type == ZRMOSTypeVMwareESX || type == ZRMOSTypeVMwareESXi) {
        ZRMIPMI_INFO(
            "Detected the system as ESX and hence blacklisting the checks for loading the driver "
            "on "
            "Linux Operating System");
        return 0;
    }
    bool* found[] = {&m_msghandlerFound, &m_devintfFound, &m_siFound};
    for (int i = 0; i < 3; ++i) {
        if (IsDriverAvailable(kModules[i]) == 0) {
            *found[i] = true;
            ZRMIPMI_INFO("Driver %s is loaded", kModules[i]);
        }
    }
    std::uint32_t result = 0;
    if (m_msghandlerFound && m_devintfFound && m_siFound) {
        m_checkDone = true;
    } else {
        // When every missing module fails to load, m_checkDone stays false and the next call
        // checks and tries again.
        result = LoadIPMIDriver();
        if (result == 0) m_checkDone = true;
    }
    ZRMIPMI_INFO("Leaving DriverManager::IsIPMIDriverAvailable()");
    return result;
}

std::uint32_t DriverManager::LoadIPMIDriver() {
    ZRMIPMI_INFO("Entering DriverManager::LoadIPMIDriver()");
    m_loadAttempted = true;
    // A module already found keeps status 0, which counts as a success. For example, with
    // ipmi_msghandler found and both other loads failing, allFailed ends false and the result is
    // 0.
    const bool found[] = {m_msghandlerFound, m_devintfFound, m_siFound};
    bool* loaded[] = {&m_msghandlerLoaded, &m_devintfLoaded, &m_siLoaded};
    bool allFailed = true;
    for (int i = 0; i < 3; ++i) {
        int status = 0;
        if (!found[i]) {
            status = LoadDriver(kModules[i]);
            *loaded[i] = status == 0;
        }
        if (status == 0) allFailed = false;
    }
    ZRMIPMI_INFO("Leaving DriverManager::LoadIPMIDriver()");
    return allFailed ? 1 : 0;
}

std::uint32_t DriverManager::ReleaseIPMIDriver() {
    ZRMIPMI_INFO("DriverManager::ReleaseIPMIDriver() Entering");
    // Without a LoadIPMIDriver call since the last release, this object loaded nothing.
    if (!m_loadAttempted) return 0;
    m_os.Initialize();
    // Only ESXi is skipped here. On ESX, IsIPMIDriverAvailable never reaches LoadIPMIDriver, so
    // m_loadAttempted is already false.
    if (m_os.GetOSType() == ZRMOSTypeVMwareESXi) return 0;
    // A module that was found loaded, or whose load failed, is left alone: a
    // failed load leaves nothing of ours to unload, and the module may have
    // been loaded by another program since.
    const bool loaded[] = {m_msghandlerLoaded, m_devintfLoaded, m_siLoaded};
    for (int i = 2; i >= 0; --i) {
        if (!loaded[i]) continue;
        ReleaseDriver(kModules[i]);
        ZRMIPMI_INFO("Unloaded IPMI driver %s since it is already loaded", kModules[i]);
    }
    // All state is cleared so that a later IsIPMIDriverAvailable looks at the modules afresh.
    m_msghandlerFound = m_devintfFound = m_siFound = false;
    m_msghandlerLoaded = m_devintfLoaded = m_siLoaded = false;
    m_checkDone = false;
    m_loadAttempted = false;
    ZRMIPMI_INFO("DriverManager::ReleaseIPMIDriver() Leaving");
    return 0;
}
