// A stand-in package runner for the harness's own tests. Packed by tools/make-package like
// the real runner, it does what the harness must observe, one action per argument:
//   list        print the names of the members of the ZIP archive appended to this file,
//               after a line "archive at N" (N: where the archive starts in the file)
//   uid         print the effective user ID
//   cat         copy standard input to standard output
//   err:TEXT    print TEXT on standard error
//   log:TEXT    append TEXT to /var/log/quon/updatepackage/log/probe.txt (folders made)
//   reboot      start "sudo shutdown -r now" through the search path and print its status
//   exit:N      end with status N
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::uint32_t le32(const std::string& d, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

std::uint16_t le16(const std::string& d, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                      static_cast<unsigned char>(d[at + 1]) << 8);
}

int list_members() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (d.size() < 22) return 1;
    std::size_t eocd = std::string::npos;
    for (std::size_t at = d.size() - 22;; --at) {
        if (le32(d, at) == 0x06054B50) {
            eocd = at;
            break;
        }
        if (at == 0 || d.size() - at > 22 + 0xFFFF) break;
    }
    if (eocd == std::string::npos) {
        std::puts("no archive");
        return 1;
    }
    std::uint16_t count = le16(d, eocd + 10);
    std::uint32_t cd_size = le32(d, eocd + 12);
    std::uint32_t cd_offset = le32(d, eocd + 16);
    // Offsets count from the start of the archive; that start is where the central
    // directory really lies minus what the record says.
    std::size_t start = eocd - cd_size - cd_offset;
    std::printf("archive at %zu\n", start);
    std::size_t at = start + cd_offset;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (at + 46 > d.size() || le32(d, at) != 0x02014B50) return 1;
        std::uint16_t name_len = le16(d, at + 28);
        std::uint16_t extra_len = le16(d, at + 30);
        std::uint16_t comment_len = le16(d, at + 32);
        std::printf("%s\n", d.substr(at + 46, name_len).c_str());
        at += 46u + name_len + extra_len + comment_len;
    }
    return 0;
}

int reboot() {
    char* argv[] = {const_cast<char*>("sudo"), const_cast<char*>("shutdown"),
                    const_cast<char*>("-r"), const_cast<char*>("now"), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "sudo", nullptr, nullptr, argv, environ) != 0) {
        std::puts("sudo not started");
        return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("sudo status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "list") {
            status |= list_members();
        } else if (a == "uid") {
            std::printf("%u\n", static_cast<unsigned>(geteuid()));
        } else if (a == "cat") {
            std::cout << std::cin.rdbuf() << std::flush;
        } else if (a.rfind("err:", 0) == 0) {
            std::fprintf(stderr, "%s\n", a.c_str() + 4);
        } else if (a.rfind("log:", 0) == 0) {
            mkdir("/var/log/quon", 0755);
            mkdir("/var/log/quon/updatepackage", 0755);
            mkdir("/var/log/quon/updatepackage/log", 0755);
            std::ofstream("/var/log/quon/updatepackage/log/probe.txt", std::ios::app)
                << a.substr(4) << "\n";
        } else if (a == "reboot") {
            status |= reboot();
        } else if (a.rfind("exit:", 0) == 0) {
            return std::stoi(a.substr(5));
        } else {
            std::fprintf(stderr, "probe: unknown action %s\n", a.c_str());
            return 2;
        }
    }
    return status;
}
