#include "pathwalk/read_below.h"

#include <fcntl.h>

#include <cstring>

#include "pathwalk/extraction_folder.h"
#include "pathwalk/same_mount.h"
#include "pathwalk/unique_fd.h"

namespace quon::pathwalk {

std::string file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO";
        case S_IFDIR:
            return "a folder";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        default:
            return "not a regular file";
    }
}

std::string NotOpened::text() const {
    if (link_on_the_way) return "a symbolic link is on the way to it";
    if (mount_on_the_way) return "it is on another mount than the folder";
    if (climbs_out) return "it is outside the folder";
    if (type != 0) return "it is " + file_kind(type);
    return std::strerror(error);
}

std::string NotOpened::not_read_line(const std::string& path) const {
    if (type != 0) return path + " is " + file_kind(type) + ", not a regular file: not read";
    return "Error reading file " + path + " : " + text();
}

namespace {

int refuse(NotOpened& why, int error, mode_t type = 0) {
    why = {};
    why.error = error;
    why.type = type;
    if (type == 0) {
        why.link_on_the_way = error == ELOOP;
        why.mount_on_the_way = error == EXDEV;
    }
    errno = error != 0 ? error : EINVAL;
    return -1;
}

int climbs_out(NotOpened& why) {
    refuse(why, EXDEV);
    why.mount_on_the_way = false;
    why.climbs_out = true;
    return -1;
}

// Why the entry `name` of `folder` could not be opened as a folder (ENOTDIR):
// a link there is one on the way (ELOOP).
int not_a_folder(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
               ? ELOOP
               : ENOTDIR;
}

// Walks the folders of `path` below `folder` but its last component, which
// is left in `leaf`: the folder that holds it (`folder` itself, not owned,
// when there is none on the way), or -1.
int walk_to_holder(int folder, const std::string& path, UniqueFd& walked, std::string& leaf,
                   NotOpened& why) {
    int at = folder;
    std::size_t from = 0;
    for (std::size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
        const std::string part = path.substr(from, slash - from);
        if (part.empty() || part == ".") continue;
        // Nothing above the folder is the folder's.
        if (part == "..") return climbs_out(why);
        UniqueFd next(open_here(at, part, O_PATH | O_DIRECTORY));
        if (!next.valid()) return refuse(why, errno == ENOTDIR ? not_a_folder(at, part) : errno);
        walked = std::move(next);
        at = walked.get();
    }
    leaf = path.substr(from);
    if (leaf == "..") return climbs_out(why);
    return at;
}

}  // namespace

int open_file_below(int folder, const std::string& name, struct stat& st, NotOpened& why) {
    UniqueFd walked;
    std::string leaf;
    const int at = walk_to_holder(folder, name, walked, leaf, why);
    if (at == -1) return -1;
    if (leaf.empty() || leaf == ".") return refuse(why, 0, S_IFDIR);
    // Looked at first, so that nothing but a regular file is ever opened.
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse(why, errno);
    if (!S_ISREG(st.st_mode)) return refuse(why, 0, st.st_mode & S_IFMT);
    UniqueFd fd(open_here(at, leaf, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    // Replaced meanwhile by a link: said as one.
    if (!fd.valid()) return errno == ELOOP ? refuse(why, 0, S_IFLNK) : refuse(why, errno);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return refuse(why, errno);
    // Replaced meanwhile by a FIFO, a device, a folder or another file:
    // opened, but not read.
    if (!S_ISREG(opened.st_mode)) return refuse(why, 0, opened.st_mode & S_IFMT);
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return refuse(why, ESTALE);
    st = opened;
    return fd.release();
}

int holder_named(const std::string& path, std::string& leaf, UniqueFd& opened, NotOpened& why) {
    std::string relative;
    const int folder = below_extraction_folder(path, relative);
    if (folder != -1) {
        const int at = walk_to_holder(folder, relative, opened, leaf, why);
        if (at == -1) return -1;
        // Not = ".": GCC 12 at -O3 warns of an overlapping copy there (-Wrestrict).
        if (leaf.empty()) leaf.assign(1, '.');
        return at;
    }
    const std::size_t slash = path.rfind('/');
    const std::string holder = slash == 0 ? "/" : path.substr(0, slash);
    opened.reset(::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return refuse(why, errno);
    leaf = path.substr(slash + 1);
    if (leaf.empty()) leaf.assign(1, '.');
    return opened.get();
}

int open_file_named(const std::string& path, struct stat& st, NotOpened& why) {
    UniqueFd opened;
    std::string leaf;
    const int at = holder_named(path, leaf, opened, why);
    return at == -1 ? -1 : open_file_below(at, leaf, st, why);
}

int stat_named(const std::string& path, struct stat& st) {
    UniqueFd opened;
    std::string leaf;
    NotOpened why;
    const int at = holder_named(path, leaf, opened, why);
    if (at == -1) return why.error != 0 ? why.error : ENOENT;
    return ::fstatat(at, leaf.c_str(), &st, 0) == 0 ? 0 : errno;
}

bool exists_named(const std::string& path) {
    struct stat st {};
    return stat_named(path, st) == 0;
}

int read_at_most(int fd, std::uint64_t limit, std::string& out) {
    const bool read = for_each_file_block(fd, limit, [&](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
    });
    return read ? 0 : errno;
}

}  // namespace quon::pathwalk
