// File-system helpers of the runner: creating a directory without following a
// planted symbolic link, testing whether a directory is empty, listing every
// file below a directory and opening a directory for iteration. They print
// their two refusal messages on standard output and log nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quon {

// Indexes of create_dir_secure's mode table.
enum class DirMode : std::uint8_t {
    ExtractionFolder = 0,  // 0700: the temporary extraction folder
    ExtractCommand = 1,    // 01755: the folder of the extract command
    LogDirectory = 2,      // 0755: the runner's log directories
};

// The mode of the directory itself for a table index; missing parents are
// always created with 0755. The process umask applies as usual.
mode_t create_dir_mode(std::uint8_t index);

// Why create_dir_secure returned false, in words for the console and the logs.
struct DirFailure {
    // Which path failed and why: "<path>: <system's reason>", the walk's
    // refusal of a link on the way (pathwalk::describe), or one of the two
    // refusal messages.
    std::string reason;
    bool printed = false;  // the reason is a refusal message already printed
    bool refused = false;  // the walk refused a link on the way
};

// True when the directory exists afterwards and may be used. The folders on
// the way are walked one at a time from the folder opened before them, and
// missing ones are made there. For the program's own folders (the log folders
// and the extraction folder) a symbolic link among them is followed only when
// root alone could have made or replaced it, any other is refused (ELOOP;
// pathwalk/folder_walk.h). The extract command's folder is a path the user
// chose: links on the way to it are followed as mkdir -p follows them. An
// existing regular file prints "File already exists: " + path; an existing
// symbolic link to a directory prints "Security risk; directory is a symbolic
// link: " + path; both return false. A log directory (DirMode::LogDirectory)
// that is a link root alone could have placed is followed instead. After
// false, errno holds the reason (EEXIST for the file or anything else in the
// way, ELOOP for a refused link, else the failed call's), and `failure`, when
// given, says it in words. With `made`, the folder must be made here, and is
// held: `made[0]` is the folder that holds it (O_PATH) and `made[1]` the folder
// itself, opened for reading once it was made, never reopened by its name.
bool create_dir_secure(const std::string& path, std::uint8_t index, DirFailure* failure = nullptr,
                       int (*made)[2] = nullptr);
inline bool create_dir_secure(const std::string& path, DirMode mode, DirFailure* failure = nullptr,
                              int (*made)[2] = nullptr) {
    return create_dir_secure(path, static_cast<std::uint8_t>(mode), failure, made);
}

// What the extract command found at the path it was given.
enum class NamedFolder : std::uint8_t {
    Made,          // nothing: the folder was made
    Existing,      // a folder
    LinkToFolder,  // a symbolic link to a folder: refused, nothing printed
};

// The extract command's folder, looked up once: the way to it walked as the
// user named it, missing folders on the way made as create_dir_secure makes
// them, the folder itself made (mode 01755 before the umask) when missing,
// and opened for reading relative to the folder that holds it, never through
// a symbolic link. Every later step works from the descriptor returned; -1
// when there is none, with the reason in `failure` as create_dir_secure gives
// it ("File already exists: " printed for a file, or a link to one).
int open_extract_folder(const std::string& path, NamedFolder& found, DirFailure* failure = nullptr);

// True when the opened folder has no entries; false when it has some or
// cannot be read.
bool is_dir_empty(int folder);

}  // namespace quon
