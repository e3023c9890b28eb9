// --extract into an empty folder that another user owns, run as root in the
// sandbox, with that user (65534, through setpriv) changing the folder while
// the run is in it: a link put where the copy of l64/ writes, in place of
// l64/ itself, or in place of the folder. (The debug log, which names each
// link left alone, ends folded into the support log.) The run works inside the folder it
// opened, follows none of those links, and a root-only file they lead to
// keeps its text and its mode.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "k17_package_runs.h"
#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

const std::vector<std::string> kAsAnotherUser = {"setpriv", "--reuid=65534", "--regid=65534",
                                                 "--clear-groups"};
const std::string kDrop = "/tmp/drop";
// The root-only file, in a root-only folder, that the other user's links lead to.
const std::string kSecrets = "/opt/sec";
const std::string kVictim = kSecrets + "/victim";
const std::string kReady = "/tmp/watcher-ready";
const std::string kActed = "/tmp/watcher-acted";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Planting {
    const char* name;
    std::string trigger;     // the other user acts as soon as this path exists
    std::string action;      // what it then does, as a shell command
    std::string opened;      // where the package lands: the folder the run opened
    std::string l64;         // where the extracted l64/ is found afterwards
    bool l64_comes_up;       // the copy of l64/ into the folder took place
    std::string link_moved;  // the link the debug log says was left as it is ("": none)
    friend std::ostream& operator<<(std::ostream& os, const Planting& p) { return os << p.name; }
};

class AnotherUsersFolder : public SamplePackageRuns {
  protected:
    void SetUp() override {
        SamplePackageRuns::SetUp();
        // The sample package with a folder in l64/ (merged into the folder by
        // the copy) and a large last member, which keeps the extraction busy
        // long enough for the other user to act before the copy begins.
        const fs::path tree = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", tree, fs::copy_options::recursive);
        fs::create_directories(tree / "l64/lib");
        write_file(tree / "l64/lib/libqs.so", "library\n");
        write_file(tree / "payload/zz-padding.bin", std::string(96u << 20, '\0'));
        make_package(tree, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        shell("mkdir -m 0700 " + kSecrets + " && printf 'secret\\n' >" + kVictim +
              " && chmod 0600 " + kVictim);
        as_other_user("mkdir " + kDrop);
    }

    void shell(const std::string& command) {
        Result r = box_->run({"sh", "-c", command});
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }
    void as_other_user(const std::string& command) {
        std::vector<std::string> argv = kAsAnotherUser;
        argv.insert(argv.end(), {"sh", "-c", command});
        Result r = box_->run(argv);
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }
    std::string stat_of(const std::string& path) {
        return box_->run({"stat", "-c", "%a %U", path}).out;
    }
};

class ExtractIntoAnotherUsersFolder : public AnotherUsersFolder,
                                      public ::testing::WithParamInterface<Planting> {};

// The run exits 0 and says where it extracted; the victim and its folder are
// as they were; the package is in the folder the run opened, and the other
// user's link is still there, unchanged, and named in the debug log.
TEST_P(ExtractIntoAnotherUsersFolder, LinksItPlantsAreNeitherFollowedNorChanged) {
    const Planting& p = GetParam();
    // It waits, as fast as a shell can, for the trigger, then plants.
    std::vector<std::string> argv = kAsAnotherUser;
    argv.insert(argv.end(), {"sh", "-c",
                             "touch " + kReady + "; until [ -e " + p.trigger + " ]; do :; done; " +
                                 p.action + " && touch " + kActed});
    Process other = box_->start(argv, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(wait_until([&] { return inside(kReady).has_value(); }, std::chrono::seconds(30)));

    Result r = run({"--extract", kDrop});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Successfully extracted to " + kDrop + "\n");
    const Result planted = other.finish();
    ASSERT_EQ(planted.exit_code, 0) << planted.out << planted.err;
    ASSERT_TRUE(inside(kActed).has_value()) << "the other user never planted its link";

    EXPECT_EQ(inside(kVictim), "secret\n");
    EXPECT_EQ(stat_of(kVictim), "600 root\n");
    EXPECT_EQ(stat_of(kSecrets), "700 root\n");
    EXPECT_EQ(box_->run({"ls", "-A", kSecrets}).out, "victim\n") << "written into through a link";

    EXPECT_TRUE(contains(inside(p.opened + "/package.xml").value_or(""), "<")) << p.opened;
    EXPECT_TRUE(inside(p.opened + "/payload/QSSC_1.0.0.img").has_value());
    EXPECT_EQ(inside(p.l64 + "/lib/libqs.so"), "library\n");
    EXPECT_TRUE(inside(p.l64 + "/qsinv").has_value());
    EXPECT_EQ(inside(p.opened + "/qsupdate").has_value(), p.l64_comes_up);
    EXPECT_EQ(stat_of(p.opened + "/package.xml").substr(0, 1), "7") << "the execute bits";
    if (!p.link_moved.empty()) {
        const Result link = box_->run({"readlink", p.link_moved});
        EXPECT_TRUE(link.out == kVictim + "\n" || link.out == kSecrets + "\n") << link.out;
        // The debug log ends folded into the support log.
        const std::string support = logs().support_log.value_or("");
        EXPECT_TRUE(contains(support, "The path " + p.link_moved +
                                          " is a symbolic link that the package did not make; "
                                          "it is left as it is"))
            << support;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plantings, ExtractIntoAnotherUsersFolder,
    ::testing::Values(
        // As soon as the first member lands, a link where the copy of
        // l64/qsinv writes.
        Planting{"LinkToAFileWhereTheCopyWrites", kDrop + "/PIEConfig.xml",
                 "ln -s " + kVictim + " " + kDrop + "/qsinv", kDrop, kDrop + "/l64", true,
                 kDrop + "/qsinv"},
        // A link where the copy of the folder l64/lib/ writes into.
        Planting{"LinkToAFolderWhereTheCopyWrites", kDrop + "/PIEConfig.xml",
                 "ln -s " + kSecrets + " " + kDrop + "/lib", kDrop, kDrop + "/l64", true,
                 kDrop + "/lib"},
        // Once l64/ is extracted, it is moved aside and a link takes its place.
        Planting{"LinkInPlaceOfL64", kDrop + "/payload",
                 "mv " + kDrop + "/l64 " + kDrop + "/l64.moved && ln -s " + kSecrets + " " + kDrop +
                     "/l64",
                 kDrop, kDrop + "/l64.moved", false, kDrop + "/l64"},
        // The folder itself is moved aside and a link takes its place.
        Planting{"LinkInPlaceOfTheFolder", kDrop + "/PIEConfig.xml",
                 "mv " + kDrop + " " + kDrop + ".moved && ln -s " + kSecrets + " " + kDrop,
                 kDrop + ".moved", kDrop + ".moved/l64", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A link the other user put into its folder before the run makes the folder
// one that exists and is not empty: refused, and nothing is written.
TEST_F(AnotherUsersFolder, LinkPlantedBeforeTheRunIsRefused) {
    as_other_user("ln -s " + kVictim + " " + kDrop + "/qsinv");
    Result r = run({"--extract", kDrop});
    EXPECT_EQ(r.exit_code, 1) << "142 maps to 1\n" << r.out << r.err;
    EXPECT_EQ(r.out, "Folder exists , retry with new folder name\n");
    EXPECT_EQ(box_->run({"ls", "-A", kDrop}).out, "qsinv\n");
    EXPECT_EQ(inside(kVictim), "secret\n");
    EXPECT_EQ(stat_of(kVictim), "600 root\n");
}

}  // namespace
}  // namespace quon::e2e
