// eio-fs: a FUSE file system that passes every operation through to a
// backing folder, but fails each write and sync with EIO while a control file
// exists, as a disk that has gone bad would. End-to-end tests mount it where
// the runner writes (in the sandbox only) and make the control file at the
// moment a step is about to write. With --syncs-only the writes go through
// and only the syncs (fsync, fdatasync) fail: the data never reaches the
// disk, and only a sync can tell.
//
//   eio-fs --fail-when=PATH [--syncs-only | --closes-only | --listings-only |
//          --lookups-only] BACKING MOUNTPOINT [FUSE options]
//
// Without -f it returns once the file system is mounted and serves it in the
// background.
//
// Other modes fail one kind of operation only, while the control file exists:
// --closes-only fails the close of a file written (the flush, as NFS reports a
// write it could not make), --listings-only the listing of a folder, and
// --lookups-only the look at an entry that is not a folder (its type and
// attributes).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_backing = -1;
std::string g_fail_when;
// What fails while the control file exists.
enum class Fails { Writes, Syncs, Closes, Listings, Lookups };
Fails g_fails = Fails::Writes;

// A path of the mount as a path relative to the backing folder.
std::string rel(const char* path) {
    while (*path == '/') ++path;
    return *path == '\0' ? std::string(".") : std::string(path);
}

int result(int rc) { return rc < 0 ? -errno : rc; }

bool failing() {
    struct stat st {};
    return !g_fail_when.empty() && ::stat(g_fail_when.c_str(), &st) == 0;
}

bool failing(Fails what) { return g_fails == what && failing(); }

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
    const int r = result(::fstatat(g_backing, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
    // Folders stay: they are looked at to be opened and listed.
    if (r == 0 && !S_ISDIR(st->st_mode) && failing(Fails::Lookups)) return -EIO;
    return r;
}

int op_readlink(const char* path, char* buffer, std::size_t size) {
    const ssize_t n = ::readlinkat(g_backing, rel(path).c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int op_mknod(const char* path, mode_t mode, dev_t device) {
    return result(::mknodat(g_backing, rel(path).c_str(), mode, device));
}

int op_mkdir(const char* path, mode_t mode) {
    return result(::mkdirat(g_backing, rel(path).c_str(), mode));
}

int op_unlink(const char* path) { return result(::unlinkat(g_backing, rel(path).c_str(), 0)); }

int op_rmdir(const char* path) {
    return result(::unlinkat(g_backing, rel(path).c_str(), AT_REMOVEDIR));
}

int op_symlink(const char* target, const char* path) {
    return result(::symlinkat(target, g_backing, rel(path).c_str()));
}

int op_rename(const char* from, const char* to, unsigned int flags) {
    return result(static_cast<int>(
        ::syscall(SYS_renameat2, g_backing, rel(from).c_str(), g_backing, rel(to).c_str(), flags)));
}

int op_link(const char* from, const char* to) {
    return result(::linkat(g_backing, rel(from).c_str(), g_backing, rel(to).c_str(), 0));
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
    return result(::fchmodat(g_backing, rel(path).c_str(), mode, 0));
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
    return result(::fchownat(g_backing, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
    const int fd = ::openat(g_backing, rel(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int rc = result(::ftruncate(fd, size));
    ::close(fd);
    return rc;
}

int op_open(const char* path, fuse_file_info* fi) {
    const int fd = ::openat(g_backing, rel(path).c_str(), fi->flags | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = ::openat(g_backing, rel(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int op_read(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_write(const char*, const char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
    if (failing(Fails::Writes)) return -EIO;
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* st) { return result(::fstatvfs(g_backing, st)); }

int op_flush(const char*, fuse_file_info*) { return failing(Fails::Closes) ? -EIO : 0; }

int op_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int op_fsync(const char*, int, fuse_file_info* fi) {
    if (failing(Fails::Writes) || failing(Fails::Syncs)) return -EIO;
    return result(::fsync(static_cast<int>(fi->fh)));
}

int op_opendir(const char* path, fuse_file_info* fi) {
    const int fd = ::openat(g_backing, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(dir);
    return 0;
}

int op_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    if (failing(Fails::Listings)) return -EIO;
    DIR* dir = reinterpret_cast<DIR*>(fi->fh);
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    return 0;
}

int op_releasedir(const char*, fuse_file_info* fi) {
    ::closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

int op_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), times));
    return result(::utimensat(g_backing, rel(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int op_access(const char* path, int mask) {
    return result(::faccessat(g_backing, rel(path).c_str(), mask, 0));
}

void* op_init(fuse_conn_info*, fuse_config* config) {
    // Every answer comes from the backing folder as it is now.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string flag = argc > 1 ? argv[1] : "";
    int next = 2;
    const struct {
        const char* option;
        Fails fails;
    } modes[] = {{"--syncs-only", Fails::Syncs},
                 {"--closes-only", Fails::Closes},
                 {"--listings-only", Fails::Listings},
                 {"--lookups-only", Fails::Lookups}};
    for (const auto& mode : modes) {
        if (argc > next && std::string(argv[next]) == mode.option) {
            g_fails = mode.fails;
            ++next;
            break;
        }
    }
    if (argc < next + 2 || flag.rfind("--fail-when=", 0) != 0) {
        std::fprintf(stderr,
                     "usage: eio-fs --fail-when=PATH [--syncs-only | --closes-only | "
                     "--listings-only | --lookups-only] BACKING MOUNTPOINT [FUSE options]\n");
        return 2;
    }
    g_fail_when = flag.substr(12);
    g_backing = ::open(argv[next], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_backing < 0) {
        std::perror(argv[next]);
        return 1;
    }
    // FUSE sees the program name, the mount point and the options.
    std::vector<char*> args = {argv[0]};
    for (int i = next + 1; i < argc; ++i) args.push_back(argv[i]);
    fuse_operations ops{};
    ops.getattr = op_getattr;
    ops.readlink = op_readlink;
    ops.mknod = op_mknod;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.init = op_init;
    ops.access = op_access;
    ops.create = op_create;
    ops.utimens = op_utimens;
    args.push_back(const_cast<char*>("-o"));
    args.push_back(const_cast<char*>("default_permissions,allow_other"));
    args.push_back(nullptr);
    return fuse_main(static_cast<int>(args.size()) - 1, args.data(), &ops, nullptr);
}
