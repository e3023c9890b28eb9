// The sample package whose update installer fails and leaves, under the
// names the shut-down reads (the package copy temp.exe and a log,
// trace.log), things that are not regular files: a FIFO nobody writes, a
// link to /dev/zero, a folder. The run reads none of them: it says what
// each is in its logs and ends as a failed update, with its exit code, its
// extraction folder removed and its lock gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "k17_package_runs.h"
#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

const std::string kOutcomeUnknown = "The outcome of the update is not known";

struct Row {
    const char* name;
    const char* leaves;  // shell lines the installer runs in its working folder
    const char* kind;    // what the run says each one is
    friend std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }
};

const Row kRows[] = {
    {"Fifos", "mkfifo temp.exe trace.log", "a FIFO"},
    {"LinksToDevZero", "ln -s /dev/zero temp.exe && ln -s /dev/zero trace.log", "a symbolic link"},
    {"Folders", "mkdir temp.exe trace.log", "a folder"},
};

// The sample package with `anchor` in its installer `installer` (below l64/)
// replaced by `replacement`.
class EditedSamplePackage : public SamplePackageRuns {
  protected:
    void build_edited(const std::string& installer, const std::string& anchor,
                      const std::string& replacement) {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        const fs::path path = dir / "l64" / installer;
        std::string text = *read_file(path);
        const auto at = text.find(anchor);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, anchor.size(), replacement);
        write_file(path, text);
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
    }
};

class InstallerLeftovers : public EditedSamplePackage, public ::testing::WithParamInterface<Row> {
  protected:
    // The sample package, its update installer printing no result document
    // after it left what `row` says.
    void build(const Row& row) {
        build_edited("qsupdate", "cat <<XML", std::string(row.leaves) + "\ncat >/dev/null <<XML");
    }
};

TEST_P(InstallerLeftovers, AreNotReadAndTheRunEnds) {
    const Row& row = GetParam();
    build(row);
    // The harness's cap on the wait is only a fail-safe: a run that read
    // them would never end.
    const Result r = run({"-q"});
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(kOutcomeUnknown), std::string::npos) << r.out;
    EXPECT_EQ(left_behind(), "");
    const RunnerLogs l = logs();
    EXPECT_FALSE(l.lock.has_value());
    EXPECT_TRUE(l.debug_log_names.empty()) << "the debug log was folded and deleted";
    ASSERT_TRUE(l.support_log.has_value());
    for (const char* name : {"/temp.exe is ", "/trace.log is "}) {
        EXPECT_NE(
            l.support_log->find(name + std::string(row.kind) + ", not a regular file: not read"),
            std::string::npos)
            << name << "\n"
            << *l.support_log;
    }
    EXPECT_NE(l.support_log->find("trace.log Starts here"), std::string::npos) << *l.support_log;
}

// The inventory installer replaces a document the run reads after it (the
// installer configuration, read again for the update) by a FIFO nobody
// writes: the run does not wait on it, ends as a failed update with its exit
// code, and says why.
class DocumentLeftByInventory : public EditedSamplePackage {
  protected:
    // The sample package, its inventory installer running `lines` first.
    void build(const std::string& lines) {
        build_edited("qsinv", "cat <<'XML'", lines + "\ncat <<'XML'");
    }
};

TEST_F(DocumentLeftByInventory, AFifoInPlaceOfADocumentEndsTheRunSaid) {
    build("rm -f PIEConfig.xml && mkfifo PIEConfig.xml");
    const Result r = run({"-q"});
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Update execution failed"), std::string::npos) << r.out;
    EXPECT_EQ(left_behind(), "");
    const RunnerLogs l = logs();
    EXPECT_FALSE(l.lock.has_value());
    ASSERT_TRUE(l.support_log.has_value());
    EXPECT_NE(
        l.support_log->find("The installer configuration PIEConfig.xml is not read: it is a FIFO"),
        std::string::npos)
        << *l.support_log;
}

INSTANTIATE_TEST_SUITE_P(Installers, InstallerLeftovers, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

const std::string kPauseDir = "/tmp/pause";
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A failing update whose installer leaves, where the shut-down reads, large
// sparse files: a trace log, the package copy. /var/log is a partition of
// 64 MiB, which a copy of such a file whole would fill many times over.
class LargeLeftovers : public EditedSamplePackage {
  protected:
    void build(const std::string& leaves) {
        build_edited("qsupdate", "cat <<XML", leaves + "\ncat >/dev/null <<XML");
        shell("mount -t tmpfs -o size=64m,mode=0755 tmpfs /var/log");
    }
};

struct LeftoverLogsRow {
    const char* name;
    const char* leaves;  // shell lines of the installer
    std::string said;    // what the support log says of what it left out
    // The most the support log, and all /var/log, hold after the run: what
    // the copies may add and the run's own lines (a few tens of KiB).
    std::uint64_t most;
    friend std::ostream& operator<<(std::ostream& os, const LeftoverLogsRow& r) {
        return os << r.name;
    }
};

// What all the copies of one run add at most (the logger's kCopiedLogsBytes).
constexpr std::uint64_t kCopiesBound = 4 * kMiB;

const LeftoverLogsRow kLeftoverLogsRows[] = {
    // A sparse trace log of 400 MiB, its zeros NUL bytes that the logs write
    // as five bytes each: the logs carry a mebibyte of them so written, and
    // a line that says how much was left out, as of an installer's output.
    {"ASparseTraceLog", "truncate -s 400M trace.log",
     "\n  | [" + std::to_string(400 * kMiB - kMiB / 5) + " more bytes of the file left out]\n",
     kMiB + kMiB / 4},
    // Ten logs of 1.2 MB of ESC bytes, each written as six: the first four
    // copied fill what the copies of a run may add, the files after them
    // (the rest of these and the package's own logs) are named.
    {"TenLogsOfEscBytes",
     "for i in 0 1 2 3 4 5 6 7 8 9; do head -c 1200000 /dev/zero | tr '\\0' '\\033' "
     ">trace$i.log; done",
     " more files of the extraction folder left out: ", kCopiesBound + kMiB / 4},
};

class LargeLeftoverLogs : public LargeLeftovers,
                          public ::testing::WithParamInterface<LeftoverLogsRow> {};

TEST_P(LargeLeftoverLogs, GrowTheLogsByAtMostTheBound) {
    const LeftoverLogsRow& row = GetParam();
    build(row.leaves);
    const Result r = run({"-q"});
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(kOutcomeUnknown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("The log file "), std::string::npos) << "every log was written\n" << r.out;
    EXPECT_EQ(left_behind(), "");
    const RunnerLogs l = logs();
    EXPECT_TRUE(l.debug_log_names.empty()) << "the debug log was folded and deleted";
    ASSERT_TRUE(l.support_log.has_value() && l.package_log.has_value());
    EXPECT_NE(l.support_log->find(row.said), std::string::npos) << l.support_log->substr(
        l.support_log->size() - std::min<std::size_t>(l.support_log->size(), 4000));
    EXPECT_LT(l.support_log->size(), row.most);
    const std::string used = output_of("du -sb /var/log | cut -f1");
    EXPECT_LT(std::stoull(used), row.most) << used;
}

INSTANTIATE_TEST_SUITE_P(Logs, LargeLeftoverLogs, ::testing::ValuesIn(kLeftoverLogsRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct StopRow {
    const char* name;
    const char* leaves;   // shell lines of the installer
    const char* held_at;  // the line the run is held at when SIGTERM comes
    const char* said;     // what the support log says of the step it stopped
    friend std::ostream& operator<<(std::ostream& os, const StopRow& r) { return os << r.name; }
};

const StopRow kStopRows[] = {
    {"TraceLogCopy", "truncate -s 400M trace.log", "trace.log Starts here",
     // its first block, and a line for the rest
     "\n  | [419364864 more bytes of the file left out]\n"},
    {"TempExeDigest", "truncate -s 2G temp.exe", "delete_temp_dir -begin",
     "/temp.exe: the run is ending\n"},
};

class LargeLeftoversStop : public LargeLeftovers, public ::testing::WithParamInterface<StopRow> {};

// SIGTERM comes as the shut-down begins to read such a file: the copy reads
// no block past its first, the digest no further block, and the run ends,
// its folder removed. Counted in the bytes the run reads from the
// signal to its closing lines: a block, where the whole read was hundreds of
// megabytes or gigabytes.
TEST_P(LargeLeftoversStop, SigtermEndsTheReadAtItsNextBlock) {
    const StopRow& row = GetParam();
    build(row.leaves);
    shell("mkdir -m 0700 " + kPauseDir);
    Process held = box_->start({"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                "QUON_PAUSE_TEXT=" + std::string(row.held_at) + "|<< PACKAGE LOG (",
                                "QUON_PAUSE_DIR=" + kPauseDir, kPackage, "-q"},
                               {.timeout = std::chrono::seconds(240)});
    std::string pid;
    std::uint64_t at_signal = 0, at_end = 0;
    int reached = 0;
    for (const std::string suffix : {"", "-2"}) {
        if (!wait_until([&] { return inside(kPauseDir + "/paused" + suffix).has_value(); },
                        std::chrono::seconds(120)))
            break;
        ++reached;
        if (pid.empty()) pid = output_of("head -n1 " + kPauseDir + "/paused | tr -d '\\n'");
        if (suffix.empty()) {
            at_signal = io_count(pid, "rchar");
            shell("kill -TERM " + pid);
        } else {
            at_end = io_count(pid, "rchar");
        }
        shell("touch " + kPauseDir + "/resume" + suffix);
    }
    const Result r = held.finish();
    ASSERT_EQ(reached, 2) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_LT(at_end - at_signal, kMiB / 2) << "the read went on after the signal";
    EXPECT_EQ(left_behind(), "");
    const RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    EXPECT_NE(l.support_log->find(row.said), std::string::npos) << *l.support_log;
    EXPECT_EQ(l.support_log->find("SHA-256 hash of"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Reads, LargeLeftoversStop, ::testing::ValuesIn(kStopRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
