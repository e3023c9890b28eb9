/*
 * Wraps one stored path and reaches the file system only through POSIX calls on that path's UTF-8
 * form; the path is held as UTF-16 units and changed by the name-editing methods without touching
 * disk. The anonymous-namespace helpers split paths, list directories, copy trees and spawn
 * programs, and both ZRMFile methods and the zrm free functions build on them. Directory copies go
 * through CopyTree or CopyDirectory, which hand each regular file to ZRMFile::CopyTo. Downloads go
 * through RunProgram, which spawns wget with output discarded. No state is shared beyond the
 * process environment and current directory, which relative paths resolve against.
 */
#include "base/ZRMFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pathwalk/child_signals.h"

// Passed to posix_spawn so the spawned program inherits this process's environment.
extern char** environ;

namespace {

constexpr char16_t kSeparator = u'/';
// Backslash, "/", "?", "*", "<", double quote, ">", "|".
constexpr char16_t kInvalidNameCharacters[] = u"\\/?*<\">|";

// Every system call receives the UTF-8 form of the path, and every name read back from the system
// is converted from UTF-8.
std::string Utf8(const ZRMString& text) { return text.ToUTF8(); }
ZRMString FromUtf8(const std::string& text) {
    return ZRMString(text.c_str(), ZRMStringEncoding::UTF8);
}

// An empty path fails here without a system call, so every method built on StatPath treats an
// empty path as missing.
bool StatPath(const ZRMString& path, struct stat& st) {
    if (path.empty()) return false;
    return stat(Utf8(path).c_str(), &st) == 0;
}

// The path without trailing separators (a lone "/" stays).
ZRMString WithoutTrailingSeparators(const ZRMString& path) {
    ZRMString trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == kSeparator) trimmed.pop_back();
    return trimmed;
}

// Splits a path into the part before its last component (with the separator)
// and the last component, ignoring trailing separators.
void SplitLast(const ZRMString& path, ZRMString& head, ZRMString& last) {
    // Example: "a/b/" trims to "a/b", so head is "a/" and last is "b"; "name" gives an empty head;
    // "/" stays "/", giving head "/" and an empty last.
    const ZRMString trimmed = WithoutTrailingSeparators(path);
    const auto pos = trimmed.rfind(kSeparator);
    if (pos == ZRMString::npos) {
        head.clear();
        last = trimmed;
    } else {
        head = ZRMString(std::u16string(trimmed.substr(0, pos + 1)));
        last = ZRMString(std::u16string(trimmed.substr(pos + 1)));
    }
}

bool HasInvalidNameCharacter(const std::u16string& name) {
    return name.find_first_of(kInvalidNameCharacters) != std::u16string::npos;
}

// Names of a directory's entries other than "." and ".."; false when it cannot
// be listed.
bool ListDirectory(const std::string& directory, std::vector<std::string>& names) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return false;
    // readdir order is not sorted, so callers get entries in whatever order the file system
    // returns them.
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    closedir(dir);
    return true;
}

bool IsDirectoryPath(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs `program` (an absolute path) with `args`, output discarded; its exit
// status, or -1 when it could not be started or did not exit normally.
int RunProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers stay valid because `args` outlives the spawn call; the trailing null ends argv
    // as posix_spawn requires.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    quon::pathwalk::default_in_spawned_child(attributes);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so `program` must be an absolute path.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // Retries while waitpid is interrupted by a signal, so an interrupted wait is not reported as
    // a failure.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Copies a tree entry by entry; symbolic links are recreated, not followed.
bool CopyTree(const std::string& source, const std::string& target) {
    std::vector<std::string> names;
    if (!ListDirectory(source, names)) return false;
    // A failure on one entry does not stop the loop; the remaining entries are still copied and
    // the result is false.
    bool ok = true;
    for (const std::string& name : names) {
        const std::string from = source + "/" + name;
        const std::string to = target + "/" + name;
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) {
            ok = false;
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> link(PATH_MAX + 1);
            // readlink does not add a terminating NUL, so the target text is built from the
            // returned length.
            const ssize_t length = readlink(from.c_str(), link.data(), PATH_MAX);
            ok = length >= 0 &&
                 symlink(std::string(link.data(), length).c_str(), to.c_str()) == 0 && ok;
        } else if (S_ISDIR(st.st_mode)) {
            // An existing target directory is reused and merged into rather than treated as an
            // error.
            if (!IsDirectoryPath(to) && mkdir(to.c_str(), 0775) != 0) {
                ok = false;
            } else {
                ok = CopyTree(from, to) && ok;
            }
        } else {
            // Any other entry that is not a link or directory is copied through CopyTo, which
            // overwrites an existing target file.
            ok = ZRMFile(FromUtf8(from)).CopyTo(ZRMFile(FromUtf8(to)), false) && ok;
        }
    }
    return ok;
}

}  // namespace

ZRMFile::ZRMFile() = default;
ZRMFile::ZRMFile(const ZRMString& path) : m_path(path) {}
ZRMFile::ZRMFile(const ZRMFile& other) = default;
ZRMFile& ZRMFile::operator=(const ZRMFile& other) {
    m_path = other.m_path;  // the assignment keeps every unit
    return *this;
}
ZRMFile::~ZRMFile() = default;

ZRMString ZRMFile::GetPath() const { return m_path; }

int ZRMFile::SetPath(const ZRMString& path) {
    m_path = path;
    return 0;
}

bool ZRMFile::Exists() const {
    struct stat st {};
    return StatPath(m_path, st);
}

// Compares the raw UTF-16 units, so "a/b" and "a/b/" are unequal and case matters.
bool ZRMFile::operator==(const ZRMFile& other) const {
    const std::u16string& left = m_path;
    const std::u16string& right = other.m_path;
    return left == right;
}
bool ZRMFile::operator!=(const ZRMFile& other) const { return !(*this == other); }

bool ZRMFile::HasPath() const { return !m_path.empty(); }

bool ZRMFile::Touch() const {
    struct stat st {};
    // A missing path or a directory returns false before utimensat runs.
    if (!StatPath(m_path, st) || S_ISDIR(st.st_mode)) return false;
    // In place of "touch -c": set both times to now, never create the file.
    return utimensat(AT_FDCWD, Utf8(m_path).c_str(), nullptr, 0) == 0;
}

std::uint64_t ZRMFile::GetSize() const {
    struct stat st {};
    // A path that cannot be read reports size 0, the same as an empty file or an empty directory.
    if (!StatPath(m_path, st)) return 0;
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        // If listing fails, the list stays empty and the directory reports 0 entries.
        ListDirectory(Utf8(m_path), names);
        return names.size();
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool ZRMFile::IsEmpty() const { return GetSize() == 0; }

bool ZRMFile::Delete() const {
    if (m_path.empty()) return false;
    // A directory never reaches unlink; only its direct entries are removed, and the result is
    // always false.
    if (zrm::IsDirectory(m_path)) {
        zrm::RemoveDirectory(*this, false);
        return false;
    }
    return unlink(Utf8(m_path).c_str()) == 0;
}

bool ZRMFile::IsValidPath() const {
    if (m_path.empty()) return false;
    std::vector<ZRMString> components;
    // The separators are consumed by the split, so only the characters inside each component are
    // checked against the invalid list.
    m_path.Split(zrm::GetPathSeparator(), components);
    for (const ZRMString& component : components) {
        if (HasInvalidNameCharacter(component)) return false;
    }
    // The list of reserved names is empty on this system.
    return true;
}

ZRMString ZRMFile::GetDirectory(bool withSeparator) const {
    // Unlike GetFileName, trailing separators are not trimmed: "a/b/" gives "a/b", or "a/b/" with
    // the separator. A path with no separator gives an empty string.
    const auto pos = m_path.rfind(kSeparator);
    if (pos == ZRMString::npos) return ZRMString();
    return ZRMString(std::u16string(m_path.substr(0, withSeparator ? pos + 1 : pos)));
}

ZRMString ZRMFile::GetFileName() const {
    ZRMString head, last;
    SplitLast(m_path, head, last);
    return last;
}

ZRMString ZRMFile::GetBaseName() const {
    const ZRMString name = GetFileName();
    // The last dot decides: "archive.tar.gz" gives "archive.tar", and ".bashrc" gives an empty
    // base name.
    const auto dot = name.rfind(u'.');
    if (dot == ZRMString::npos) return name;
    return ZRMString(std::u16string(name.substr(0, dot)));
}

ZRMString ZRMFile::GetExtension() const {
    const ZRMString name = GetFileName();
    const auto dot = name.rfind(u'.');
    if (dot == ZRMString::npos) return ZRMString();
    return ZRMString(std::u16string(name.substr(dot + 1)));
}

bool ZRMFile::SetFileName(const ZRMString& name) {
    ZRMString head, last;
    SplitLast(m_path, head, last);
    // For "/" the last component is empty, so nothing is replaced and false is returned.
    if (name.empty() || last.empty()) return false;
    m_path = head;
    m_path.append(name);
    return true;
}

bool ZRMFile::Append(const ZRMString& name) {
    if (name.empty() || m_path.empty() || !name.IsValidFileName()) return false;
    // The separator is added only when the path does not already end with one: "a" plus "b" gives
    // "a/b", and "a/" plus "b" gives "a/b".
    if (m_path.back() != kSeparator) m_path.push_back(kSeparator);
    m_path.append(name);
    return true;
}

bool ZRMFile::RemoveFileName() {
    if (m_path.empty()) return false;
    // Example: "a/b/" trims to "a/b" and becomes "a"; a path with no separator, such as "name",
    // becomes empty.
    const ZRMString trimmed = WithoutTrailingSeparators(m_path);
    const auto pos = trimmed.rfind(kSeparator);
    if (pos == ZRMString::npos) {
        m_path.clear();
    } else {
        m_path = ZRMString(std::u16string(trimmed.substr(0, pos)));
    }
    return true;
}

bool ZRMFile::SetExtension(const ZRMString& extension) {
    if (extension.empty() || m_path.empty()) return false;
    ZRMString head, last;
    SplitLast(m_path, head, last);
    // Example: last "file.txt" with extension "log" is cut to "file." and becomes "file.log"; last
    // "file" gains ".log".
    const auto dot = last.rfind(u'.');
    if (dot == ZRMString::npos) {
        last.push_back(u'.');
    } else {
        last.erase(dot + 1);
    }
    last.append(extension);
    m_path = head;
    m_path.append(last);
    return true;
}

bool ZRMFile::HasValidFileName() const {
    const ZRMString name = GetFileName();
    return !name.empty() && !HasInvalidNameCharacter(name);
}

bool ZRMFile::ParentExists() const {
    if (m_path.empty()) return false;
    ZRMString head, last;
    SplitLast(m_path, head, last);
    ZRMString parent = WithoutTrailingSeparators(head);
    // A bare name has an empty head, so the current directory is checked; "/x" keeps "/" as its
    // parent.
    if (parent.empty()) parent = ZRMString(".", ZRMStringEncoding::UTF8);
    struct stat st {};
    return StatPath(parent, st);
}

bool ZRMFile::CreateDirectory(bool recursive) const {
    if (m_path.empty()) return false;
    const std::string path = Utf8(m_path);
    // An existing directory counts as success in both modes.
    if (IsDirectoryPath(path)) return true;
    if (!recursive) {
        if (!ParentExists()) return false;
        return mkdir(path.c_str(), 0775) == 0;
    }
    std::string prefix = path.front() == '/' ? "/" : "";
    std::vector<ZRMString> components;
    m_path.Split(zrm::GetPathSeparator(), components);
    // Each component is appended to the prefix in turn and created if missing; mkdir failures are
    // ignored here because the final check decides the result.
    for (const ZRMString& component : components) {
        prefix += Utf8(component);
        // A drive-like component ("c:") is not a directory to create.
        if (prefix.back() != ':' && !IsDirectoryPath(prefix)) mkdir(prefix.c_str(), 0775);
        prefix += "/";
    }
    return IsDirectoryPath(path);
}

bool ZRMFile::Create(bool createParents) const {
    if (m_path.empty()) return false;
    const std::string path = Utf8(m_path);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // With parents the file is created or emptied through O_TRUNC; without them it must not exist
    // yet, and O_EXCL also makes creation fail if the file appears between the check and the open.
    if (createParents) {
        const ZRMString directory = GetDirectory(false);
        if (!directory.empty()) ZRMFile(directory).CreateDirectory(true);
        flags |= O_TRUNC;
    } else {
        if (!ParentExists() || Exists()) return false;
        flags |= O_EXCL;
    }
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool ZRMFile::Rename(const ZRMString& name) const {
    struct stat st {};
    // Only an existing non-directory can be renamed, and the new name may not contain a separator
    // or any other invalid character.
    if (!StatPath(m_path, st) || S_ISDIR(st.st_mode)) return false;
    if (!ZRMFile(name).HasValidFileName()) return false;
    // For a path with no separator, the directory part is empty and the target is `name`, relative
    // to the current directory.
    ZRMString target = GetDirectory(true);
    target.append(name);
    return rename(Utf8(m_path).c_str(), Utf8(target).c_str()) == 0;
}

bool ZRMFile::CopyTo(const ZRMFile& target, bool failIfExists) const {
    if (m_path.empty() || target.m_path.empty()) return false;
    struct stat source {};
    if (!StatPath(m_path, source) || S_ISDIR(source.st_mode)) return false;
    struct stat existing {};
    const bool targetExists = StatPath(target.m_path, existing);
    if (targetExists) {
        if (S_ISDIR(existing.st_mode) || failIfExists) return false;
        // Truncating the target would destroy the source itself.
        if (existing.st_dev == source.st_dev && existing.st_ino == source.st_ino) return false;
    }
    const int in = open(Utf8(m_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out =
        open(Utf8(target.m_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    struct stat opened {};
    bool ok = fstat(in, &opened) == 0;
    // The byte count comes from the opened descriptor, so it is the size at open time; a 10-byte
    // file normally needs one sendfile call that returns 10 and leaves remaining at 0.
    off_t remaining = ok ? opened.st_size : 0;
    while (ok && remaining > 0) {
        // With a null offset, sendfile reads from and advances the input descriptor's own file
        // position, so each call continues where the last one stopped.
        const ssize_t sent = sendfile(out, in, nullptr, static_cast<std::size_t>(remaining));
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            ok = false;  // an error, or the source shrank under us
        } else {
            remaining -= sent;
        }
    }
    close(in);
    // A failure when closing the target counts as a failed copy.
    if (close(out) != 0) ok = false;
    return ok;
}

bool ZRMFile::MoveTo(const ZRMFile& target, bool failIfExists) const {
    // The source is deleted only after CopyTo succeeds; CopyTo rejects directories, so Delete
    // always removes a file here.
    if (!CopyTo(target, failIfExists)) return false;
    return Delete();
}

ZRMTime ZRMFile::GetTime() const { return ZRMTime(); }

bool ZRMFile::HasAttribute(int attribute) const { return Exists() && attribute == 8; }

namespace zrm {

ZRMString GetPathSeparator() { return ZRMString(std::u16string(1, kSeparator)); }

std::vector<ZRMString> GetInvalidNameCharacters() {
    std::vector<ZRMString> list;
    for (const char16_t* c = kInvalidNameCharacters; *c != u'\0'; ++c) {
        list.push_back(ZRMString(std::u16string(1, *c)));
    }
    return list;
}

ZRMString GetExecutablePath(bool withFileName) {
    std::vector<char> buffer(PATH_MAX);
    // readlink does not add a NUL, so the returned length bounds the text, and a result of zero or
    // less gives an empty path.
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0) return ZRMString();
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    if (!withFileName) {
        const auto pos = path.rfind('/');
        if (pos != std::string::npos) path.erase(pos);
    }
    return FromUtf8(path);
}

bool IsDirectory(const ZRMString& path) {
    ZRMString trimmed(path);
    // Exactly one trailing backslash is dropped before the test; forward slashes are left for
    // stat, which follows symbolic links.
    if (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
    if (trimmed.empty()) return false;
    return IsDirectoryPath(Utf8(trimmed));
}

bool RemoveDirectory(const ZRMFile& directory, bool removeItself) {
    const std::string path = Utf8(directory.GetPath());
    if (path.empty()) return false;
    // rmdir succeeds only on an empty directory.
    if (removeItself) return rmdir(path.c_str()) == 0;
    std::vector<std::string> names;
    if (!ListDirectory(path, names)) return false;
    bool ok = true;
    for (const std::string& name : names) {
        // Subdirectories with content stay.
        if (remove((path + "/" + name).c_str()) != 0) ok = false;
    }
    return ok;
}

ZRMFile CreateUniqueDirectory(const ZRMString& base, const ZRMString& prefix) {
    if (!IsDirectory(base)) return ZRMFile();
    std::string pattern = Utf8(base) + "/" + Utf8(prefix) + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so `pattern` holds the created directory's
    // path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) return ZRMFile();
    return ZRMFile(FromUtf8(pattern));
}

ZRMFile GetTempDirectory() { return ZRMFile(ZRMString("/tmp", ZRMStringEncoding::UTF8)); }

ZRMFile CreateTempDirectory() {
    return CreateUniqueDirectory(ZRMString("/tmp", ZRMStringEncoding::UTF8), ZRMString());
}

ZRMFile CreateTempFile(const ZRMString& directory, const ZRMString& prefix,
                       const ZRMString& extension) {
    if (!IsDirectory(directory)) return ZRMFile();
    // Created under its final name in the target directory, so no other file
    // can be put in its place between creation and use.
    // Appended rather than built with operator+ on a literal, on which GCC 12
    // warns falsely (-Wrestrict) when optimising.
    std::string suffix(1, '.');
    suffix += Utf8(extension);
    // Example: prefix "log" and extension "txt" give "/tmp/logXXXXXX.txt" with a suffix length of
    // 4, so mkstemps replaces only the X characters. An empty extension still leaves a trailing
    // ".".
    std::string pattern = Utf8(directory) + "/" + Utf8(prefix) + "XXXXXX" + suffix;
    // mkstemps creates and opens the file exclusively; the descriptor is closed at once and only
    // the path is returned.
    const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return ZRMFile();
    close(fd);
    return ZRMFile(FromUtf8(pattern));
}

ZRMFile CreateTempFile(const ZRMString& prefix, const ZRMString& extension) {
    return CreateTempFile(ZRMString("/tmp", ZRMStringEncoding::UTF8), prefix, extension);
}

void FindFiles(const ZRMString& directory, const ZRMString& prefix, const ZRMString& suffix,
               const ZRMString& exactName, std::vector<ZRMString>& list, bool fullPaths) {
    const std::string dir = Utf8(directory);
    std::vector<std::string> names;
    if (dir.empty() || !ListDirectory(dir, names)) return;
    // Example: prefix "log" and suffix ".txt" give "log*.txt", which matches "LOG_1.TXT". Glob
    // characters inside prefix or suffix also act as patterns.
    const std::string pattern = Utf8(prefix) + "*" + Utf8(suffix);
    const std::string exact = Utf8(exactName);
    for (const std::string& name : names) {
        const std::string full = dir + "/" + name;
        // stat follows links, so a symbolic link to a directory is skipped too.
        if (IsDirectoryPath(full)) continue;
        const bool match = exact.empty() ? fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0
                                         : strcasecmp(exact.c_str(), name.c_str()) == 0;
        if (match) list.push_back(FromUtf8(fullPaths ? full : name));
    }
}

bool DownloadFile(const ZRMString& url, const ZRMFile& target) {
    const std::string address = Utf8(url);
    if (address.empty() || !target.HasPath()) return false;
    std::string directory;
    std::string name;
    if (IsDirectory(target.GetPath())) {
        directory = Utf8(target.GetPath());
        name = address.substr(address.rfind('/') + 1);
    } else {
        directory = Utf8(target.GetDirectory(false));
        name = Utf8(target.GetFileName());
        // An existing target file is removed before wget runs, so a failed download leaves no old
        // copy behind.
        if (target.Exists()) target.Delete();
    }
    if (name.empty() || name == "." || name == ".." || !FromUtf8(name).IsValidFileName()) {
        return false;
    }
    if (directory.empty()) directory.push_back('.');  // not `= "."`: a false GCC 12 -Wrestrict
    // "--" ends wget's options, so no URL text can act as one.
    const std::string output = directory + "/" + name;
    // The result is true only when wget exits normally with status 0; a wget that cannot be
    // started or that exits with any other status gives false.
    return RunProgram("/usr/bin/wget", {"wget", "-P", directory, "-O", output, "--", address}) == 0;
}

bool CopyDirectory(const ZRMFile& source, const ZRMFile& target, bool copyAll, bool recursive) {
    // Both directories must already exist; the target is never created here.
    if (!IsDirectory(source.GetPath()) || !IsDirectory(target.GetPath())) return false;
    const std::string from = Utf8(source.GetPath());
    const std::string to = Utf8(target.GetPath());
    if (copyAll) return CopyTree(from, to);
    std::vector<std::string> names;
    if (!ListDirectory(from, names)) return false;
    bool ok = true;
    for (const std::string& name : names) {
        const ZRMString entry = FromUtf8(from + "/" + name);
        const ZRMString copy = FromUtf8(to + "/" + name);
        if (IsDirectory(entry)) {
            // In the non-recursive case each subdirectory is still created, but left empty.
            if (!ZRMFile(copy).CreateDirectory(true)) {
                ok = false;
            } else if (recursive) {
                // Recursion keeps copyAll false, so deeper levels follow the same file-by-file
                // rules.
                ok = CopyDirectory(ZRMFile(entry), ZRMFile(copy), false, true) && ok;
            }
        } else {
            ok = ZRMFile(entry).CopyTo(ZRMFile(copy), false) && ok;
        }
    }
    return ok;
}

}  // namespace zrm
