#include "extractor/dir_helpers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <utility>

#include "core/utility.h"

namespace quon {
namespace {

void print_line(const std::string& text) { std::cout << text << '\n' << std::flush; }

// Joins a listed name to its directory the way the listing reports it.
std::string child_path(const std::string& directory, const char* name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

bool make_dirs(const std::string& path, mode_t leaf_mode) {
    constexpr mode_t kParentMode = 0755;
    // Every missing parent, shortest first; the leaf must be created here.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (parent.empty() || parent.back() == '/') continue;
        if (::mkdir(parent.c_str(), kParentMode) != 0 && errno != EEXIST) return false;
    }
    std::string leaf = path;
    while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
    return ::mkdir(leaf.c_str(), leaf_mode) == 0;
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
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            print_line("File already exists: " + path);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            struct stat link {};
            if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
                print_line("Security risk; directory is a symbolic link: " + path);
                return false;
            }
            return true;
        }
    }
    if (path.empty()) return false;
    return make_dirs(path, create_dir_mode(index));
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
