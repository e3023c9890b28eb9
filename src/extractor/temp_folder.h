// The temporary extraction folder: the base that allows running programs, the
// folder named by a random version-4 UUID, the free-space check made before
// anything else, and the removal at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/result_codes.h"
#include "extractor/dir_helpers.h"

namespace quon {

// A random version-4 UUID in lower-case hexadecimal with hyphens (36 characters).
std::string new_uuid_v4();

// The base of the extraction folder as it was decided: "/opt/quon" when
// "/tmp" is missing, has no execute bit or is mounted noexec, else "/tmp".
struct TemporaryBase {
    std::string base;
    // The mount options that made "/tmp" noexec, for the log; none when it is not.
    std::optional<std::string> noexec_options;
};

// The decision from what was found, without a log line: "/tmp" exists with an
// execute bit, the kernel's noexec answer for the folder (none: the last entry
// for "/tmp" in the mount table, the one mounted over any earlier one).
TemporaryBase choose_temporary_base(bool tmp_executable, std::optional<bool> kernel_noexec,
                                    const std::string& mounts_file);

// Looks at the folder (statvfs for the kernel's noexec answer) and decides.
// Tests read another mount table and probe another folder in place of "/tmp".
TemporaryBase find_temporary_base(const std::string& mounts_file = "/proc/mounts",
                                  const std::string& tmp_dir = "/tmp");

// Whether the file system holding `dir` is mounted noexec; none when statvfs fails.
std::optional<bool> statvfs_noexec(const std::string& dir);

// The run's base, decided once and silently: the space check measures the file
// system that the extraction folder is then made on.
const TemporaryBase& extraction_base();

// Logs the decision's lines ("get_temporary_folder_path() - Begin", the
// noexec mount, the base, "- End") and returns the base: the run's own base
// (extraction_base), or the one given. Only a run that makes an extraction
// folder writes them, where the folder is made.
std::string get_temporary_folder_path();
std::string get_temporary_folder_path(const TemporaryBase& decided);

// The nearest folder at or above `path` that exists: a base not made yet is
// measured on the file system of its first existing parent.
std::string nearest_existing(std::string path);

// Creates the folder (0700, parents 0755): one only root may enter, for the
// whole run. False when it could not be created, with the path that failed
// and why in `failure` when given. With `made`, the folder must be a new one,
// and it and the folder holding it are left open there (create_dir_secure).
bool create_temporary_folder(const std::string& path, DirFailure* failure = nullptr,
                             int (*made)[2] = nullptr);

// Chooses the base, creates base/<uuid>; (0 or 114 TempDirFailed, path). A
// folder that cannot be made is logged, and told on the console, with the
// path that failed and why: the system's reason or the refused link.
std::pair<ResultCode, std::string> compuate_space_and_extract();
// The same under a given base (tests).
std::pair<ResultCode, std::string> create_folder_under(const std::string& base);

// Sum of the package's uncompressed member sizes in MB, through PACKAGE_FILE.
// Nothing when the package file or its archive cannot be read; `cause`, when
// given, then holds the line the package log got.
std::optional<std::uint64_t> get_qaf_size(std::string* cause = nullptr);
// Free space of the file system holding `path`, in MB (f_bfree × f_bsize).
std::optional<std::uint64_t> get_free_space_mb(const std::string& path = "/");

// The verdict of the space check: a release build needs more than package + 6
// MB free; other builds only need the free space to be readable.
bool space_check_verdict(std::optional<std::uint64_t> package_mb,
                         std::optional<std::uint64_t> free_mb, bool release_build);

// True when the run may go on (see space_check_verdict); logs both figures.
// The free space is that of the file system the extraction folder will be
// made on (extraction_base, or its nearest existing parent).
// When the package itself cannot be read, `cause`, when given, says so (the
// line the package log got): a damaged package is not a full disk.
bool check_space_compatibility(std::string* cause = nullptr);
// The same for a given base (tests).
bool check_space_compatibility_for(const std::string& base, std::string* cause = nullptr);

// Removes the folder and everything in it, going on past what it cannot
// remove (inside_folder.h). What is left is said on the console and in the
// package log as well as the debug log, each time: the package's programs
// may stay. A run removes its folder once. A folder that is not there is
// only logged.
void delete_tmp_folder(const std::string& path);

// The short name of an error's category ("NotFound", "PermissionDenied", ...).
std::string error_kind_name(int err);

}  // namespace quon
