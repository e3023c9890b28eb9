// The run's own folders for the secure-update disk: its mount point and the
// folders that receive the identity-module files. They live in one folder that
// the run creates with a random name and mode 0700, so no other user can
// prepare, replace or read them.
#pragma once

#include <cstdint>
#include <string>

namespace quon::pmdata {

// Creates `path` with mode 0700, or accepts it when it is already a directory
// (not a link) owned by the running user (root); false otherwise.
bool EnsurePrivateDir(const std::string& path);

// The run's folder, created on first use under the work base; empty when it
// cannot be created.
std::string PrivateAreaPath();
// The Linux mount point of the disk inside the run's folder (not created here).
std::string PrivateMountPoint();
// The local target folder of a data mode (not created here): "quon/varn/customization"
// for mode 6, else "quon/qaf", inside the run's folder; empty without a folder.
std::string PrivateTargetDir(std::int32_t mode);
// Removes the copied files and the folders, unless the mount point is still in
// use; the next use creates a fresh folder.
void RemovePrivateArea();

}  // namespace quon::pmdata
