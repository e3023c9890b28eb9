// The sample package with installers that write their result documents
// themselves, as some vendors' installers do, rather than print them: the run
// reads the file the configuration names (update.xml, inv.xml) and ends as it
// does for the same document printed. A result file in the extraction folder
// is the package's own, whatever its mode bits (under root's umask 000 every
// file an installer makes is one every user may write); one that is a link,
// or is reached in a folder every user may write outside it, gives no
// outcome, and the run says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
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
    bool no_umask = false;             // the run under root's umask 000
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
    // In the folder no other user may enter: the package's own, whatever its bits.
    {"ResultEveryUserMayWriteIsThePackagesOwn",
     "trap 'chmod 0666 update.xml' EXIT\ncat >update.xml <<XML",
     false,
     2,
     {"Executing update..."}},
    // Every file the installers make is one every user may write.
    {"ResultWrittenByTheInstallerUnderUmask000",
     "cat >update.xml <<XML",
     false,
     2,
     {"Executing update..."},
     true},
    {"InventoryWrittenByTheInstallerUnderUmask000", "", true, 2, {"Executing update..."}, true},
    {"InventoryAndResultWrittenByTheInstallersUnderUmask000",
     "cat >update.xml <<XML",
     true,
     2,
     {"Executing update..."},
     true},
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
    const Result r = row.no_umask ? box_->run({"sh", "-c", "umask 000 && exec " + kPackage + " -q"})
                                  : run({"-q"});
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

// ---- An inventory named in a folder every user may write ---------------------

// The package holds "shared", a folder every user may write, and names its
// inventory there; another user (65534) tries to put a link to a file of its
// own under that name before the inventory installer runs, and cannot: the
// extraction folder is root's alone. Whether the run writes the printed
// inventory there or the installer writes it itself, the inventory is the
// package's. An installer that puts a link to a folder every user may write
// outside in place of "shared" names a file outside the extraction folder:
// not taken, and the inventory fails as one without its result file does,
// and says why.
struct SharedRow {
    const char* name;
    // The shell lines that take the place of the inventory installer's
    // printing of its document (`cat <<'XML'`); empty: it prints it, and the
    // run writes it.
    std::string inventory_writes;
    bool link_tried;  // the other user tries to put a link there
    int exit_code;
    std::vector<std::string> said;  // the console's and package log's words for it, in order
    friend std::ostream& operator<<(std::ostream& os, const SharedRow& r) { return os << r.name; }
};

const std::string kForged = "FORGED-BY-USER-65534";

const SharedRow kSharedRows[] = {
    // The folder alone changes nothing; no result file fails the inventory.
    {"NoLinkUpdates", "", false, 2, {}},
    {"NoResultFileFailsTheInventory", "cat >/dev/null <<'XML'", false, 1, {}},
    {"PrintedInventory", "", true, 2, {}},
    {"InventoryTheInstallerWrites", "cat >shared/inv.xml <<'XML'", true, 2, {}},
    // Whatever stands in a folder every user may write outside the
    // extraction folder is not taken.
    {"InventoryTheInstallerWritesOutside",
     "rm -r shared && mkdir -m 0777 /tmp/everyones && chmod 0777 /tmp/everyones && "
     "ln -s /tmp/everyones shared && cat >shared/inv.xml <<'XML'",
     false,
     1,
     {"The inventory document shared/inv.xml could not be read: ",
      " is a folder that every user may write and that is not sticky"}},
};

class SharedInventoryFolder : public SamplePackageRuns,
                              public ::testing::WithParamInterface<SharedRow> {
  protected:
    void build(const SharedRow& row) {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        const fs::path config = dir / "PIEConfig.xml";
        write_file(config, replaced(*read_file(config), "inv.xml", "shared/inv.xml"));
        if (!row.inventory_writes.empty()) {
            const fs::path inventory = dir / "l64/qsinv";
            write_file(inventory,
                       replaced(*read_file(inventory), "cat <<'XML'", row.inventory_writes));
            // Run whole: nothing of its output is written for it.
            write_file(config, replaced(*read_file(config), " &gt; shared/inv.xml", ""));
        }
        const fs::path plain = work_ / "plain.bin";
        make_package(dir, plain, {.runner = QUON_RUNNER_EXE});
        add_member_as_named(plain, io_ / kPackageFile, "shared/", "", false, 0777);
    }
    std::string output_of(const std::string& command) {
        return box_->run({"sh", "-c", command}).out;
    }
};

TEST_P(SharedInventoryFolder, ALinkPutThereIsNotTheInventory) {
    const SharedRow& row = GetParam();
    build(row);
    const std::string pause = "/tmp/pause";
    const std::string home = "/tmp/other-user";
    shell("mkdir -m 0700 " + pause + " && mkdir -m 0755 " + home + " && printf '%s' " + kForged +
          " >" + home + "/inv.xml && chown -R 65534:65534 " + home);
    // Held once the package is unpacked, right before its inventory installer.
    Process held = box_->start(
        {"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
         "QUON_PAUSE_TEXT=Pass through is not enabled.", "QUON_PAUSE_DIR=" + pause, kPackage, "-q"},
        {.timeout = std::chrono::seconds(240)});
    bool paused = false;
    for (int i = 0; i < 1200 && !paused; ++i) {
        paused = inside(pause + "/paused").has_value();
        if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (paused && row.link_tried) {
        const std::string shared = output_of("ls -d /tmp/*/shared | tr -d '\\n'");
        EXPECT_EQ(output_of("stat -c %a " + shared), "777\n") << shared;
        const Result link =
            box_->run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ln", "-s",
                       home + "/inv.xml", shared + "/inv.xml"});
        EXPECT_NE(link.exit_code, 0) << "the other user reached into the extraction folder";
    }
    if (paused) shell("touch " + pause + "/resume");
    const Result r = held.finish();
    ASSERT_TRUE(paused) << r.out << r.err;
    ASSERT_FALSE(r.timed_out);
    // A link fails the inventory as an installer that left no result file does.
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
    EXPECT_EQ(r.out.find("Executing update...") != std::string::npos, row.exit_code == 2) << r.out;
    const RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    std::size_t from = 0;
    for (const std::string& words : row.said) {
        const auto at = r.out.find(words, from);
        EXPECT_NE(at, std::string::npos) << words << "\n" << r.out;
        if (at != std::string::npos) from = at + words.size();
        EXPECT_NE(l.package_log->find(words), std::string::npos) << *l.package_log;
    }
    // The link's target was never read into the run's words, nor written by
    // the run.
    EXPECT_EQ(r.out.find(kForged), std::string::npos) << r.out;
    EXPECT_EQ(l.package_log->find(kForged), std::string::npos);
    if (row.inventory_writes.empty()) {
        EXPECT_EQ(inside(home + "/inv.xml"), kForged);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, SharedInventoryFolder, ::testing::ValuesIn(kSharedRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
