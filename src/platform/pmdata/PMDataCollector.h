// The identity-module data collector: on servers before K17 the host-update
// permissions come from the control file QAFCtrl.xml that the controller puts on
// its secure-update virtual disk. GetIPMIPMDetails (quon/library_side.h) is the
// runner's way in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quon::pmdata {

// The four permission flags, 1 = allowed; they start allowed and keep what the
// last control file said for the rest of the process.
struct PMPermissionFlags {
    std::uint8_t allowUpdates = 1;
    std::uint8_t allowBiosUpdate = 1;
    std::uint8_t allowOlvexUpdate = 1;
    std::uint8_t allowZmUpdate = 1;
};
PMPermissionFlags& PMFlags();
std::uint8_t PMPermissionMask(const PMPermissionFlags& flags);

// The outcome of one collection.
struct PMDataRecord {
    std::int32_t status = 0;     // 0 data read, 1 no identity module, -1 failure
    std::int32_t brandType = 0;  // 0 default ... 4 maker-branded
    std::optional<std::string> brandName;
    std::optional<std::string> defaultBrandName;
    std::optional<std::string> filesDirectory;  // set only when files were copied in this run
    std::optional<std::string> errorText;
    std::uint8_t lockdown = 0;
    std::optional<std::string> manufacturerName;
};

// The subdirectory of the virtual disk that a data mode (1-8) copies; null for
// any other mode.
const char* PMDataSubdirectory(std::int32_t mode);

// One complete collection; `record` is always set. 1 after a failed library
// initialisation, an empty brand name, or a failed status query with an error
// text; else 0.
int CollectPMData(std::int32_t mode, std::unique_ptr<PMDataRecord>& record);

// Applies DIRECTORY/qaf/QAFCtrl.xml to the process's permission flags.
void ReadQAFCtrlFlags(const std::string& directory);
// Applies a control file to the given flags; a file that cannot be opened
// changes nothing.
void ApplyQAFCtrlFile(const std::string& path, PMPermissionFlags& flags);

// Prepares the mode's private target folder, emptied, and copies the mode's
// subdirectory of the disk into it; true when the copy succeeded.
bool PMPrepareTargetDir(std::int32_t mode, std::string& source, std::string& target);
// Mounts the disk, copies the subdirectory into `target`, unmounts; true when a
// copy succeeded.
bool PMCopyFiles(std::int32_t mode, std::string& source, const std::string& target);

std::string PMGetManufacturerName();

}  // namespace quon::pmdata
