// Operating-system detection: Linux, VMware ESX or VMware ESXi.
#pragma once

#include <cstdint>

#include "base/ZRMString.h"

enum ZRMOSType : std::int32_t {
    ZRMOSTypeLinux = 0,
    ZRMOSTypeVMwareESX = 18,
    ZRMOSTypeVMwareESXi = 19,
};

class ZRMOperatingSystemVersion {
  public:
    ZRMOperatingSystemVersion();
    virtual ~ZRMOperatingSystemVersion();
    virtual ZRMString GetVersionString() const = 0;
    virtual bool Detect() = 0;

    std::int32_t GetOSType() const;
    std::int32_t GetMajorVersion() const;
    std::int32_t GetMinorVersion() const;
    std::int32_t GetBuildNumber() const;

  protected:
    std::int32_t m_osType;
    std::int32_t m_majorVersion;
    std::int32_t m_minorVersion;
    std::int32_t m_buildNumber;
    ZRMString m_name;
};

class ZRMLXOperatingSystemVersion : public ZRMOperatingSystemVersion {
  public:
    ZRMLXOperatingSystemVersion();
    ~ZRMLXOperatingSystemVersion() override;
    // "a.b.c.d-suffix"
    ZRMString GetVersionString() const override;
    // 18 when the first line of "/etc/vmware-release" holds "VMware ESX"; 19 when
    // uname's system name is "VMkernel" (case ignored). Always true.
    bool Detect() override;
    // Stores "6.5" as the release text and returns it.
    ZRMString GetReleaseText();

  private:
    std::int32_t m_versionParts[4];
    ZRMString m_versionSuffix;
    ZRMString m_releaseText;
};

// Owns at most one detector; empty until Initialize.
class ZRMOperatingSystem {
  public:
    ZRMOperatingSystem();
    ~ZRMOperatingSystem();
    ZRMOperatingSystem(const ZRMOperatingSystem&) = delete;
    ZRMOperatingSystem& operator=(const ZRMOperatingSystem&) = delete;

    // Creates and runs the detector once; always true.
    bool Initialize();
    // The holder must hold a detector.
    std::int32_t GetOSType() const;
    void Release();

    ZRMOperatingSystemVersion* GetVersion() const;
    std::int32_t GetMajorVersion() const;
    std::int32_t GetMinorVersion() const;
    std::int32_t GetBuildNumber() const;

  private:
    ZRMOperatingSystemVersion* m_version;
};
