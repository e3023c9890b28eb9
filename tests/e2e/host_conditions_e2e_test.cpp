// The sample package on hosts and under callers that are unusual but legitimate: a noexec
// /tmp mounted over another /tmp, a reader of the console that goes away, a /tmp or /opt
// too small for the package, a read-only /opt where /tmp cannot run programs. Each row
// first mounts what the host would have, inside the sandbox only.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class HostConditions : public SamplePackageRuns {};

struct Mounts {
    const char* name;
    const char* command;  // run inside the sandbox before the package
    friend std::ostream& operator<<(std::ostream& os, const Mounts& m) { return os << m.name; }
};

// ---- a noexec /tmp, however it was mounted ----

class NoexecTmp : public HostConditions, public ::testing::WithParamInterface<Mounts> {};

// The mount in effect decides: the package is unpacked under /opt/quon, its installers run
// and the update ends as usual, leaving nothing behind.
TEST_P(NoexecTmp, FallsBackToOptAndUpdates) {
    shell(GetParam().command);
    Result r = run({"-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    EXPECT_TRUE(contains(*l.support_log, " Unique Temporary Folder Path << /opt/quon/"))
        << *l.support_log;
    EXPECT_FALSE(contains(*l.support_log, "Failed to create process")) << *l.support_log;
    expect_finished(l, 2, "Reboot required");
    EXPECT_EQ(left_behind(), "");
}

INSTANTIATE_TEST_SUITE_P(Mounts, NoexecTmp,
                         ::testing::Values(
                             // Listed twice in the mount table, rw first and noexec last.
                             Mounts{"BoundOverItselfThenRemountedNoexec",
                                    "mount --bind /tmp /tmp && mount -o remount,bind,noexec /tmp"},
                             Mounts{"FreshNoexecTmpfsOver",
                                    "mount -t tmpfs -o mode=1777,noexec tmpfs /tmp"},
                             Mounts{"RemountedInPlace", "mount -o remount,noexec /tmp"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a reader of the console that goes away ----

struct ClosedReader {
    const char* name;
    std::vector<std::string> args;
    std::string answers;  // standard input of the run
    friend std::ostream& operator<<(std::ostream& os, const ClosedReader& c) {
        return os << c.name;
    }
};

class ReaderGoesAway : public HostConditions, public ::testing::WithParamInterface<ClosedReader> {};

// The run's standard output is a pipe into `head -n 1`, which ends after the first line:
// the run goes on to its exit code, its package log ends as usual, nothing of it stays in
// /tmp and no debug log stays in the support folder.
TEST_P(ReaderGoesAway, TheRunEndsAsUsual) {
    const ClosedReader& c = GetParam();
    std::vector<std::string> argv = {"bash", "-c",
                                     "\"$@\" | head -n 1 >/mnt/first-line; "
                                     "echo \"status ${PIPESTATUS[0]}\"",
                                     "reader-goes-away", kPackage};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = box_->run(argv, {.stdin_text = c.answers});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "status 2\n") << r.err;
    const auto first = read_file(io_ / "first-line");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->empty()) << "the reader got its first line";
    expect_finished(logs(), 2, "Reboot required");
    EXPECT_EQ(left_behind(), "");
}

INSTANTIATE_TEST_SUITE_P(Runs, ReaderGoesAway,
                         ::testing::Values(ClosedReader{"Silent", {"-q"}, ""},
                                           // Yes to the update, no to the reboot.
                                           ClosedReader{"Interactive", {}, "y\nn\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- too little space where the package would be unpacked ----

struct SmallSpace {
    const char* name;
    const char* command;
    friend std::ostream& operator<<(std::ostream& os, const SmallSpace& s) { return os << s.name; }
};

class TooLittleSpace : public HostConditions, public ::testing::WithParamInterface<SmallSpace> {};

// The check measures the file system that would hold the extraction folder (2 MiB here,
// however large "/" is) and refuses before anything is unpacked.
TEST_P(TooLittleSpace, RefusesBeforeExtracting) {
    shell(GetParam().command);
    Result r = run({"-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "Not enough space available in Temp folder.\n");
    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    const std::string& support = *l.support_log;
    EXPECT_TRUE(contains(support, "The present free space on disk is 2 MB\n")) << support;
    // The base is taken, and its lines written, only where the folder is made.
    EXPECT_FALSE(contains(support, "get_temporary_folder_path() - Begin")) << support;
    EXPECT_FALSE(contains(support, "compuate_space_and_extract() - Begin")) << support;
    expect_finished(l, 1, "Failure");
    EXPECT_EQ(left_behind(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, TooLittleSpace,
    ::testing::Values(SmallSpace{"SmallTmp", "mount -t tmpfs -o size=2m,mode=1777 tmpfs /tmp"},
                      // /opt/quon is not there yet: its parent's file system is measured.
                      SmallSpace{"SmallOptBehindANoexecTmp",
                                 "mount -o remount,noexec /tmp && "
                                 "mount -t tmpfs -o size=2m,mode=0755 tmpfs /opt"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- no folder can be made ----

// /tmp cannot run programs and /opt is read-only: the run fails with the usual exit code,
// the support log names the folder and the system's reason, the package log and the
// console say that no extraction folder could be made, naming the path and the reason.
TEST_F(HostConditions, ReadOnlyOptBehindANoexecTmpSaysWhy) {
    shell("mount -o remount,noexec /tmp && mount -o remount,ro /opt");
    Result r = run({"-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value() && l.package_log.has_value());
    const std::string& support = *l.support_log;
    const auto at = support.find("The extraction folder /opt/quon/");
    ASSERT_NE(at, std::string::npos) << support;
    EXPECT_EQ(support.substr(at, support.find('\n', at) - at).substr(22 + 10 + 36),
              " could not be created: /opt/quon: Read-only file system")
        << support.substr(at, 200);
    const std::string why =
        "No extraction folder could be made: /opt/quon: Read-only file system\n";
    EXPECT_TRUE(contains(*l.package_log, why)) << *l.package_log;
    EXPECT_TRUE(contains(r.out, why)) << r.out;
    expect_finished(l, 1, "Failure");
    EXPECT_EQ(left_behind(), "");
}

}  // namespace
}  // namespace quon::e2e
