// Makes sure the kernel modules behind the IPMI device are loaded, and unloads
// again what it loaded itself.
#pragma once

#include <cstdint>

#include "base/ZRMOperatingSystem.h"

class IZRMIPMIDriverManager {
  public:
    virtual std::uint32_t IsIPMIDriverAvailable() = 0;
    virtual std::uint32_t ReleaseIPMIDriver() = 0;
    virtual ~IZRMIPMIDriverManager() = default;
};

class DriverManager : public IZRMIPMIDriverManager {
  public:
    DriverManager();
    ~DriverManager() override;
    DriverManager(const DriverManager&) = delete;
    DriverManager& operator=(const DriverManager&) = delete;

    // 0 when the modules are (or were made) available or the host is VMware;
    // 1 when none was loaded and none could be loaded.
    std::uint32_t IsIPMIDriverAvailable() override;
    std::uint32_t LoadIPMIDriver();
    // Unloads the modules this object loaded; always 0.
    std::uint32_t ReleaseIPMIDriver() override;

    // The single-module commands; each returns the command's wait status.
    int IsDriverAvailable(const char* name);
    int LoadDriver(const char* name);
    int ReleaseDriver(const char* name);

  private:
    bool m_devintfFound;
    bool m_msghandlerFound;
    bool m_siFound;
    bool m_checkDone;
    bool m_loadAttempted;
    // The modules whose load this object succeeded at: only these are
    // unloaded, never one that failed to load or that another program loaded.
    bool m_msghandlerLoaded;
    bool m_devintfLoaded;
    bool m_siLoaded;
    ZRMOperatingSystem m_os;
};
