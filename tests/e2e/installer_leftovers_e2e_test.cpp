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

}  // namespace
}  // namespace quon::e2e
