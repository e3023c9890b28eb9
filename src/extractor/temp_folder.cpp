#include "extractor/temp_folder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/logger.h"
#include "core/package_file.h"
#include "core/utility.h"
#include "extractor/dir_helpers.h"
#include "extractor/inside_folder.h"
#include "extractor/package_hashes.h"
#include "extractor/zip_reader.h"
#include "pathwalk/extraction_folder.h"

namespace quon {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kSpareMb = 6;

std::vector<std::string> split_whitespace(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// The option list of the last mount-table entry for "/tmp": mounted over
// another, the later entry is the one in effect. None when the table has no
// such entry or cannot be read.
std::optional<std::string> last_tmp_mount_options(const std::string& mounts_file) {
    std::optional<std::string> options;
    std::ifstream in(mounts_file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("/tmp") == std::string::npos) continue;
        auto fields = split_whitespace(line);
        if (fields.size() < 4 || fields[1] != "/tmp") continue;
        options = fields[3];
    }
    return options;
}

bool has_option(const std::string& options, const std::string& wanted) {
    std::istringstream in(options);
    for (std::string option; std::getline(in, option, ',');) {
        if (option == wanted) return true;
    }
    return false;
}

}  // namespace

std::string new_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel's generator is always there on the supported systems.
            std::perror("getrandom");
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

std::optional<bool> statvfs_noexec(const std::string& dir) {
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
    return (vfs.f_flag & ST_NOEXEC) != 0;
}

TemporaryBase choose_temporary_base(bool tmp_executable, std::optional<bool> kernel_noexec,
                                    const std::string& mounts_file) {
    // The kernel's answer for the folder itself holds whatever is stacked on
    // it; the table is read for the log, and decides only without that answer.
    const std::optional<std::string> options = last_tmp_mount_options(mounts_file);
    const bool table_noexec = options && has_option(*options, "noexec");
    TemporaryBase decided;
    if (kernel_noexec.value_or(table_noexec))
        decided.noexec_options = table_noexec ? *options : std::string("noexec");
    decided.base = tmp_executable && !decided.noexec_options ? "/tmp" : "/opt/quon";
    return decided;
}

TemporaryBase find_temporary_base(const std::string& mounts_file, const std::string& tmp_dir) {
    struct stat st {};
    const bool executable = ::stat(tmp_dir.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
    return choose_temporary_base(executable, statvfs_noexec(tmp_dir), mounts_file);
}

const TemporaryBase& extraction_base() {
    static const TemporaryBase decided = find_temporary_base();
    return decided;
}

std::string get_temporary_folder_path() { return get_temporary_folder_path(extraction_base()); }

std::string get_temporary_folder_path(const TemporaryBase& decided) {
    debug("get_temporary_folder_path() - Begin");
    if (decided.noexec_options)
        debug("get_temporary_folder_path() - /tmp folder is a mount point: " +
              *decided.noexec_options);
    debug("get_temporary_folder_path() - Tempory folder for extraction is: " + decided.base);
    debug("get_temporary_folder_path() - End");
    return decided.base;
}

std::string nearest_existing(std::string path) {
    struct stat st {};
    while (path != "/" && ::stat(path.c_str(), &st) != 0) {
        const auto slash = path.find_last_of('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return path;
}

bool create_temporary_folder(const std::string& path, DirFailure* failure, int (*made)[2]) {
    debug("create_temporary_folder() - Begin");
    const bool created = create_dir_secure(path, DirMode::ExtractionFolder, failure, made);
    debug(created ? "create_temporary_folder() - Directory successfully created"
                  : "create_temporary_folder() - Directory creation failed");
    debug("create_temporary_folder() - End");
    return created;
}

std::pair<ResultCode, std::string> create_folder_under(const std::string& base) {
    const std::string path = join_path(base, new_uuid_v4());
    ResultCode code = rc::Success;
    DirFailure failure;
    int made[2] = {-1, -1};
    if (create_temporary_folder(path, &failure, &made)) {
        // Held from here on: no later step reaches it by its path.
        pathwalk::hold_extraction_folder(made[1], path, made[0]);
        QLOG(LogKind::SupportLogMarked,
             " Unique Temporary Folder Path << " + path + " >> is Created");
    } else {
        // Read-only, full or a refused link: the administrator needs the path
        // that failed and why, on the console as well, for nothing else is
        // printed before the run ends.
        QLOG(LogKind::SupportLogMarked,
             "The extraction folder " + path + " could not be created: " + failure.reason);
        const std::string line = "No extraction folder could be made: " + failure.reason;
        QLOG(LogKind::PackageLog, line);
        if (!failure.printed) write_console(escape_outside_text(line) + "\n");
        code = rc::TempDirFailed;
    }
    return {code, path};
}

std::pair<ResultCode, std::string> compuate_space_and_extract() {
    debug("compuate_space_and_extract() - Begin");
    auto result = create_folder_under(get_temporary_folder_path());
    debug("compuate_space_and_extract() - End");
    return result;
}

std::optional<std::uint64_t> get_qaf_size(std::string* cause) {
    debug("get_qaf_size() - Begin");
    std::optional<std::uint64_t> size_mb;
    {
        PackageFileLock package;
        if (package.descriptor() < 0) {
            debug("get_qaf_size() - failed to get the executable name");
            const std::string line = "The package file cannot be opened";
            QLOG(LogKind::PackageAndSupportLogMarked, line);
            if (cause != nullptr) *cause = line;
        } else if (auto archive = zip::Archive::open(package.descriptor()); !archive) {
            debug("get_qaf_size() - failed to create new instance of ZipArhcive");
            // Not a matter of space: the logs say what it is.
            const std::string line = "The package's archive cannot be read: " +
                                     escape_outside_text(archive.error().text());
            QLOG(LogKind::PackageAndSupportLogMarked, line);
            if (cause != nullptr) *cause = line;
        } else {
            std::uint64_t total = 0;
            for (std::size_t i = 0; i < archive->size(); ++i) {
                if (archive->open_member(i)) total += archive->entry(i).uncompressed_size;
            }
            size_mb = total / kMiB;
        }
        debug("get_qaf_size() - QAF size is: " + std::to_string(size_mb.value_or(0)));
        debug("get_qaf_size() - End");
    }
    return size_mb;
}

std::optional<std::uint64_t> get_free_space_mb(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_bsize / kMiB;
}

bool space_check_verdict(std::optional<std::uint64_t> package_mb,
                         std::optional<std::uint64_t> free_mb, bool release_build) {
    if (!release_build) {
        if (free_mb) {
            debug(
                "check_space_compatibility() - In debug mode. Free disk space is calculated "
                "successfully.");
            return true;
        }
        debug("check_space_compatibility() - Failed to get qaf size or free disk space");
        return false;
    }
    if (!package_mb || !free_mb) return false;
    if (*free_mb > *package_mb + kSpareMb) return true;
    debug("check_space_compatibility() - Free space is less than the QAF size");
    return false;
}

bool check_space_compatibility(std::string* cause) {
    return check_space_compatibility_for(extraction_base().base, cause);
}

bool check_space_compatibility_for(const std::string& base, std::string* cause) {
    debug("check_space_compatibility() - Begin");
    const auto package_mb = get_qaf_size(cause);
    // Measured where the package will be unpacked, not on "/".
    const auto free_mb = get_free_space_mb(nearest_existing(base));
    const bool ok = space_check_verdict(package_mb, free_mb, is_release_build());
    QLOG(LogKind::SupportLogMarked,
         "For update need atleast " + std::to_string(package_mb.value_or(0)) + " MB");
    QLOG(LogKind::SupportLogMarked,
         "The present free space on disk is " + std::to_string(free_mb.value_or(0)) + " MB");
    debug("check_space_compatibility() - End");
    return ok;
}

std::string error_kind_name(int err) {
    switch (err) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case ENOTDIR:
            return "NotADirectory";
        case EBUSY:
            return "ResourceBusy";
        case EROFS:
            return "ReadOnlyFilesystem";
        case EINTR:
            return "Interrupted";
        case ENOSPC:
            return "StorageFull";
        default:
            return "Other";
    }
}

void delete_tmp_folder(const std::string& path) {
    debug("delete_tmp_folder() - Begin");
    std::string leaf;
    const std::string folder = without_trailing_slashes(path);
    RemovalLeft left;
    int error = 0;
    if (pathwalk::extraction_folder() >= 0 && pathwalk::extraction_folder_path() == folder) {
        // The folder the run made, through the descriptors it holds: a mount
        // an installer put on it or on /tmp since changes nothing.
        leaf = pathwalk::extraction_folder_name();
        error = remove_held_folder(pathwalk::extraction_folder_parent(), leaf,
                                   pathwalk::extraction_folder(), &left);
        pathwalk::release_extraction_folder();
    } else {
        // By descriptor from the folder that holds it, however deep the
        // package it holds: a path of the entries in it may well be longer
        // than any path the system takes.
        error = remove_path(folder, &left, &leaf);
    }
    // The walk names what it left from the folder's own name on.
    const std::string above = folder.substr(0, folder.size() - leaf.size());
    // A folder that is not there (never made) leaves nothing behind to tell of.
    const bool nothing_there = error == ENOENT && (leaf.empty() || left.not_there);
    if (error != 0) {
        debug("delete_tmp_folder() - Failed to delete temp folder. Error type is: " +
              error_kind_name(error));
    }
    if (error != 0 && !nothing_there) {
        // The package's programs and files may stay behind: the user is
        // told, where the run's other outcomes are said, what is left.
        std::string named;
        for (const auto& entry : left.entries) {
            if (!named.empty()) named += "; ";
            named += escape_outside_text(above + entry);
        }
        if (left.entries.empty()) named = escape_outside_text(folder) + ": " + std::strerror(error);
        if (left.more > 0) named += "; and " + std::to_string(left.more) + " more";
        const std::string line = "The extraction folder " + escape_outside_text(folder) +
                                 " could not be removed whole; left there: " + named;
        QLOG(LogKind::PackageAndDebugLog, line);
        print_line(line);
    } else if (error == 0) {
        debug("delete_tmp_folder() - Deleting the temp path is successful");
    }
    debug("delete_tmp_folder() - End");
}

}  // namespace quon
