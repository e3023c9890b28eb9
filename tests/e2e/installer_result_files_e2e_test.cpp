// The sample package with installers that write their result documents
// themselves, as some vendors' installers do, rather than print them: the run
// reads the file the configuration names (update.xml, inv.xml) and ends as it
// does for the same document printed. A result file no other user could have
// put there or changed is taken; one that is a link, or that every user may
// write, gives no outcome, and the run says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

const std::string kOutcomeUnknown = "The outcome of the update is not known";

// `text` with every `from` replaced by `to`; `from` must occur.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto first = text.find(from);
    EXPECT_NE(first, std::string::npos) << from;
    for (auto at = first; at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct Row {
    const char* name;
    // Shell lines that take the place of the execution installer's printing
    // of its document (`cat <<XML`); empty: it prints it.
    std::string execution_writes;
    bool inventory_writes_itself;
    int exit_code;
    std::vector<std::string> console;  // each printed, in this order
    friend std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }
};

const Row kRows[] = {
    {"PrintedResult", "", false, 2, {"Executing update..."}},
    {"ResultWrittenByTheInstaller", "cat >update.xml <<XML", false, 2, {"Executing update..."}},
    {"InventoryAndResultWrittenByTheInstallers",
     "cat >update.xml <<XML",
     true,
     2,
     {"Executing update..."}},
    {"InventoryWrittenByTheInstaller", "", true, 2, {"Executing update..."}},
    // Another file reached through a link: not the installer's result file.
    {"ResultThatIsALinkLeavesTheOutcomeUnknown",
     "ln -s /tmp/elsewhere.xml update.xml\ncat >/tmp/elsewhere.xml <<XML",
     false,
     1,
     {"Executing update...", "could not be read: it is a symbolic link", kOutcomeUnknown}},
    // Any user could have written it before the run read it.
    {"ResultEveryUserMayWriteLeavesTheOutcomeUnknown",
     "trap 'chmod 0666 update.xml' EXIT\ncat >update.xml <<XML",
     false,
     1,
     {"Executing update...", "could not be read: every user may write it", kOutcomeUnknown}},
};

class ResultFiles : public SamplePackageRuns, public ::testing::WithParamInterface<Row> {
  protected:
    // Replaces the sample package built by the fixture with one whose
    // installers do what `row` says.
    void build(const Row& row) {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        if (!row.execution_writes.empty()) {
            const fs::path update = dir / "l64/qsupdate";
            write_file(update, replaced(*read_file(update), "cat <<XML", row.execution_writes));
        }
        if (row.inventory_writes_itself) {
            const fs::path inventory = dir / "l64/qsinv";
            write_file(inventory,
                       replaced(*read_file(inventory), "cat <<'XML'", "cat >inv.xml <<'XML'"));
        }
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
    }
};

TEST_P(ResultFiles, EndAsTheSameDocumentPrinted) {
    const Row& row = GetParam();
    build(row);
    const Result r = run({"-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
    std::size_t from = 0;
    for (const std::string& line : row.console) {
        const auto at = r.out.find(line, from);
        EXPECT_NE(at, std::string::npos) << line << "\n" << r.out;
        if (at != std::string::npos) from = at + line.size();
    }
    const bool unknown = row.console.back() == kOutcomeUnknown;
    EXPECT_EQ(r.out.find("Update was not applied"), std::string::npos) << r.out;
    if (unknown) {
        EXPECT_EQ(r.out.find("Execution completed successfully."), std::string::npos) << r.out;
    }
    const RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_EQ(l.package_log->find(kOutcomeUnknown) != std::string::npos, unknown) << *l.package_log;
}

INSTANTIATE_TEST_SUITE_P(Installers, ResultFiles, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
