#include "extractor/dir_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <utility>

#include "core/utility.h"
#include "pathwalk/folder_walk.h"
#include "pathwalk/unique_fd.h"

namespace quon {
namespace {

using quon::pathwalk::UniqueFd;

void print_line(const std::string& text) { std::cout << text << '\n' << std::flush; }

// Joins a listed name to its directory the way the listing reports it.
std::string child_path(const std::string& directory, const char* name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// The path without trailing slashes, so that the last component is the entry
// itself; "/" stays.
std::string without_trailing_slashes(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed;
}

// True when the folder `path` names can be opened by the folder walk, links
// followed only where root alone could have placed them.
bool walks_to_folder(const std::string& path) {
    const UniqueFd folder(pathwalk::open_folder(path));
    return folder.get() >= 0;
}

// The last component is a symbolic link: refused, by what it leads to, unless
// it is a log folder that root alone could have linked elsewhere. The folders
// the program makes for itself elsewhere are never links.
bool linked_leaf_usable(const std::string& path, int parent, const std::string& leaf,
                        DirMode mode) {
    if (mode == DirMode::LogDirectory && walks_to_folder(path)) return true;
    struct stat target {};
    if (::fstatat(parent, leaf.c_str(), &target, 0) == 0) {
        if (S_ISREG(target.st_mode)) {
            print_line("File already exists: " + path);
            errno = EEXIST;
            return false;
        }
        if (S_ISDIR(target.st_mode)) {
            print_line("Security risk; directory is a symbolic link: " + path);
            errno = ELOOP;
            return false;
        }
    }
    // A link that leads nowhere (or to a device) is in the way of the folder.
    errno = EEXIST;
    return false;
}

int list_into(const std::string& directory, std::vector<std::string>& files,
              std::set<std::pair<dev_t, ino_t>>& visited) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return -1;
    int result = 0;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) result = -1;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const std::string path = to_utf8_lossy(child_path(directory, entry->d_name));
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // Links are followed; a link back up the tree is listed once.
            if (visited.insert({st.st_dev, st.st_ino}).second) list_into(path, files, visited);
        } else {
            files.push_back(path);
        }
    }
    ::closedir(dir);
    return result;
}

}  // namespace

mode_t create_dir_mode(std::uint8_t index) {
    switch (index) {
        case 1:
            return 01755;
        case 2:
            return 0755;
        default:
            // The extraction folder holds the package's programs: owner only.
            return 0700;
    }
}

bool create_dir_secure(const std::string& path, std::uint8_t index) {
    constexpr mode_t kParentMode = 0755;
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    const std::string trimmed = without_trailing_slashes(path);
    // Every folder on the way is opened from the one before it, never by
    // name from the root: a symbolic link among them is followed only where
    // root alone could have placed it, and missing ones are made in the
    // folder just opened.
    std::string leaf;
    const UniqueFd parent(pathwalk::make_parent_folders(trimmed, leaf, kParentMode));
    if (parent.get() < 0) {
        // "/", "." or "..": a folder that exists or not, never made here.
        if (leaf.empty() || leaf == "." || leaf == "..") return walks_to_folder(trimmed);
        return false;
    }
    struct stat st {};
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        return ::mkdirat(parent.get(), leaf.c_str(), create_dir_mode(index)) == 0;
    }
    if (S_ISDIR(st.st_mode)) return true;
    if (S_ISREG(st.st_mode)) {
        print_line("File already exists: " + path);
        errno = EEXIST;
        return false;
    }
    if (S_ISLNK(st.st_mode)) return linked_leaf_usable(path, parent.get(), leaf, DirMode{index});
    // A device or a pipe is in the way of the folder.
    errno = EEXIST;
    return false;
}

bool is_dir_empty(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    std::size_t count = 0;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) ++count;  // an unreadable entry counts too
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    }
    ::closedir(dir);
    return count == 0;
}

int list_files_recursive(const std::string& directory, std::vector<std::string>& files) {
    std::set<std::pair<dev_t, ino_t>> visited;
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
    return list_into(directory, files, visited);
}

DirectoryListing read_directory(std::string path) {
    DirectoryListing listing;
    listing.entries =
        std::filesystem::directory_iterator(std::filesystem::path(std::move(path)), listing.error);
    return listing;
}

}  // namespace quon
