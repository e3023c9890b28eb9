#include "pathwalk/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "pathwalk/unique_fd.h"

namespace quon::pathwalk {
namespace {

// Root owns the folder, or the user the walk runs as: that is root whenever
// the program does its work, and a walk by another user (a test's) could not
// reach a folder it made itself otherwise.
bool folder_of_root(const struct stat& folder) {
    return folder.st_uid == 0 || folder.st_uid == ::geteuid();
}

// Every user may write the folder and it is not sticky: any of them may
// replace what it holds. Its group's write is root's own delegation.
bool open_to_all(const struct stat& folder) {
    return (folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0;
}

// The rule a walk holds each folder and link on the way to. The program's own
// files: only what root alone could have made or placed. A path the user
// named: every folder and link, as the kernel takes them (mkdir -p).
struct Rule {
    bool as_named = false;

    // A folder entered: whoever owns it, or root's.
    bool takes_folder(const struct stat& folder) const {
        return as_named || folder_of_root(folder);
    }
    // The folder holds nothing that is taken, nor the file.
    bool refuses_entries_of(const struct stat& folder) const {
        return !as_named && open_to_all(folder);
    }
    // A link in the folder `holder`, which was taken.
    bool takes_link(const struct stat& link, const struct stat& holder) const {
        return as_named || (link.st_uid == 0 && !open_to_all(holder));
    }
};

// Adds the components of `text` to the stack of those still to walk, so that
// the first comes off first; empty ones and "." are dropped.
void push_components(std::string_view text, std::vector<std::string>& pending) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t slash = text.find_last_of('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".") pending.emplace_back(part);
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}

// Adds a component to the text of the folders walked, in place: a walk of
// many components must not copy the text each time.
void append_component(std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    folder += name;
}

std::string joined(std::string folder, const std::string& name) {
    append_component(folder, name);
    return folder;
}

// Walks the folders of `folders` from the root, or from the working folder
// for a relative path, by `rule`, and opens the last. With `create` given, a
// folder of the path that does not exist is made with that mode; a folder
// named by a link's target is not (a link that leads nowhere fails, as for
// mkdir).
int walk_folders(std::string_view folders, bool absolute, const mode_t* create, Rule rule,
                 WalkFailure* failure) {
    const auto fail = [failure](std::string at, int error, bool refused) {
        if (failure != nullptr) *failure = WalkFailure{std::move(at), error, refused};
        errno = error;
        return -1;
    };
    const auto refuse_folder = [failure](std::string at, uid_t owner) {
        if (failure != nullptr) *failure = WalkFailure{std::move(at), EPERM, false, true, owner};
        errno = EPERM;
        return -1;
    };
    // The folders walked so far, for naming where the walk stopped.
    std::string where;
    const auto named = [&where] { return where.empty() ? std::string(".") : where; };
    // The path's own components up to the one being walked: a path the user
    // named fails under the name the user gave, as the kernel's errors do,
    // not under a link's target.
    std::string as_given = absolute ? "/" : "";
    std::string failed_part;  // the component being walked
    const auto at = [&] { return rule.as_named ? as_given : joined(where, failed_part); };
    UniqueFd dir;
    struct stat here {};  // the folder `dir` holds, looked at once when entered
    // Enters a folder: one of root's, or the walk stops there.
    const auto enter = [&](int fd) {
        if (fd >= 0) dir.reset(fd);
        if (fd < 0 || ::fstat(dir.get(), &here) != 0) {
            const int error = errno;
            return fail(named(), error, false);
        }
        if (!rule.takes_folder(here)) return refuse_folder(named(), here.st_uid);
        return 0;
    };
    // The root, or the working folder for a relative path.
    const auto enter_start = [&](bool from_root) {
        // Not assigned a literal, on which GCC 12 warns falsely (-Wrestrict).
        where.clear();
        if (from_root) where.push_back('/');
        return enter(::open(from_root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    };
    if (enter_start(absolute) != 0) return -1;

    // Components still to walk, the next one last: a link's target goes on
    // top, so every component is handled once and a walk costs the length of
    // the path and of the targets it follows.
    std::vector<std::string> pending;
    push_components(folders, pending);
    // How many of the pending components, at the bottom, are the path's own.
    std::size_t own = pending.size();
    int links = 0;
    bool just_made = false;  // the component on top was made a moment ago
    while (!pending.empty()) {
        const bool of_path = pending.size() <= own;
        if (of_path) --own;
        const bool made = std::exchange(just_made, false);
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (of_path && !made) append_component(as_given, part);
        failed_part = part;
        const int next =
            ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            if (rule.refuses_entries_of(here)) {
                ::close(next);
                return refuse_folder(named(), 0);
            }
            append_component(where, part);
            if (enter(next) != 0) return -1;
            continue;
        }
        const int error = errno;
        struct stat link {};
        const bool found = ::fstatat(dir.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0;
        const int looked = errno;
        // Whatever is, or is not, in a folder every user may change is theirs
        // to decide: the folder is refused, not a name below it.
        if (rule.refuses_entries_of(here) && !(found && S_ISLNK(link.st_mode)))
            return refuse_folder(named(), 0);
        if (!found) {
            if (create == nullptr || !of_path || made || looked != ENOENT)
                return fail(at(), error, false);
            // Made here, or by another process at the same moment: either
            // way it is walked next like any other entry, once more at most.
            if (::mkdirat(dir.get(), part.c_str(), *create) != 0 && errno != EEXIST)
                return fail(at(), errno, false);
            pending.push_back(part);
            ++own;
            just_made = true;
            continue;
        }
        if (!S_ISLNK(link.st_mode)) return fail(at(), error, false);
        // The folder holding the link was taken: only its mode and the link's
        // owner are left to decide who could have placed it.
        if (!rule.takes_link(link, here)) return fail(at(), ELOOP, true);
        if (++links > kMaxLinks) return fail(at(), ELOOP, false);
        // For the program's own files no one but root could have replaced
        // the link: the target read is the link checked.
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(dir.get(), part.c_str(), target, sizeof target);
        if (length < 0) return fail(at(), errno, false);
        if (length == 0) return fail(at(), ENOENT, false);
        if (static_cast<std::size_t>(length) == sizeof target)
            return fail(at(), ENAMETOOLONG, false);
        const std::string_view text(target, static_cast<std::size_t>(length));
        if (text.front() == '/' && enter_start(true) != 0) return -1;
        // A relative target goes on from the folder that holds the link.
        push_components(text, pending);
    }
    // The folder reached is to hold the program's files: not one whose
    // entries every user may replace.
    if (rule.refuses_entries_of(here)) return refuse_folder(named(), 0);
    return dir.release();
}

// The folder holding the last component of `path`, which is left in `leaf`.
int walk_to_parent(std::string_view path, std::string& leaf, const mode_t* create, Rule rule,
                   WalkFailure* failure) {
    const std::size_t slash = path.find_last_of('/');
    leaf = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (leaf.empty() || leaf == "." || leaf == "..") {
        const int error = path.empty() ? ENOENT : EISDIR;
        if (failure != nullptr) *failure = WalkFailure{std::string(path), error, false};
        errno = error;
        return -1;
    }
    const std::string_view folders =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    return walk_folders(folders, path.front() == '/', create, rule, failure);
}

}  // namespace

std::string describe(const WalkFailure& failure) {
    if (failure.folder_refused && failure.owner != 0)
        return failure.path + " is a folder owned by user " + std::to_string(failure.owner) +
               ", not by root";
    if (failure.folder_refused)
        return failure.path + " is a folder that every user may write and that is not sticky";
    if (failure.link_refused)
        return failure.path +
               " is a symbolic link that a user other than root could have made or replaced";
    return failure.path + ": " + std::strerror(failure.error);
}

int open_parent_folder(std::string_view path, std::string& leaf, WalkFailure* failure) {
    return walk_to_parent(path, leaf, nullptr, Rule{}, failure);
}

int make_parent_folders(std::string_view path, std::string& leaf, mode_t mode,
                        WalkFailure* failure) {
    return walk_to_parent(path, leaf, &mode, Rule{}, failure);
}

int open_folder(std::string_view path, WalkFailure* failure) {
    if (path.empty()) {
        if (failure != nullptr) *failure = WalkFailure{std::string(), ENOENT, false};
        errno = ENOENT;
        return -1;
    }
    return walk_folders(path, path.front() == '/', nullptr, Rule{}, failure);
}

int open_parent_folder_as_named(std::string_view path, std::string& leaf, WalkFailure* failure) {
    return walk_to_parent(path, leaf, nullptr, Rule{.as_named = true}, failure);
}

int make_parent_folders_as_named(std::string_view path, std::string& leaf, mode_t mode,
                                 WalkFailure* failure) {
    return walk_to_parent(path, leaf, &mode, Rule{.as_named = true}, failure);
}

}  // namespace quon::pathwalk
