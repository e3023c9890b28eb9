// A run told to end (SIGTERM; right after the last move, every signal that
// ends a run) once the package is unpacked, at each step that still copies or
// walks files: the --extract copy of l64/, its execute bits and its moves
// into the named folder, the same two steps when an update prepares its
// folder, and an update's copy of the payload folder on a K17 server. The run
// is held where the signal is to come (a test-only preload, pause_at_line.cpp):
// at the step's first log line, or, for a copy, at its write of a block in the
// middle of a large member that holds a marker there; the signal is sent and
// the run let go on. It is held again once the step is over, and what the step
// did in between is counted: bytes written (from the kernel's count of the
// process's writes), entries changed or moved. Each step stops at its next
// block or entry: a stopped --extract leaves in the named folder only what it
// had moved there before the signal, names it, says that it was stopped and
// ends with exit code 1; a signal after its last move, from the very line that
// says it was made on, no longer fails it. The moves are stopped on tmpfs (the
// sandbox's /tmp) and on the build tree's own file system (/mnt).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "k17_package_runs.h"
#include "pause_points.h"
#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

const std::string kDrop = "/tmp/drop";
const std::string kPauseDir = "/tmp/pause";
// The large member each step meets: zeros, which unpack in moments, with a
// marker a little past its first MiB, well inside one block of any copy.
constexpr std::size_t kLargeBytes = std::size_t{32} << 20;
constexpr std::size_t kMarkerAt = (std::size_t{1} << 20) + 100;
const std::string kMarker = "QUON-STOP-TEST-MARKER";
// What a step that stopped at its next block may have written, log lines
// included.
constexpr std::uint64_t kStoppedBytes = std::uint64_t{4} << 20;

struct StopAt {
    std::string name;
    std::vector<std::string> args;  // after the package file
    // The places the run is held at, in order, separated by "|": the signal
    // comes at the last but one, what the step did is counted at the last.
    std::string held_at;
    // What the step must have left undone: a shell command, run as root at
    // the last place, that prints nothing when it was left undone ("": bytes
    // only).
    std::string undone;
    std::string printed;  // the whole console output, a regular expression ("": not looked at)
    int exit_code = 1;
    // The named folder and how many entries the run leaves in it.
    std::string folder = "";
    int entries_left = 0;
    std::string says = "";        // a console line the run must print ("": none)
    std::string signal = "TERM";  // the signal sent, as kill names it
    friend std::ostream& operator<<(std::ostream& os, const StopAt& s) { return os << s.name; }
};

std::string stopped_in(const std::string& folder) {
    return "Extraction of the package into " + folder +
           " failed: extraction stopped: the run is ending\n";
}
const std::string kStopped = stopped_in(kDrop);
// Before the run removes, in its own folder, what it did not place, and
// before it removes that folder.
const std::string kClearing = "get_is_extract_path_set() - Removing what the run did not place";
const std::string kRemoving = "get_is_extract_path_set() - Removing the folder the run worked in";
const std::string kEnded = "main() - Ended by signal 15";
// What an update stopped while it prepares its folder prints, as every stop
// before the update does (a regular expression).
const std::string kUpdateStopped =
    "\nThe run was ended by a signal before the update\\.\nUpdate was not applied\n";
const std::string kMoved = "get_is_extract_path_set() - Moved ";
const std::string kOwnFolder = kDrop + "/.quon-extract-*";
// A folder on the build tree's own file system.
const std::string kDiskDrop = "/mnt/drop";
// The entries the package below places: the sample package's eight and
// large.bin, copied up out of l64/.
constexpr int kPlacedEntries = 9;
const std::string kEntryName = "[^ ,]+";

// `count` times the line of a move, as held_at takes them.
std::string moves(int count) {
    std::string held;
    for (int i = 0; i < count; ++i) {
        if (i > 0) held += '|';
        held += kMoved;
    }
    return held;
}

// The console line naming `count` entries placed in `folder`.
std::string placed_in(const std::string& folder, int count) {
    std::string names = kEntryName;
    for (int i = 1; i < count; ++i) {
        names += ", ";
        names += kEntryName;
    }
    return "Entries placed in " + folder + ", which stay there: " + names + "\n";
}

// A signal at the debug line that follows the last move: every entry is in
// place, and the run succeeds.
StopAt AtTheLineAfterTheLastMove(const std::string& where, const std::string& folder,
                                 const std::string& signal) {
    return {"AtTheLineAfterTheLastMove" + where,
            {"--extract", folder},
            moves(kPlacedEntries) + "|" + kRemoving,
            "",
            "Successfully extracted to " + folder + "\n",
            0,
            folder,
            kPlacedEntries,
            "",
            signal};
}

const std::vector<StopAt> kStops = {
    // The copy of the large member out of l64/ stops at the block after the
    // marker.
    {"CopyOfL64",
     {"--extract", kDrop},
     "correct_dir_structure() - Begin|" + kMarker + "|" + kClearing,
     "ls " + kOwnFolder + "/large.bin 2>/dev/null",
     kStopped},
    // No entry gets its execute bits.
    {"ExecuteBits",
     {"--extract", kDrop},
     "add_execute_permission() - Begin|" + kClearing,
     "find " + kOwnFolder + " -type f ! -perm -u+x | grep -q . || echo 'every file got them'",
     kStopped},
    // Nothing is moved into the named folder.
    {"Moves",
     {"--extract", kDrop},
     "get_is_extract_path_set() - Moving the package into |" + kClearing,
     "ls -A " + kDrop + " | grep -v '^.quon-extract-'",
     kStopped},
    // Nothing more is moved after the first move; what it moved stays.
    {"MovesAfterTheFirst",
     {"--extract", kDrop},
     moves(1) + "|" + kRemoving,
     "",
     kStopped + placed_in(kDrop, 1),
     1,
     kDrop,
     1},
    {"MovesAfterTheFirstOnDisk",
     {"--extract", kDiskDrop},
     moves(1) + "|" + kRemoving,
     "",
     stopped_in(kDiskDrop) + placed_in(kDiskDrop, 1),
     1,
     kDiskDrop,
     1},
    // Before the last move the work is not settled yet: the run fails, and
    // all it placed stays.
    {"BeforeTheLastMoveOnDisk",
     {"--extract", kDiskDrop},
     moves(kPlacedEntries - 1) + "|" + kRemoving,
     "",
     stopped_in(kDiskDrop) + placed_in(kDiskDrop, kPlacedEntries - 1),
     1,
     kDiskDrop,
     kPlacedEntries - 1},
    // The last move settles the outcome: a signal at the line that says it
    // was made, whichever signal, no longer fails the run.
    AtTheLineAfterTheLastMove("OnDisk", kDiskDrop, "TERM"),
    AtTheLineAfterTheLastMove("OnDiskByCtrlC", kDiskDrop, "INT"),
    AtTheLineAfterTheLastMove("OnDiskByHangUp", kDiskDrop, "HUP"),
    AtTheLineAfterTheLastMove("OnDiskByCtrlBackslash", kDiskDrop, "QUIT"),
    AtTheLineAfterTheLastMove("OnTmpfs", kDrop, "TERM"),
    AtTheLineAfterTheLastMove("OnTmpfsByCtrlC", kDrop, "INT"),
    AtTheLineAfterTheLastMove("OnTmpfsByHangUp", kDrop, "HUP"),
    AtTheLineAfterTheLastMove("OnTmpfsByCtrlBackslash", kDrop, "QUIT"),
    // Just after the last move the work is done: the run succeeds.
    {"JustAfterTheLastMoveOnDisk",
     {"--extract", kDiskDrop},
     kRemoving + "|handle_cmd_args() - get_is_extract_path_set return code: ",
     "",
     "Successfully extracted to " + kDiskDrop + "\n",
     0,
     kDiskDrop,
     kPlacedEntries},
    // The same steps of an update's preparation: the run ends there and says
    // that a signal ended it before the update, no later step (no inventory)
    // following.
    {"CopyOfL64InAnUpdate",
     {"-q"},
     "correct_dir_structure() - Begin|" + kMarker + "|" + kEnded,
     "",
     kUpdateStopped},
    {"ExecuteBitsInAnUpdate",
     {"-q"},
     "add_execute_permission() - Begin|" + kEnded,
     "find /tmp/*-*-*-*-* -type f ! -perm -u+x | grep -q . || echo 'every file got them'",
     kUpdateStopped},
    // The copy of the large member out of payload/ stops at the block after
    // the marker, and says why the run ends there.
    {"CopyOfThePayloadOnK17",
     {"-q"},
     "System is K17 Copying the contents of the payload directory.|" + kMarker + "|" + kEnded,
     "",
     "",
     1,
     "",
     0,
     "Copy the contents of the payload directory failed: the run is ending"},
};

class StopAfterTheUnpacking : public SamplePackageRuns,
                              public ::testing::WithParamInterface<StopAt> {
  protected:
    // The sample package with a large member in l64/ and in payload/, on a
    // K17 server whose controller is not asked over Redfish.
    void SetUp() override {
        SamplePackageRuns::SetUp();
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        std::string large(kLargeBytes, '\0');
        large.replace(kMarkerAt, kMarker.size(), kMarker);
        write_file(dir / "l64" / "large.bin", large);
        write_file(dir / "payload" / "large.bin", large);
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        box_ = std::make_unique<Sandbox>(
            io_, Sandbox::Options{.sim_options = {"--generation", "60", "--bmc-kind", "openbmc"}});
    }
};

TEST_P(StopAfterTheUnpacking, TheStepStopsAtItsNextBlockOrEntry) {
    const StopAt& c = GetParam();
    shell("mkdir -m 0700 " + kPauseDir + " && mkdir " + kDrop + " " + kDiskDrop);
    std::vector<std::string> argv = {"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                     "QUON_PAUSE_TEXT=" + c.held_at, "QUON_PAUSE_DIR=" + kPauseDir,
                                     kPackage};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process held = box_->start(argv, {.timeout = std::chrono::seconds(240)});
    const std::size_t points = pause_points(c.held_at);
    std::size_t reached = 0;
    std::string pid, left;
    std::uint64_t at_signal = 0, at_end = 0;
    for (std::size_t i = 1; i <= points; ++i) {
        const std::string suffix = pause_suffix(i);
        if (!wait_until([&] { return inside(kPauseDir + "/paused" + suffix).has_value(); },
                        std::chrono::seconds(120)))
            break;
        ++reached;
        if (pid.empty()) pid = output_of("head -n1 " + kPauseDir + "/paused | tr -d '\\n'");
        if (i + 1 == points) {
            at_signal = io_count(pid, "wchar");
            shell("kill -" + c.signal + " " + pid);
        } else if (i == points) {
            at_end = io_count(pid, "wchar");
            if (!c.undone.empty()) left = output_of(c.undone);
        }
        shell("touch " + kPauseDir + "/resume" + suffix);
    }
    const Result r = held.finish();
    ASSERT_EQ(reached, points) << "the run never reached all of \"" << c.held_at << "\"\n"
                               << r.out << r.err;

    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_LT(at_end - at_signal, kStoppedBytes) << "the step went on after the signal";
    EXPECT_EQ(left, "") << "done after the signal";
    if (!c.printed.empty()) {
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.printed))) << r.out;
    }
    if (!c.says.empty()) {
        EXPECT_NE(r.out.find("\n" + c.says + "\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("Successfully extracted") == std::string::npos, c.exit_code != 0) << r.out;
    const std::string folder = c.folder.empty() ? kDrop : c.folder;
    EXPECT_EQ(output_of("ls -A " + folder + " | grep -vc '^.quon-extract-'"),
              std::to_string(c.entries_left) + "\n")
        << "the named folder holds only what the run had placed";
    EXPECT_EQ(output_of("ls -A " + folder + " | grep -c '^.quon-extract-'"), "0\n")
        << "the run's own folder";
    EXPECT_EQ(output_of("find " + folder + " -mindepth 1 ! -user root"), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, StopAfterTheUnpacking, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quon::e2e
