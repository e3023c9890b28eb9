// The library side's window onto the host: one process-wide platform object
// behind plain facade functions. Programs are started from argument vectors
// with absolute paths, never through a shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IPlatformImpl {
  public:
    virtual bool IsVenoInstalled() = 0;
    // True only when the install failed.
    virtual bool InstallVeno() = 0;
    // True when the uninstall command failed.
    virtual bool UninstallVeno() = 0;
    virtual void* LoadSharedLibrary(const std::string& name) = 0;
    virtual void FreeSharedLibrary(void* handle) = 0;
    virtual void* GetSymbolAddress(void* handle, const std::string& name) = 0;
    // Runs the program and returns its raw wait status (0 = success); the flag
    // and the pointer are not used on Linux.
    virtual std::uint32_t ExecuteCommand(const std::vector<std::string>& argv, bool flag,
                                         void* context) = 0;
    // Starts the program without waiting: 0 when it started.
    virtual std::uint32_t ExecuteCommandInBackground(const std::vector<std::string>& argv,
                                                     bool flag, void* context) = 0;
    // Returns the seconds left unslept.
    virtual std::uint32_t SleepSeconds(std::uint32_t seconds) = 0;
    // The working directory followed by "/".
    virtual std::string getCurrentDirectory() = 0;
    // The running executable's directory followed by "/".
    virtual std::string getCurrentProcessDirectory() = 0;
    virtual bool ChangeDirectory(const std::string& directory) = 0;
    virtual std::vector<std::string> ListDirectoryPaths(const std::string& directory) = 0;
    virtual std::vector<std::string> ListDirectoryNames(const std::string& directory) = 0;
    // A name relative to the working directory.
    virtual bool IsFileExists(const std::string& name) = 0;
    virtual bool IsFileExistsAbs(const std::string& path) = 0;
    virtual void* LoadVenoLibrary(const std::string& name) = 0;
    virtual bool isUSBblocklisted() = 0;
    virtual void unloadUSB() = 0;
    virtual void* LoadSharedLibraryEx(const std::string& name) = 0;

  protected:
    // The platform object is never deleted through the interface.
    ~IPlatformImpl() = default;
};

class CLinuxImpl : public IPlatformImpl {
  public:
    CLinuxImpl() = default;
    virtual ~CLinuxImpl() = default;

    bool IsVenoInstalled() override;
    bool InstallVeno() override;
    bool UninstallVeno() override;
    void* LoadSharedLibrary(const std::string& name) override;
    void FreeSharedLibrary(void* handle) override;
    void* GetSymbolAddress(void* handle, const std::string& name) override;
    std::uint32_t ExecuteCommand(const std::vector<std::string>& argv, bool flag,
                                 void* context) override;
    std::uint32_t ExecuteCommandInBackground(const std::vector<std::string>& argv, bool flag,
                                             void* context) override;
    std::uint32_t SleepSeconds(std::uint32_t seconds) override;
    std::string getCurrentDirectory() override;
    std::string getCurrentProcessDirectory() override;
    bool ChangeDirectory(const std::string& directory) override;
    std::vector<std::string> ListDirectoryPaths(const std::string& directory) override;
    std::vector<std::string> ListDirectoryNames(const std::string& directory) override;
    bool IsFileExists(const std::string& name) override;
    bool IsFileExistsAbs(const std::string& path) override;
    void* LoadVenoLibrary(const std::string& name) override;
    bool isUSBblocklisted() override;
    void unloadUSB() override;
    void* LoadSharedLibraryEx(const std::string& name) override;
};

// The platform object, created on first use and never freed.
IPlatformImpl* GetPlatformImpl();

bool PlatformIsVenoInstalled();
bool PlatformInstallVeno();
bool PlatformUninstallVeno();
void* PlatformLoadSharedLibrary(const std::string& name);
void* PlatformLoadSharedLibraryEx(const std::string& name);
void PlatformFreeSharedLibrary(void* handle);
void* PlatformGetSymbolAddress(void* handle, const std::string& name);
std::uint32_t PlatformExecuteCommand(const std::vector<std::string>& argv, bool flag,
                                     void* context);
std::uint32_t PlatformExecuteCommandInBackground(const std::vector<std::string>& argv, bool flag,
                                                 void* context);
std::uint32_t PlatformSleepSeconds(std::uint32_t seconds);
std::string PlatformGetCurrentDirectory();
std::string PlatformGetCurrentProcessDirectory();
bool PlatformChangeDirectory(const std::string& directory);
std::vector<std::string> PlatformListDirectoryPaths(const std::string& directory);
std::vector<std::string> PlatformListDirectoryNames(const std::string& directory);
bool PlatformIsFileExists(const std::string& name);
bool PlatformIsFileExistsAbs(const std::string& path);
void* PlatformLoadVenoLibrary(const std::string& name);
bool PlatformIsUSBblocklisted();
void PlatformUnloadUSB();

// Uncalled helper of the module: whether the host is ESXi.
bool IsESXiSystem();
