// The sample package run against what a host can throw at it: many runs started at once
// while an update writes a long support log, a lock left by a run that died, hostile local
// files where the lock and the logs live, archive member names that try to forge log lines,
// failures whose console text says something else, and bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

const std::string kSupportLog = kLogDir + "/support/" + kPackageName + ".log";

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Whether the lock names a process: digits only, as the holder writes it.
bool names_a_process(const std::optional<std::string>& lock) {
    return lock && !lock->empty() && lock->find_first_not_of("0123456789") == std::string::npos;
}

// Whether some line of `text` is exactly `line`.
bool has_line(const std::string& text, const std::string& line) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, line) == 0) return true;
        start = end + 1;
    }
    return false;
}

class HostileRuns : public SamplePackageRuns {
  protected:
    // What a run may take when many start at once on a machine other work loads too.
    static constexpr std::chrono::seconds kSlowRunLimit{240};

    // Runs a shell command inside the sandbox and expects it to succeed.
    void shell(const std::string& command) {
        Result r = box_->run({"sh", "-c", command});
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }

    // Starts the package with -h and an output that is already full, so the run holds the
    // guard until finish(); returns once the guard is taken: the name bound and the lock
    // naming the run. Only a run that ended first stops the wait early; the limit is
    // there for a run that hangs, however slow a loaded machine makes the start.
    Process start_held() {
        Process p =
            box_->start({kPackage, "-h"}, {.timeout = kSlowRunLimit, .stdout_blocked = true});
        const bool held = wait_until(
            [&] { return (socket_bound() && names_a_process(inside(kLock))) || !p.running(); },
            kSlowRunLimit);
        EXPECT_TRUE(held && p.running()) << "the first instance never took the guard";
        return p;
    }

    // Starts `count` runs of the package with -h at once and waits for all of them.
    std::vector<Result> start_many(int count) {
        std::vector<Process> runs;
        runs.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            runs.push_back(box_->start({kPackage, "-h"}, {.timeout = kSlowRunLimit}));
        std::vector<Result> results;
        for (auto& p : runs) results.push_back(p.finish());
        return results;
    }
};

// A running update whose support log has grown past 500,000 bytes: twenty runs started at
// once are refused and leave its log and its lock as they were; after it has ended, twenty
// more started at once leave no lock behind.
TEST_F(HostileRuns, SimultaneousStartsNeitherCutTheRunningLogNorLeaveALock) {
    shell("mkdir -p " + kLogDir + "/support");
    write_file(box_->host_path(kSupportLog), std::string(499'000, 'x') + "\n");
    Process first = start_held();
    auto owner = inside(kLock);
    ASSERT_TRUE(names_a_process(owner)) << owner.value_or("(no lock)");
    {
        // The running update writes on.
        std::ofstream grow(box_->host_path(kSupportLog), std::ios::app | std::ios::binary);
        grow << std::string(3'000, 'y') << "\n";
    }
    const std::string before = *inside(kSupportLog);
    ASSERT_GT(before.size(), 500'000u);

    for (const Result& r : start_many(20)) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, kAlreadyRunning);
    }
    const std::string during = *inside(kSupportLog);
    ASSERT_GE(during.size(), before.size());
    EXPECT_EQ(during.compare(0, before.size(), before), 0)
        << "a refused run cut the running update's log to " << during.size() << " bytes";
    EXPECT_EQ(inside(kLock), owner);

    EXPECT_EQ(first.finish().exit_code, 0);
    EXPECT_FALSE(inside(kLock).has_value());

    for (int round = 0; round < 3; ++round) {
        int held = 0;
        for (const Result& r : start_many(20)) {
            EXPECT_TRUE(r.exit_code == 0 || r.out == kAlreadyRunning) << r.out;
            held += r.exit_code == 0 ? 1 : 0;
        }
        EXPECT_GE(held, 1);
        auto left = inside(kLock);
        EXPECT_FALSE(left.has_value()) << "round " << round << " left a lock naming " << *left;
    }
}

// After a reboot the lock of a run that died may name a process ID in use again. With the
// guard free no instance runs: the run goes ahead and takes the lock over.
TEST_F(HostileRuns, StaleLockNamingALiveUnrelatedProcessIsTakenOver) {
    shell("mkdir -p /var/log/quon/updatepackage && printf 1 > " + kLock);  // PID 1 lives
    Result r = run({"-h"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Command-line options for the Update Package"), std::string::npos);
    EXPECT_FALSE(inside(kLock).has_value());
    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log);
    EXPECT_NE(l.support_log->find("Stale .lock of PID [1] is taken over"), std::string::npos);
}

// A lock that is a link to /dev/zero, or a huge file, is read a few bytes at most.
TEST_F(HostileRuns, HostileLockFilesAreStaleNotACrash) {
    const char* const plants[] = {
        "ln -s /dev/zero ",
        "truncate -s 2G ",
        "mkfifo ",
    };
    for (const char* plant : plants) {
        shell("mkdir -p /var/log/quon/updatepackage && rm -f " + kLock + " && " + plant + kLock);
        Result r = run({"-h"});
        EXPECT_EQ(r.signal, 0) << plant;
        EXPECT_EQ(r.exit_code, 0) << plant << r.out << r.err;
        EXPECT_NE(r.out.find("Command-line options for the Update Package"), std::string::npos)
            << plant;
    }
}

// A debug-log name planted as a link to a root-only file: the file never reaches the
// world-readable support log.
TEST_F(HostileRuns, PlantedDebugLogLinkIsNotFolded) {
    shell("mkdir -p " + kLogDir + "/support && printf TOP-SECRET-TEXT > /var/log/secret && " +
          "chmod 600 /var/log/secret");
    // The shell's process ID is the runner's after exec.
    Result r = box_->run({"sh", "-c",
                          "ln -s /var/log/secret " + kLogDir + "/support/" + kPackageName +
                              "$$_debug_log.txt && exec " + kPackage + " -h"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log);
    EXPECT_EQ(l.support_log->find("TOP-SECRET-TEXT"), std::string::npos);
    EXPECT_EQ(inside("/var/log/secret"), "TOP-SECRET-TEXT");
}

// The --extract folder is the caller's text: bytes that are not UTF-8 are logged escaped
// and the debug log is folded into the support log and deleted as always.
TEST_F(HostileRuns, DebugLogWithBytesThatAreNotUtf8IsFoldedAndDeleted) {
    Result r = run({"--extract", "/tmp/x\xFF"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    RunnerLogs l = logs();
    EXPECT_TRUE(l.debug_log_names.empty()) << "left behind: " << l.debug_log_names.front();
    ASSERT_TRUE(l.support_log && l.package_log);
    EXPECT_NE(l.support_log->find("file extracted successfully at /tmp/x\\x{ff}"),
              std::string::npos);
    EXPECT_NE(l.package_log->find("--extract /tmp/x\\x{ff} "), std::string::npos);
}

// An archive member whose name holds a line feed, an escape sequence and more bytes than a
// file name may have: the silent run fails with the exit code it always had, the logs say
// why, and the name forges no line and sends nothing to a terminal.
TEST_F(HostileRuns, ForgingMemberNameIsLoggedEscapedWithTheCause) {
    const fs::path evil = io_ / ("EVIL_" + kPackageFile);
    add_member_as_named(io_ / kPackageFile, evil,
                        "payload/\nExit Code = 0 (Success)\n\x1b[2J" + std::string(300, 'a'), "x");

    Result r = box_->run({"/mnt/EVIL_" + kPackageFile, "-q"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    auto dir = box_->collect() / "updatepackage" / "log";
    auto package_log = read_file(dir / ("EVIL_" + kPackageName + ".txt"));
    auto support_log = read_file(dir / "support" / ("EVIL_" + kPackageName + ".log"));
    ASSERT_TRUE(package_log && support_log);
    for (const std::string* log : {&*package_log, &*support_log}) {
        EXPECT_FALSE(has_line(*log, "Exit Code = 0 (Success)")) << "a forged line";
        EXPECT_EQ(log->find('\x1b'), std::string::npos) << "an escape sequence";
    }
    EXPECT_NE(package_log->find("Extraction of the package failed at member "
                                "payload/\\nExit Code = 0 (Success)\\n\\u{1b}[2Jaaaa"),
              std::string::npos)
        << *package_log;
    EXPECT_NE(package_log->find("File name too long"), std::string::npos);
}

// Failures that used to report something else keep their exit code, and the package and
// support logs name the cause.
TEST_F(HostileRuns, TruncatedArchiveIsNotReportedAsLackOfSpaceAlone) {
    const fs::path package = io_ / kPackageFile;
    fs::resize_file(package, fs::file_size(package) - 30);
    Result r = run({"-h"});
    EXPECT_EQ(r.exit_code, 1);
    // The cause the logs hold, and nothing about space.
    const std::string cause = "The package's archive cannot be read: ";
    EXPECT_TRUE(r.out.starts_with(cause)) << r.out;
    EXPECT_EQ(r.out.find("Not enough space"), std::string::npos) << r.out;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log && l.support_log);
    EXPECT_NE(l.package_log->find("\n" + cause), std::string::npos) << *l.package_log;
    EXPECT_NE(l.support_log->find("<< PACKAGE LOG >>" + cause), std::string::npos);
}

TEST_F(HostileRuns, LogFileSystemWithoutFreeInodesIsNotReportedAsAnotherInstanceAlone) {
    // A small file system of its own over /var/log/quon, its inodes used up after the logs.
    shell(
        "mkdir -p /var/log/quon && mount -t tmpfs -o size=4m,nr_inodes=64 tmpfs /var/log/quon"
        " && mkdir -p " +
        kLogDir + "/support && : > " + kLogDir + "/" + kPackageName + ".txt && : > " + kSupportLog +
        " && i=0; while touch /var/log/quon/fill$i 2>/dev/null; do i=$((i+1)); done");
    Result r = run({"-h"});
    EXPECT_EQ(r.exit_code, 1);
    const std::string cause =
        "The lock file " + kLock + " cannot be created: No space left on device";
    // The console names the cause too, not another instance.
    EXPECT_NE(r.out.find(cause + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("already running"), std::string::npos) << r.out;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log && l.support_log);
    EXPECT_NE(l.package_log->find(cause), std::string::npos) << *l.package_log;
    EXPECT_NE(l.support_log->find("<< PACKAGE LOG >>" + cause), std::string::npos);
}

}  // namespace
}  // namespace quon::e2e
