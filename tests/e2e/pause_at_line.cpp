// A test-only preload that holds the program it is loaded into at one point
// of its run, so that an end-to-end test can act at exactly that point (as
// another user racing the run would, without the race). The point is the
// first write(2) whose bytes hold a given text: a log line the program writes
// right before the step under test. Nothing of the program is changed; the
// preload is given to the one process a test starts with it.
//
//   QUON_PAUSE_TEXT  the text to wait for
//   QUON_PAUSE_DIR   a folder: the preload makes "paused" in it when it
//                    holds the run, and lets the run go on once "resume"
//                    exists there (or after about two minutes, so that a
//                    failed test cannot hold a run for ever)
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

std::atomic<bool> held{false};

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void hold_if_named(const void* data, size_t size) {
    const char* text = ::getenv("QUON_PAUSE_TEXT");
    const char* dir = ::getenv("QUON_PAUSE_DIR");
    if (text == nullptr || dir == nullptr || *text == '\0' || held.load()) return;
    if (::memmem(data, size, text, ::strlen(text)) == nullptr) return;
    if (held.exchange(true)) return;
    const std::string folder(dir);
    const int marker = ::open((folder + "/paused").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (marker >= 0) ::close(marker);
    const std::string resume = folder + "/resume";
    constexpr int kPolls = 120000;  // 1 ms each, at least
    for (int i = 0; i < kPolls && !exists(resume); ++i) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = reinterpret_cast<WriteFn>(::dlsym(RTLD_NEXT, "write"));
    hold_if_named(data, size);
    return real(fd, data, size);
}
