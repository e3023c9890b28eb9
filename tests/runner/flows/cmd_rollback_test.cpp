// The rollback module against real folders and a real rollback program: the
// payload's placement, the payload list, the program's outcome, and the framework's
// decision whether to roll back after an update, also once the run is ending.
#include "runner/flows/cmd_rollback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "actions/cmd_execute.h"
#include "actions/testing_hooks.h"
#include "extractor/inside_folder.h"
#include "flows_test_util.h"
#include "pathwalk/unique_fd.h"
#include "support/child_process.h"
#include "support/eio_fs.h"
#include "support/mount_namespace.h"
#include "support/program_in_place.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using pathwalk::UniqueFd;
using testing::exists;
using testing::file_mode;
using testing::read_file;
using testing::utf16le;
using testing::write_executable;
using testing::write_file;

class RollbackModule : public testing::FlowsTest {};

// The payload of the folder `work`, set aside and placed: copied into it
// (from K17 on) or moved (before). "placed: " or "failed: " and why.
std::string place_payload(const std::string& work, bool copy) {
    const UniqueFd top(open_folder_itself(work));
    PayloadAside payload;
    std::string why;
    bool failed = false;
    if (const int aside = payload.set_aside(top.get(), work, why); aside == 0) {
        if (copy) {
            why = payload.copy_entries();
            failed = !why.empty();
            payload.put_back();
        } else {
            failed = payload.move_entries(&why) != rc::Success;
        }
    } else if (aside != ENOENT) {
        failed = true;
    }
    return (failed ? "failed: " : "placed: ") + why;
}

TEST_F(RollbackModule, WithoutAPayloadFolderThereIsNothingToPlace) {
    EXPECT_EQ(place_payload(folder, true), "placed: ");
    write_file(folder + "/payload", "x");
    EXPECT_EQ(place_payload(folder, true), "placed: ") << "a file is no payload folder";
    EXPECT_EQ(read_file(folder + "/payload"), "x");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(RollbackModule, TheCopyMergesTheTreeAndKeepsPermissions) {
    fs::create_directories(folder + "/payload/sub");
    write_file(folder + "/payload/a.img", "new image");
    write_executable(folder + "/payload/sub/tool", "#!/bin/sh\n");
    ::chmod((folder + "/payload/a.img").c_str(), 0640);
    write_file(folder + "/a.img", "old image that is longer");
    write_file(folder + "/other", "kept");

    EXPECT_EQ(place_payload(folder, true), "placed: ");
    EXPECT_EQ(read_file(folder + "/a.img"), "new image");
    EXPECT_EQ(file_mode(folder + "/a.img"), 0640u);
    EXPECT_EQ(read_file(folder + "/other"), "kept");
    EXPECT_EQ(read_file(folder + "/sub/tool"), "#!/bin/sh\n");
    EXPECT_EQ(file_mode(folder + "/sub/tool"), 0755u);
    EXPECT_TRUE(exists(folder + "/payload/a.img")) << "a copy, not a move";
}

TEST_F(RollbackModule, TheCopyFailsWhereAFileStandsWhereAFolderGoes) {
    write_file(folder + "/blocker", "a file where a folder should be");
    fs::create_directories(folder + "/payload/blocker");
    write_file(folder + "/payload/blocker/f", "x");
    EXPECT_EQ(place_payload(folder, true), "failed: " + folder + "/blocker: Not a directory");
    EXPECT_TRUE(exists(folder + "/payload/blocker/f")) << "the payload stays";
}

// What an installer may leave in the tree the copy reads, or at a name it
// writes: no link is followed, no FIFO waited on, no device read; the copy
// fails naming the entry and what it is. Each copy runs in a child, bounded
// by its end (a cap only as a fail-safe): a copy that blocks is seen as hung.
// The move (before K17) takes the same: what is neither a regular file nor
// a folder stays in the payload, named, and fails the placement.
TEST_F(RollbackModule, TheCopyTakesOnlyRegularFilesAndNeverBlocks) {
    enum Step { Copy, Move };
    struct Case {
        const char* name;
        Step step;
        const char* at;  // below the folder: payload/... a source, else a target
        enum { Fifo, LinkToZero, LinkToFile, Device } what;
        const char* said;
    };
    const Case cases[] = {
        {"SourceFifo", Copy, "payload/f", Case::Fifo, "it is a FIFO"},
        {"SourceLinkToADevice", Copy, "payload/f", Case::LinkToZero, "it is a symbolic link"},
        {"SourceLinkToAFile", Copy, "payload/f", Case::LinkToFile, "it is a symbolic link"},
        {"SourceDevice", Copy, "payload/f", Case::Device, "it is a character device"},
        {"TargetFifo", Copy, "f", Case::Fifo, "it is a FIFO"},
        {"TargetLinkToADevice", Copy, "f", Case::LinkToZero, "it is a symbolic link"},
        {"TargetLinkToAFile", Copy, "f", Case::LinkToFile, "it is a symbolic link"},
        {"MovedFifo", Move, "payload/f", Case::Fifo, "it is a FIFO"},
        {"MovedLinkToADevice", Move, "payload/f", Case::LinkToZero, "it is a symbolic link"},
        {"MovedLinkToAFile", Move, "payload/f", Case::LinkToFile, "it is a symbolic link"},
        {"MovedDevice", Move, "payload/f", Case::Device, "it is a character device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.what == Case::Device && ::geteuid() != 0) continue;  // device nodes need root
        testing::TempDir scratch;
        const std::string work = scratch / "w";
        testing::make_tree(work, {{"payload/f", "new f"}, {"outside", "kept"}});
        const std::string at = work + "/" + c.at;
        ::unlink(at.c_str());
        if (c.what == Case::Fifo) {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        } else if (c.what == Case::Device) {
            ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);  // a zero device
        } else {
            fs::create_symlink(c.what == Case::LinkToZero ? "/dev/zero" : work + "/outside", at);
        }
        const testing::ChildReport report = testing::run_in_child_capped(
            [&](int out) { testing::write_report(out, place_payload(work, c.step == Copy)); }, 120);
        if (report.hung) {
            ADD_FAILURE() << "the placement blocked";
            continue;
        }
        EXPECT_EQ(report.text, "failed: " + at + ": " + c.said);
        EXPECT_EQ(read_file(work + "/outside"), "kept") << "written through a link";
        if (c.step == Move) {
            struct stat st {};
            EXPECT_NE(::lstat((work + "/f").c_str(), &st), 0) << "moved into the folder";
        }
    }
}

// The copy's own lines for a payload folder that cannot be listed, and for
// an entry of it that cannot be looked at: eio-fs fails either once the
// payload is set aside. Each runs in a child with a mount namespace of its
// own (root only).
TEST_F(RollbackModule, TheCopySaysAPayloadItCannotListOrAnEntryItCannotLookAt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    struct Case {
        const char* name;
        const char* mode;  // what eio-fs fails
        const char* line;
        const char* failed_at;  // below the folder
    };
    const Case cases[] = {
        {"AFolderThatCannotBeListed", "--listings-only", "copy_dir - failed", "payload"},
        {"AnEntryThatCannotBeLookedAt", "--lookups-only", "copy_dir - file format issue",
         "payload/f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir scratch;
        const std::string backing = scratch / "backing";
        const std::string work = scratch / "w";
        const std::string control = scratch / "failing";
        const std::string report = scratch / "report";
        testing::make_tree(backing, {{"payload/f", "new f"}});
        fs::create_directories(work);
        const int ended = testing::in_own_mount_namespace([&] {
            if (!testing::mount_eio_fs(QUON_EIO_FS, c.mode, backing, work, control))
                return testing::kCannotMount;
            const UniqueFd top(open_folder_itself(work));
            PayloadAside payload;
            std::string why;
            if (payload.set_aside(top.get(), work, why) != 0) {
                write_file(report, "not set aside: " + why);
            } else {
                write_file(control, "");
                why = payload.copy_entries();
                ::unlink(control.c_str());
                payload.put_back();
                write_file(report, why);
            }
            testing::unmount_eio_fs(work);
            return 0;
        });
        if (ended == testing::kCannotMount) GTEST_SKIP() << "no mount namespace or FUSE here";
        ASSERT_EQ(ended, 0);
        EXPECT_EQ(read_file(report), work + "/" + c.failed_at + ": " + std::strerror(EIO));
        EXPECT_TRUE(logged(c.line)) << debug_text();
        EXPECT_EQ(read_file(backing + "/payload/f"), "new f") << "the payload stays";
        EXPECT_FALSE(exists(backing + "/f"));
    }
}

// What an installer that ran before the payload is placed (the inventory's)
// left mounted in the extraction folder: a folder of the same file system
// bound there, or a file. The copy writes nothing into it nor copies out of
// it, the move of the payload, which removes what it copied and then
// payload/, deletes nothing of it, and the rollback list, written after the
// update ran, does not overwrite a file mounted at its name; what is mounted
// is named. Each case mounts in a
// child process with a mount namespace of its own (root only).
TEST_F(RollbackModule, NothingMountedInTheFolderIsWrittenCopiedOrRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    struct Case {
        const char* name;
        const char* point;  // below the folder: where the host's folder or file is bound
        bool file;          // the host's file rather than its folder
        enum { Copy, Move, List } step;  // the payload copied or moved, the list
    };
    const Case cases[] = {
        {"CopyIntoAMountedFolder", "d", false, Case::Copy},
        {"CopyFromAMountedFolder", "payload/d", false, Case::Copy},
        {"CopyOntoAMountedFile", "f", true, Case::Copy},
        {"MoveOfAMountedFolder", "payload/d", false, Case::Move},
        {"ListOntoAMountedFile", "UpdRollBack.lst", true, Case::List},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir scratch;
        const std::string host = scratch / "host";
        const std::string host_file = scratch / "hostfile";
        const std::string work = scratch / "folder";
        testing::fill_mounted_folder(host);
        write_file(host_file, "kept file");
        testing::make_tree(work, {{"payload/d/x", "new x"},
                                  {"payload/d/y/z", "new z"},
                                  {"payload/f", "new f"},
                                  {"d/", ""},
                                  {"f", "old f"},
                                  {"UpdRollBack.lst", "old list"}});
        const std::string report = scratch / "report";
        const int ended = testing::in_own_mount_namespace([&] {
            const std::string point = work + "/" + c.point;
            if (::mount((c.file ? host_file : host).c_str(), point.c_str(), nullptr, MS_BIND,
                        nullptr) != 0)
                return testing::kCannotMount;
            std::string why;
            if (c.step == Case::List) {
                const bool failed = write_rollback_list(work, {"a"}, &why) != 0;
                write_file(report, (failed ? "failed: " : "placed: ") + why);
            } else {
                write_file(report, place_payload(work, c.step == Case::Copy));
            }
            return 0;
        });
        if (ended == testing::kCannotMount) GTEST_SKIP() << "no mount namespace here";
        ASSERT_EQ(ended, 0);
        // The move names the entry it could not move, then the copy's reason.
        const std::string point = work + "/" + c.point;
        const std::string said = c.step == Case::Move ? point + ": " + point + ": "
                                 : c.step == Case::List
                                     ? "The rollback list " + point + " could not be written: "
                                     : point + ": ";
        // The list is renamed over its name, which a mount holds (EBUSY).
        EXPECT_EQ(read_file(report),
                  "failed: " + said + std::strerror(c.step == Case::List ? EBUSY : EXDEV));
        EXPECT_EQ(read_file(host + "/x"), "kept x");
        EXPECT_EQ(read_file(host + "/y/z"), "kept z");
        EXPECT_EQ(read_file(host_file), "kept file");
        EXPECT_FALSE(exists(work + "/d/x") && read_file(work + "/d/x") == "kept x")
            << "copied out of the mount";
    }
}

TEST_F(RollbackModule, TheListHasOneDotSlashLinePerName) {
    EXPECT_EQ(write_rollback_list(folder, {"abcde", "fghij"}), 0);
    EXPECT_EQ(read_file(folder + "/UpdRollBack.lst"), "./abcde\n./fghij\n");
    EXPECT_EQ(read_file(folder + "/UpdRollBack.lst").size(), 16u);

    EXPECT_EQ(write_rollback_list(folder, {"sub/x.img"}), 0) << "an existing list is replaced";
    EXPECT_EQ(read_file(folder + "/UpdRollBack.lst"), "./sub/x.img\n");
}

// No names is nothing to roll back (no cause); a list that cannot be had
// says which file and why.
TEST_F(RollbackModule, NoListForNoNamesOrAFolderThatCannotTakeIt) {
    std::string why = "unchanged";
    EXPECT_EQ(write_rollback_list(folder, {}, &why), 1);
    EXPECT_FALSE(exists(folder + "/UpdRollBack.lst"));
    EXPECT_EQ(why, "unchanged");
    EXPECT_EQ(write_rollback_list(folder + "/missing", {"a"}, &why), 1);
    EXPECT_TRUE(logged("Error creating file UpdRollBack.lst"));
    EXPECT_EQ(why, "The rollback list " + folder +
                       "/missing/UpdRollBack.lst could not be written: No such file or directory");
    // A link planted under the list's name is replaced, not followed.
    fs::create_symlink(folder + "/elsewhere", folder + "/UpdRollBack.lst");
    EXPECT_EQ(write_rollback_list(folder, {"a"}, &why), 0);
    EXPECT_FALSE(exists(folder + "/elsewhere"));
    EXPECT_EQ(read_file(folder + "/UpdRollBack.lst"), "./a\n");
    // Nor is a FIFO an installer left there waited on or written into, with
    // or without a reader: it is replaced too.
    ASSERT_EQ(::unlink((folder + "/UpdRollBack.lst").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder + "/UpdRollBack.lst").c_str(), 0600), 0);
    const testing::ChildReport report = testing::run_in_child_capped(
        [&](int out) {
            const int reader = ::open((folder + "/UpdRollBack.lst").c_str(), O_RDONLY | O_NONBLOCK);
            const int first = write_rollback_list(folder, {"a"});
            char byte = 0;
            const bool written_into = reader >= 0 && ::read(reader, &byte, 1) > 0;
            if (reader >= 0) ::close(reader);
            testing::write_report(out, std::to_string(first) + (written_into ? " into" : ""));
        },
        120);
    ASSERT_FALSE(report.hung) << "the list waited on a FIFO";
    EXPECT_EQ(report.text, "0");
    // Looked at before it is read: a FIFO still there would hold the read up.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(folder + "/UpdRollBack.lst")));
    EXPECT_EQ(read_file(folder + "/UpdRollBack.lst"), "./a\n");
}

TEST_F(RollbackModule, AListThatCouldNotBeWrittenWholeIsAFailure) {
    // The file-size limit makes the second write fail (EFBIG) once three
    // bytes are in the file.
    // Only the soft limit is lowered: a hard limit, once lowered, cannot be
    // raised again without privilege, and the tests after this one write files.
    const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit{3, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string why;
    const int result = write_rollback_list(folder, {"abcde"}, &why);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(why, "The rollback list " + folder +
                       "/UpdRollBack.lst could not be written: " + std::strerror(EFBIG));
    // (Its log line was written under the same limit and is lost.)
}

// The list's own lines: one for a list that could not be made at its name,
// another, with the cause, for one whose bytes could not be written (here a
// file system that is full). Each runs in a child with a mount namespace of
// its own (root only).
TEST_F(RollbackModule, TheListSaysWhetherItCouldNotBeMadeOrNotBeWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    struct Case {
        const char* name;
        bool full;  // else a folder stands at the list's name
        std::string line;
        std::string not_line;
    };
    const std::string made = "Error creating file UpdRollBack.lst";
    const std::string written =
        "Error writing to UpdRollBack.lst file: " + std::string(std::strerror(ENOSPC));
    const Case cases[] = {
        {"AFullFileSystem", true, written, made},
        {"AFolderAtItsName", false, made, written},
    };
    // Names enough for a list beyond what the full file system takes.
    const std::vector<std::string> names(4096, std::string(60, 'n'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir scratch;
        const std::string work = scratch / "w";
        const std::string report = scratch / "report";
        fs::create_directories(work);
        const std::size_t before = debug_messages().size();
        const int ended = testing::in_own_mount_namespace([&] {
            if (c.full && ::mount("tmpfs", work.c_str(), "tmpfs", 0, "size=64k") != 0)
                return testing::kCannotMount;
            if (!c.full) fs::create_directories(work + "/UpdRollBack.lst");
            std::string why;
            const int result = write_rollback_list(work, names, &why);
            std::string left;
            for (const auto& entry : fs::directory_iterator(work)) {
                left += ' ';
                left += entry.path().filename().string();
            }
            write_file(report, std::to_string(result) + left);
            return 0;
        });
        if (ended == testing::kCannotMount) GTEST_SKIP() << "no mount namespace here";
        ASSERT_EQ(ended, 0);
        // Not written, and nothing of the attempt left beside the name.
        EXPECT_EQ(read_file(report), c.full ? "1" : "1 UpdRollBack.lst");
        const std::vector<std::string> all = debug_messages();
        const std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << debug_text();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.not_line), 0);
    }
}

struct ProgramCase {
    const char* name;
    std::string script;  // empty: no program at all
    ResultCode result;
    std::string line;
    friend std::ostream& operator<<(std::ostream& os, const ProgramCase& c) { return os << c.name; }
};

class RollbackProgram : public RollbackModule, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(RollbackProgram, ItsOutcomeBecomesZeroOrTwelve) {
    const ProgramCase& c = GetParam();
    if (!c.script.empty()) write_executable(folder + "/UpdRollBack", c.script);
    EXPECT_EQ(run_upd_rollback(folder), c.result);
    EXPECT_TRUE(logged(c.line)) << debug_text();
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RollbackProgram,
    ::testing::Values(
        ProgramCase{"Success", "#!/bin/sh\nexit 0\n", 0,
                    "UpdRollBack through framework: Sucessful with exit code: 0"},
        ProgramCase{"ExitStatusThree", "#!/bin/sh\nexit 3\n", 12,
                    "UpdRollBack through framework: Command Failed with exit Code:  12"},
        ProgramCase{"KilledBySignal", "#!/bin/sh\nkill -9 $$\n", 12,
                    "UpdRollBack through framework: Command Failed. Return Code:  37"},
        ProgramCase{"Missing", "", 12,
                    "UpdRollBack through framework: Command Failed. Return Code:  35"}),
    [](const auto& info) { return std::string(info.param.name); });

// What an installer left at the rollback program's name is refused before
// anything runs, said as what stood there; the host's program never runs. (A
// link on the way needs a folder in the name: the rollback program has none.)
class RollbackProgramInPlace : public RollbackModule,
                               public ::testing::WithParamInterface<testing::ProgramInPlace> {};

TEST_P(RollbackProgramInPlace, IsRefusedAsWhatStandsThere) {
    const testing::ProgramInPlace& c = GetParam();
    const std::string host = dir.path() + "/host/UpdRollBack";
    fs::create_directories(dir.path() + "/host");
    testing::write_host_program(host);
    c.place(folder, "UpdRollBack", host);
    bool started = true;
    EXPECT_EQ(run_upd_rollback(folder, &started), 12);
    EXPECT_FALSE(started);
    EXPECT_FALSE(exists(host + ".ran")) << "the host's program ran";
    const std::string said =
        std::string("The rollback program UpdRollBack could not be started: ") + c.said;
    EXPECT_NE(read_file(support_log).find(said), std::string::npos) << read_file(support_log);
}

std::vector<testing::ProgramInPlace> rollback_programs_in_place() {
    std::vector<testing::ProgramInPlace> rows;
    for (const testing::ProgramInPlace& row : testing::programs_in_place())
        if (std::string(row.program).find('/') == std::string::npos) rows.push_back(row);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Things, RollbackProgramInPlace,
                         ::testing::ValuesIn(rollback_programs_in_place()),
                         [](const auto& info) { return std::string(info.param.name); });

// A package.xml of the given category whose firmware wrapper does or does not
// support rollback.
std::string descriptor(const std::string& category, bool rollback) {
    return utf16le(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<SoftwareComponent vendorVersion=\"1.0\">"
        "<LUCategory value=\"" +
        category +
        "\"/><FMPWrappers><FMPWrapperInformation><Update supported=\"true\" rollback=\"" +
        (rollback ? "true" : "false") + "\"/></FMPWrapperInformation></FMPWrappers>" +
        "</SoftwareComponent>\n");
}

struct FrameworkCase {
    const char* name;
    bool k17;
    std::string category;  // empty: no package.xml
    bool wrapper_rollback;
    bool attempted;        // rollback_attempt.txt present
    int redfish_rollback;  // -1: no PIEConfig.xml
    std::vector<std::string> payload;
    bool runs;
    std::string line;
    friend std::ostream& operator<<(std::ostream& os, const FrameworkCase& c) {
        return os << c.name;
    }
};

class FrameworkRollback : public RollbackModule,
                          public ::testing::WithParamInterface<FrameworkCase> {};

TEST_P(FrameworkRollback, RunsTheProgramOnlyWhenPackageAndServerRequireIt) {
    const FrameworkCase& c = GetParam();
    fake.k17_or_higher = c.k17;
    if (!c.category.empty())
        write_file(folder + "/package.xml", descriptor(c.category, c.wrapper_rollback));
    if (c.attempted) write_file(folder + "/rollback_attempt.txt", "");
    if (c.redfish_rollback >= 0) {
        write_file(folder + "/PIEConfig.xml", "<PIEConfig><RedfishRollbackRequired>" +
                                                  std::to_string(c.redfish_rollback) +
                                                  "</RedfishRollbackRequired></PIEConfig>");
    }
    // The program comes with the package's "updaterollback" folder, which is
    // flattened into the folder root first.
    fs::create_directories(folder + "/updaterollback");
    write_executable(folder + "/updaterollback/UpdRollBack",
                     "#!/bin/sh\ncp UpdRollBack.lst seen.lst\n");

    SelfExtractableController controller;
    controller.extraction_dir = folder;
    controller.payload_files = c.payload;
    EXPECT_FALSE(rollback_through_framework(controller)) << "nothing left undone without a stop";

    EXPECT_TRUE(exists(folder + "/UpdRollBack")) << "flattened whatever follows";
    EXPECT_EQ(exists(folder + "/seen.lst"), c.runs);
    if (c.runs) {
        std::string expected;
        for (const auto& name : c.payload) expected += "./" + name + "\n";
        EXPECT_EQ(read_file(folder + "/seen.lst"), expected);
    }
    EXPECT_TRUE(logged(c.line)) << debug_text();

    // Once the run is ending no program starts. The server's generation is
    // the one the run learnt earlier: a rollback due by that generation's
    // rule is left undone and said so, one that was never due is not.
    fs::remove(folder + "/seen.lst");
    stop_installers();
    EXPECT_EQ(rollback_through_framework(controller), c.runs);
    EXPECT_FALSE(exists(folder + "/seen.lst"));

    // Without an earlier answer the generation is not known: a rollback that
    // either generation's rule asks for may be due, and counts as left undone.
    fake.generation_not_known = true;
    const bool network = c.category == "Network" || c.category == "Fibre Channel";
    const bool either = !c.payload.empty() && (c.redfish_rollback == 1 ||
                                               (!c.attempted && network && c.wrapper_rollback));
    EXPECT_EQ(rollback_through_framework(controller), either);
    EXPECT_FALSE(exists(folder + "/seen.lst"));
    testing::reset_installer_stop_for_testing();
}

const char* const kK17NotSupported =
    "UpdRollBack through framework: K17 Redfish UpdRollBack is not supported, framework need not "
    "rollback.";

INSTANTIATE_TEST_SUITE_P(
    Decisions, FrameworkRollback,
    ::testing::Values(
        FrameworkCase{"K17RequiredWhateverTheCategory",
                      true,
                      "BIOS",
                      false,
                      false,
                      1,
                      {"a.img", "b.img"},
                      true,
                      "UpdRollBack through framework: K17 Redfish UpdRollBack is supported, "
                      "framework need to do rollback."},
        FrameworkCase{
            "K17NotRequired", true, "Network", true, false, 0, {"a.img"}, false, kK17NotSupported},
        FrameworkCase{"K17WithoutConfiguration",
                      true,
                      "Network",
                      true,
                      false,
                      -1,
                      {"a.img"},
                      false,
                      kK17NotSupported},
        FrameworkCase{"PreK17AttemptedByTheInstaller",
                      false,
                      "Network",
                      true,
                      true,
                      -1,
                      {"a.img"},
                      false,
                      "UpdRollBack through framework: UpdRollBack done by IE module, framework "
                      "need not rollback."},
        FrameworkCase{"PreK17WithoutDescriptor",
                      false,
                      "",
                      false,
                      false,
                      -1,
                      {"a.img"},
                      false,
                      "UpdRollBack through Framework:  Package.xml is absent."},
        FrameworkCase{"PreK17NotANetworkModule",
                      false,
                      "BIOS",
                      true,
                      false,
                      -1,
                      {"a.img"},
                      false,
                      "UpdRollBack through Framework:  Module is NOT-NIC, hence framework not "
                      "attempting rollback."},
        FrameworkCase{"PreK17NetworkWithoutWrapperRollback",
                      false,
                      "Network",
                      false,
                      false,
                      -1,
                      {"a.img"},
                      false,
                      "UpdRollBack through Framework:  Rollback is not supported, hence not "
                      "needed by framework."},
        FrameworkCase{"PreK17FibreChannelRollsBack",
                      false,
                      "Fibre Channel",
                      true,
                      false,
                      -1,
                      {"a.img", "sub/b.img"},
                      true,
                      "UpdRollBack through framework: containt of lst file : [\"a.img\", "
                      "\"sub/b.img\"]"},
        FrameworkCase{"NoPayloadNoRun",
                      false,
                      "Network",
                      true,
                      false,
                      -1,
                      {},
                      false,
                      "UpdRollBack through framework: UpdRollBack.lst file could not be created."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon
