// What an installer may leave under a name the library side reads or writes
// in the extraction folder: a hard link to a file outside, a FIFO with and
// without a peer, a character device, a symbolic link to a file outside. A
// table of these for the library side's tests, each made in a folder held
// as the extraction folder, which is also the working folder, as in a run,
// with the lines the library side has for the run's logs caught.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_files.h"
#include "pathwalk/extraction_folder.h"
#include "support/child_process.h"

namespace quon::testing {

enum class Left { HardLink, FifoAlone, FifoWithPeer, CharacterDevice, SymbolicLink };

struct LeftRow {
    const char* name;
    Left left;
    const char* kind;  // what the run says stood there
    friend std::ostream& operator<<(std::ostream& os, const LeftRow& r) { return os << r.name; }
};

// Every kind, for the logs written there.
inline const std::vector<LeftRow> kLeftAtALog = {
    {"HardLinkToAFileOutside", Left::HardLink, "a hard link of a file with 2 names"},
    {"FifoWithoutAReader", Left::FifoAlone, "a FIFO"},
    {"FifoWithAReader", Left::FifoWithPeer, "a FIFO"},
    {"CharacterDevice", Left::CharacterDevice, "a character device"},
    {"SymbolicLinkToAFileOutside", Left::SymbolicLink, "a symbolic link"},
};

// Those that are no regular file, for the files read there (a hard link is
// a regular file, read as the runner reads one).
inline const std::vector<LeftRow> kLeftAtAFileRead = {
    {"FifoWithoutAWriter", Left::FifoAlone, "a FIFO"},
    {"FifoWithAWriter", Left::FifoWithPeer, "a FIFO"},
    {"CharacterDevice", Left::CharacterDevice, "a character device"},
    {"SymbolicLinkToAFileOutside", Left::SymbolicLink, "a symbolic link"},
};

inline std::string whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder held as the extraction folder and entered, with a file outside
// it that `outside_text` fills, and the run's lines caught.
class LeftInFolder {
  public:
    explicit LeftInFolder(const std::string& outside_text)
        : root_(make_root()), folder_(root_ / "folder"), outside_(root_ / "outside") {
        std::filesystem::create_directories(folder_);
        std::ofstream(outside_, std::ios::binary) << outside_text;
        // The run works in the folder, as the library side's callers do.
        previous_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_);
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open the folder");
        pathwalk::hold_extraction_folder(fd, folder_.string());
        lines().clear();
        base::set_run_note_sink([](std::string_view line) { lines().emplace_back(line); });
    }
    ~LeftInFolder() {
        base::set_run_note_sink(nullptr);
        pathwalk::release_extraction_folder();
        for (const int fd : peers_) ::close(fd);
        std::filesystem::current_path(previous_cwd_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    LeftInFolder(const LeftInFolder&) = delete;
    LeftInFolder& operator=(const LeftInFolder&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& outside() const { return outside_; }

    // Leaves `left` at `name` in the folder. A FIFO's peer is this process,
    // holding its other end without blocking; false when the kind cannot be
    // made here (a device without the right to make one).
    bool leave(const std::string& name, Left left) {
        const std::filesystem::path at = folder_ / name;
        switch (left) {
            case Left::HardLink:
                return ::link(outside_.c_str(), at.c_str()) == 0;
            case Left::SymbolicLink:
                return ::symlink(outside_.c_str(), at.c_str()) == 0;
            case Left::CharacterDevice:
                // The null device's numbers: writes vanish, reads end at once.
                return ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
            case Left::FifoAlone:
                return ::mkfifo(at.c_str(), 0600) == 0;
            case Left::FifoWithPeer: {
                if (::mkfifo(at.c_str(), 0600) != 0) return false;
                // Both ends held: a reader for a log written there, a writer
                // for a file read there (the open for writing of a FIFO
                // nobody reads fails without blocking, so the reader first).
                const int reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                const int writer = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (reader < 0 || writer < 0) return false;
                // What a reader reads through it: the outside file's text.
                const std::string text = whole_file(outside_);
                if (::write(writer, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    return false;
                peers_.push_back(reader);
                peers_.push_back(writer);
                fifo_reader_ = reader;
                return true;
            }
        }
        return false;
    }

    // All the FIFO's reader holds: the outside file's text put in it, and
    // what a log wrote through it.
    std::string through_the_fifo() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; fifo_reader_ >= 0 && (n = ::read(fifo_reader_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    // The lines the library side had for the run's logs.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> caught;
        return caught;
    }
    static bool said(const std::string& text) {
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    static std::string all_said() {
        std::string text;
        for (const std::string& line : lines()) text += line + "\n";
        return text;
    }

  private:
    static std::filesystem::path make_root() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quon-left-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    std::filesystem::path root_;
    std::filesystem::path folder_;
    std::filesystem::path outside_;
    std::filesystem::path previous_cwd_;
    std::vector<int> peers_;
    int fifo_reader_ = -1;
};

// Runs `step` in a forked child, since a library call that waited on what
// was left would never return: the child reports the step's outcome in
// words, a line feed, then the lines the library side had for the run's
// logs. The cap only ends a child that hangs (`hung`).
inline ChildReport outcome_in_child(const std::function<std::string()>& step) {
    return run_in_child_capped(
        [&](int report) {
            const std::string outcome = step();
            const std::string text = outcome + "\n" + LeftInFolder::all_said();
            if (::write(report, text.data(), text.size()) < 0) ::_exit(2);
        },
        120);
}

}  // namespace quon::testing
