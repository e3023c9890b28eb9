// A test-only preload that holds the program it is loaded into at points of
// its run, so that an end-to-end test can act at exactly those points (as
// another user racing the run would, without the race). A point is the first
// write(2) whose bytes hold a given text (a log line the program writes right
// before the step under test), or the first openat(2) of a given name. Nothing
// of the program is changed; the preload is given to the one process a test
// starts with it.
//
//   QUON_PAUSE_TEXT  the texts to wait for, in the order the run writes them,
//                    separated by "|"
//   QUON_PAUSE_OPEN  a name: the run is held right before it opens it
//                    relative to a folder (openat), as the call names it
//   QUON_PAUSE_DIR   a folder: the preload makes "paused" in it when it
//                    holds the run at the first point (or at the open), and
//                    "paused-N" at the N-th text, each holding the process ID;
//                    it lets the run go on once "resume" ("resume-N") exists
//                    there, or after about two minutes, so that a failed test
//                    cannot hold a run for ever
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "pause_points.h"

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using OpenAtFn = int (*)(int, const char*, int, ...);

// How many of the texts have held the run so far.
std::atomic<int> texts_held{0};
std::atomic<bool> open_held{false};

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

WriteFn real_write() {
    static const auto real = reinterpret_cast<WriteFn>(::dlsym(RTLD_NEXT, "write"));
    return real;
}

// Holds the run at point `number` (1 for the first): marks it, then waits.
void hold(int number) {
    const char* dir = ::getenv("QUON_PAUSE_DIR");
    if (dir == nullptr) return;
    const std::string suffix = quon::e2e::pause_suffix(static_cast<std::size_t>(number));
    const std::string folder(dir);
    // Written aside and renamed into place: the marker appears holding the
    // process ID, never empty to a test that reads it the moment it exists.
    const std::string marker_path = folder + "/paused" + suffix;
    const std::string part = marker_path + ".part";
    const int marker = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (marker >= 0) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        const bool written =
            real_write()(marker, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        ::close(marker);
        if (written) ::rename(part.c_str(), marker_path.c_str());
    }
    const std::string resume = folder + "/resume" + suffix;
    constexpr int kPolls = 120000;  // 1 ms each, at least
    for (int i = 0; i < kPolls && !exists(resume); ++i) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// The `index`-th of the texts separated by "|" (empty when there are fewer).
std::string text_at(const char* texts, int index) {
    std::string all(texts);
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        const std::size_t bar = all.find('|', start);
        if (bar == std::string::npos) return {};
        start = bar + 1;
    }
    return all.substr(start, all.find('|', start) - start);
}

void hold_if_named(const void* data, size_t size) {
    const char* texts = ::getenv("QUON_PAUSE_TEXT");
    if (texts == nullptr || *texts == '\0') return;
    int held = texts_held.load();
    const std::string text = text_at(texts, held);
    if (text.empty() || ::memmem(data, size, text.data(), text.size()) == nullptr) return;
    if (!texts_held.compare_exchange_strong(held, held + 1)) return;
    hold(held + 1);
}

void hold_if_opened(const char* name) {
    const char* wanted = ::getenv("QUON_PAUSE_OPEN");
    if (wanted == nullptr || *wanted == '\0' || name == nullptr || open_held.load()) return;
    if (::strcmp(name, wanted) != 0 || open_held.exchange(true)) return;
    hold(1);
}

int forward_openat(const char* symbol, int dir, const char* name, int flags, mode_t mode) {
    hold_if_opened(name);
    const auto real = reinterpret_cast<OpenAtFn>(::dlsym(RTLD_NEXT, symbol));
    return real(dir, name, flags, mode);
}

mode_t mode_argument(int flags, va_list args) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(args, mode_t);
    return 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    hold_if_named(data, size);
    return real_write()(fd, data, size);
}

extern "C" int openat(int dir, const char* name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return forward_openat("openat", dir, name, flags, mode);
}

extern "C" int openat64(int dir, const char* name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return forward_openat("openat64", dir, name, flags, mode);
}
