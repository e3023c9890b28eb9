// A run told to end stops its extraction at the next block of the member being
// written, in a member written on the extracting thread as in a huge one
// written beside it, and before the next member whatever it is: the partial
// file goes, and the extraction fails saying why.
// The steps after it, the copy of l64/ and the execute bits, stop at their
// next entry alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/package_file.h"
#include "core/run_stop.h"
#include "core/testing_hooks.h"
#include "extractor/folder_layout.h"
#include "extractor/inside_folder.h"
#include "extractor/package_extractor.h"
#include "extractor/tree_copy.h"
#include "extractor_test_util.h"
#include "pathwalk/unique_fd.h"

namespace quon {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;

struct StopCase {
    const char* name;
    std::uint64_t member_bytes;  // zeros, deflated
    bool before;                 // the stop came before the extraction began
};

TEST(ExtractionStop, EndsAtTheNextBlockOfTheMemberBeingWritten) {
    ScratchLogs logs;
    TempDir dir;
    const std::string tree = dir / "tree";
    fs::create_directories(tree + "/payload");
    const StopCase cases[] = {
        {"BeforeASmallMember", 1u << 20, true},
        {"BeforeAHugeMember", 512u << 20, true},
        {"InTheMiddleOfAHugeMember", 512u << 20, false},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_run_ending_for_testing();
        const std::string package = dir / (std::to_string(c.member_bytes) + ".BIN");
        if (!fs::exists(package)) {
            const std::string member = tree + "/payload/zeros.bin";
            write_file(member, "");
            fs::resize_file(member, c.member_bytes);
            ASSERT_EQ(run({"zip", "-q", "-r", "-X", package, "."}, tree).status, 0);
        }
        bind_package_file(package);
        const std::string out = dir / (std::string(c.name) + "-out");
        fs::create_directories(out);

        // The written file as it stands once the stop was noted, and at the end.
        std::atomic<int> held{-1};
        off_t at_stop = 0;
        std::thread stopper;
        if (c.before) {
            note_run_ending();
        } else {
            stopper = std::thread([&] {
                const std::string written = out + "/payload/zeros.bin";
                int fd = -1;
                while ((fd = ::open(written.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
                    std::this_thread::yield();
                note_run_ending();
                struct stat st {};
                ::fstat(fd, &st);
                at_stop = st.st_size;
                held.store(fd);
            });
        }
        std::string why;
        const ExtractResult result = extract_package(out, &why);
        if (stopper.joinable()) stopper.join();

        EXPECT_EQ(result, ExtractResult::FailToExtract);
        // A stop that came first is seen at the first member, a folder here.
        const std::string stopped_at = c.before ? "payload/" : "payload/zeros.bin";
        EXPECT_TRUE(contains(why, stopped_at + ": extraction stopped: the run is ending")) << why;
        EXPECT_FALSE(fs::exists(out + "/payload/zeros.bin")) << "no partial file is left";
        if (c.before) {
            EXPECT_TRUE(fs::is_empty(out)) << "nothing is made after the stop";
        }
        if (held.load() >= 0) {
            struct stat st {};
            ASSERT_EQ(::fstat(held.load(), &st), 0);
            ::close(held.load());
            // What was decoded before the stop was seen: a few blocks at most.
            EXPECT_LE(st.st_size - at_stop, off_t{2} << 20) << at_stop << " then " << st.st_size;
            EXPECT_LT(st.st_size, static_cast<off_t>(c.member_bytes));
        }
        EXPECT_TRUE(contains(logs.debug_log(), "extracted! FailToExtract"));
    }
    reset_run_ending_for_testing();
}

// Once the run is ending, the copy of l64/ and the execute bits change
// nothing and say why.
TEST(ExtractionStop, TheStepsAfterItChangeNothingOnceTheRunIsEnding) {
    ScratchLogs logs;
    TempDir dir;
    fs::create_directories(dir / "l64");
    write_file(dir / "l64/tool", "tool");
    ASSERT_EQ(::chmod((dir / "l64/tool").c_str(), 0644), 0);
    const pathwalk::UniqueFd folder(open_folder_itself(dir.path()));
    ASSERT_TRUE(folder.valid());

    note_run_ending();
    const std::string copy = correct_dir_structure(folder.get(), dir.path(), "l64");
    std::string why;
    const bool bits_failed = add_execute_permission(folder.get(), dir.path(), &why);
    reset_run_ending_for_testing();

    EXPECT_TRUE(copy.ends_with(std::strerror(ECANCELED))) << copy;
    EXPECT_FALSE(fs::exists(dir / "tool"));
    EXPECT_TRUE(bits_failed);
    EXPECT_TRUE(why.ends_with(std::strerror(ECANCELED))) << why;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "l64/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The copy of a folder (a payload's, updaterollback/) looks for the stop
// before each entry it holds: once the run is ending, nothing more is made,
// not even the files that would take no block at all (empty ones) nor the
// folders below.
TEST(ExtractionStop, TheCopyOfAFolderMakesNothingMoreOnceTheRunIsEnding) {
    ScratchLogs logs;
    TempDir dir;
    for (const char* empty : {"tree/a", "tree/b", "tree/sub/c"}) {
        fs::create_directories((dir / empty).substr(0, (dir / empty).rfind('/')));
        write_file(dir / empty, "");
    }
    fs::create_directories(dir / "out");
    const pathwalk::UniqueFd from(open_folder_itself(dir.path()));
    const pathwalk::UniqueFd to(open_folder_itself(dir / "out"));
    ASSERT_TRUE(from.valid() && to.valid());

    note_run_ending();
    const std::string copy =
        copy_entry(from.get(), to.get(), "tree", dir / "tree", dir / "out/tree", "test");
    reset_run_ending_for_testing();

    EXPECT_EQ(copy, dir / "tree" + ": " + std::strerror(ECANCELED));
    // The folder itself, made before its first entry was looked at, and no more.
    EXPECT_TRUE(fs::is_directory(dir / "out/tree"));
    EXPECT_TRUE(fs::is_empty(dir / "out/tree"));
}

}  // namespace
}  // namespace quon
