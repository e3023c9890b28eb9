/*
 * Keeps a single process-wide record of the held extraction folder: its descriptor, its parent's
 * descriptor, its path and its last component. Holding a new folder closes the descriptors held
 * before, unless the same number is passed in again. below_extraction_folder turns a path into
 * that descriptor plus a relative path, for use with the *at calls.
 */
#include "pathwalk/extraction_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace quon::pathwalk {
namespace {

// A descriptor of -1 means nothing is held.
struct Held {
    int folder = -1;
    int parent = -1;
    std::string path;
    std::string name;
};

Held& held() {
    static Held h;
    return h;
}

// Skips closing when the same descriptor is handed in again, so holding a folder a second time
// does not close it.
void close_other(int old, int fd) {
    if (old >= 0 && old != fd) ::close(old);
}

}  // namespace

int extraction_folder() { return held().folder; }

const std::string& extraction_folder_path() { return held().path; }

int extraction_folder_parent() { return held().parent; }

const std::string& extraction_folder_name() { return held().name; }

void hold_extraction_folder(int fd, std::string path, int parent) {
    Held& h = held();
    close_other(std::exchange(h.folder, fd), fd);
    close_other(std::exchange(h.parent, parent), parent);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    h.name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The path is kept only while a folder is held; a release passes an empty path, so the name
    // becomes empty too.
    h.path = fd >= 0 ? std::move(path) : std::string();
}

// The parent defaults to -1, so a release closes both descriptors.
void release_extraction_folder() { hold_extraction_folder(-1); }

int below_extraction_folder(const std::string& path, std::string& relative) {
    const Held& h = held();
    relative = path;
    if (path.empty() || path.front() != '/') return h.folder >= 0 ? h.folder : AT_FDCWD;
    if (h.folder < 0 || h.path.empty()) return -1;
    // The folder's path, then nothing or a slash: a whole component, so that
    // /tmp/abcd is not taken as below /tmp/abc.
    std::string_view rest(path);
    // When the held folder is "/", every absolute path lies below it.
    if (h.path != "/") {
        if (!rest.starts_with(h.path)) return -1;
        rest.remove_prefix(h.path.size());
        if (!rest.empty() && rest.front() != '/') return -1;
    }
    const std::size_t first = rest.find_first_not_of('/');
    // For example, with "/tmp/x" held, "/tmp/x/a/b" gives "a/b", and "/tmp/x" or "/tmp/x//" gives
    // ".".
    relative.assign(first == std::string_view::npos ? std::string_view(".") : rest.substr(first));
    return h.folder;
}

}  // namespace quon::pathwalk
