// The sample package whose update installer fails and leaves, under the
// names the shut-down reads (the package copy temp.exe and a log,
// trace.log), things that are not regular files: a FIFO nobody writes, a
// link to /dev/zero, a folder. The run reads none of them: it says what
// each is in its logs and ends as a failed update, with its exit code, its
// extraction folder removed and its lock gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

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

class InstallerLeftovers : public SamplePackageRuns, public ::testing::WithParamInterface<Row> {
  protected:
    // The sample package, its update installer printing no result document
    // after it left what `row` says.
    void build(const Row& row) {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        const fs::path update = dir / "l64/qsupdate";
        std::string text = *read_file(update);
        const auto at = text.find("cat <<XML");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 9, std::string(row.leaves) + "\ncat >/dev/null <<XML");
        write_file(update, text);
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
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

INSTANTIATE_TEST_SUITE_P(Installers, InstallerLeftovers, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
