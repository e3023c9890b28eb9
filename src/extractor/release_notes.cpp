#include "extractor/release_notes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/utility.h"

extern char** environ;

namespace quon {

const std::string_view kMakerNotice = "Copyright (C) 2026 Quon, Inc. All rights reserved.";

const std::string_view kLessPrompt =
    "-PPage notes with 'less', press 'q' to continue QAF exec; .?ltlines %lt-%lb?L/%L. "
    "?e\\(END\\) :?pB%pB\\%..%t$-PwCtrl-c to interrupt$-P=Release Notes; .?ltlines "
    "%lt-%lb?L/%L. ?e\\(END\\) :?pB%pB\\%..%t";

std::string build_release_notes_text(const ReleaseNotesInput& in) {
    std::string os_lines;
    for (const auto& os : in.operating_systems) {
        if (os) os_lines += *os + "\n";
    }
    std::string device_lines;
    for (const auto& device : in.devices) {
        if (device) device_lines += *device + "\n";
    }
    if (!in.additional_info_url.empty()) {
        device_lines += "\n";
        if (in.additional_info_display) device_lines += *in.additional_info_display + "\n";
        device_lines += in.additional_info_url;
    }
    std::set<std::string> systems;  // unique, in ascending byte order
    for (const auto& brand : in.brands) {
        if (!brand.display) continue;
        for (const auto& model : brand.models) {
            if (model) systems.insert(*brand.display + " " + *model + "\n");
        }
    }
    std::string system_lines;
    for (const auto& line : systems) system_lines += line;

    std::string text(kMakerNotice);
    text += "\n\nRelease Title\n" + in.title;
    text += "\n\nRelease Date\n" + in.release_date;
    text += std::string("\n\nReboot Required\n") + (in.reboot_required ? "YES" : "NO");
    text += "\n\nDescription\n" + in.description;
    text += "\n\nSupported Device(s)\n" + device_lines;
    if (!system_lines.empty()) text += "\n\nSupported Systems\n" + system_lines;
    if (!os_lines.empty()) text += "\n\nSupported Operating System(s)\n" + os_lines;
    if (in.fixes) text += "\n\nFixes / Enhancements\n" + *in.fixes;
    if (in.important_info) text += "\n\nImportant Device Information\n" + *in.important_info;
    if (!in.pie_info.empty()) text += "\n\nPIE Information\n" + in.pie_info;
    return text;
}

namespace {

std::string search_path() {
    if (const char* path = std::getenv("PATH")) return path;
    // execvp's own default when PATH is unset.
    std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (!fallback.empty()) {
        ::confstr(_CS_PATH, fallback.data(), fallback.size());
        fallback.pop_back();
    }
    return fallback;
}

// The program's environment with LESS replaced for the pager.
std::vector<std::string> pager_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "LESS=", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("LESS=" + std::string(kLessPrompt));
    return env;
}

// Writes the whole text unless the pager quits first; a closed pipe must not
// end the runner, so SIGPIPE is held back for the write and any it raised is
// taken away again.
void write_to_pager(int fd, const std::string& text) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending_before;
    sigpending(&pending_before);
    const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;

    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // the pager has gone
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);

    sigset_t pending;
    sigpending(&pending);
    if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void show_release_notes(std::string text) {
    ::setenv("LESSSECURE", "1", 1);
    const std::string pager = find_in_path("less", search_path());
    if (pager.empty()) return;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);

    std::vector<std::string> env = pager_environment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string argv0 = "less";
    char* argv[] = {argv0.data(), nullptr};

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, pager.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (spawned != 0) {
        ::close(fds[1]);
        return;
    }
    write_to_pager(fds[1], text);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace quon
