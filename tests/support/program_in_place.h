// What an installer may leave at the name of a program the run executes
// from the extraction folder: a link to a program of the host, a link on the
// way to it, a FIFO, a folder, or nothing at all. Each is refused before
// anything runs and said as what stood there; the host's program, which
// leaves a mark when it runs, never runs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace quon::testing {

struct ProgramInPlace {
    const char* name;
    // The program's name below the folder (a folder on the way for one row).
    const char* program;
    // Puts the row's thing at `program` below `folder`; `host` is a program
    // outside the folder, in a folder of its own.
    void (*place)(const std::string& folder, const std::string& program, const std::string& host);
    // The start failure's words.
    const char* said;
    friend std::ostream& operator<<(std::ostream& os, const ProgramInPlace& c) {
        return os << c.name;
    }
};

// The program outside the folder that must never run, at `path`: it (and a
// copy of it) leaves `path` + ".ran" when it does.
inline void write_host_program(const std::string& path) {
    std::ofstream(path) << "#!/bin/sh\ntouch '" << path << ".ran'\n";
    ::chmod(path.c_str(), 0755);
}

inline const std::vector<ProgramInPlace>& programs_in_place() {
    namespace fs = std::filesystem;
    static const std::vector<ProgramInPlace> rows = {
        {"LinkToAHostProgram", "qtool",
         [](const std::string& folder, const std::string& program, const std::string& host) {
             fs::create_symlink(host, folder + "/" + program);
         },
         "it is a symbolic link"},
        {"LinkOnTheWay", "sub/qtool",
         [](const std::string& folder, const std::string& program, const std::string& host) {
             // sub -> the host program's folder, which holds a qtool of its own.
             const fs::path outside = fs::path(host).parent_path();
             const fs::path there = outside / fs::path(program).filename();
             if (there != fs::path(host))
                 fs::copy_file(host, there, fs::copy_options::overwrite_existing);
             fs::create_symlink(outside, folder + "/" + fs::path(program).parent_path().string());
         },
         "a symbolic link is on the way to it"},
        {"Fifo", "qtool",
         [](const std::string& folder, const std::string& program, const std::string&) {
             ::mkfifo((folder + "/" + program).c_str(), 0755);
         },
         "it is a FIFO"},
        {"Folder", "qtool",
         [](const std::string& folder, const std::string& program, const std::string&) {
             fs::create_directory(folder + "/" + program);
         },
         "it is a folder"},
        {"Missing", "qtool", [](const std::string&, const std::string&, const std::string&) {},
         "No such file or directory"},
    };
    return rows;
}

}  // namespace quon::testing
