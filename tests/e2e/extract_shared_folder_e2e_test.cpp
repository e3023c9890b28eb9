// --extract into a folder that another user owns, run as root in the sandbox,
// with that user (65534, through setpriv) changing the folder, or the way to
// it, while the run is in it. The run is held at its log lines, or at the
// open of the folder (a test-only preload, pause_at_line.cpp), while the
// other user acts, so each case meets the run at the same step every time:
// right after the emptiness check, when its own folder is made, before the
// copy of l64/, before the execute bits, between the moves, before the
// take-back and before its own folder is removed. The run works in a folder
// of its own that only root can enter and moves the result out at the end,
// replacing nothing: nothing the other user does reaches root's files, no
// set-user-ID file comes out of it, a name taken in the meantime ends the run
// with exit code 1, its own files gone again, and whatever the other user
// swapped in at a name the run takes back is left to that user.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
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
// Where the preload says it holds the run, and is told to let it go on.
const std::string kPauseDir = "/tmp/pause";

// The log lines the run is held at.
const std::string kAfterTheCheck = "Empty folder present";
const std::string kBeforeTheCopy = "correct_dir_structure() - Begin";
const std::string kBeforeTheBits = "add_execute_permission() - Begin";
const std::string kFolderMade = "make_private_folder() - Made the folder ";
const std::string kBeforeTheMoves = "get_is_extract_path_set() - Moving the package into ";
const std::string kFirstMoved = "get_is_extract_path_set() - Moved ";
const std::string kBeforeTheTakeBack = "get_is_extract_path_set() - Taking back ";
const std::string kGivingBack = "is not what the run moved there; it goes back";
const std::string kBeforeTheRemoval = "get_is_extract_path_set() - Removing the folder ";
// The run's own folder in the other user's folder, as that user finds it.
const std::string kOwnFolder = "w=$(ls -A " + kDrop + " | grep '^.quon-extract-') && ";

// A file the other user plants and holds a write lease on, until the run is over.
const std::string kLeaseHolder =
    "perl -e '$SIG{IO} = \"IGNORE\"; open(my $f, \"<\", $ARGV[0]) or die \"open: $!\"; "
    "fcntl($f, 1024, 1) or die \"lease: $!\"; open(my $r, \">\", $ARGV[1]) or die; close $r; "
    "for (1 .. 1200) { last if -e $ARGV[2]; select(undef, undef, undef, 0.1) }' ";

struct Interference {
    const char* name;
    std::string root_setup;   // run as root before the run ("": nothing)
    std::string other_setup;  // run as the other user before the run ("": nothing)
    std::string folder;       // named after --extract
    std::string pause_at;     // the log lines the run is held at, separated by "|"
    // What the other user does at each of them ("": nothing).
    std::vector<std::string> actions;
    int exit_code;
    std::string printed;  // the whole console output
    // Shell commands run as root afterwards, each with its whole output.
    std::vector<std::pair<std::string, std::string>> checks;
    // The name whose open holds the run instead of a log line ("": none).
    std::string pause_open = "";
    friend std::ostream& operator<<(std::ostream& os, const Interference& i) {
        return os << i.name;
    }
};

const std::string kRootFolder = "/opt/rootdir/drop";
const std::string kRootFolderTree =
    "/opt/rootdir 755 root\n/opt/rootdir/drop 755 root\n/opt/rootdir/drop/conf 644 root\n"
    "/opt/rootdir/drop/qsinv 644 root\n/opt/rootdir/drop/sub 755 root\n"
    "/opt/rootdir/drop/sub/data 600 root\n";

const std::vector<Interference> kInterferences = {
    // The other user's own l64/, holding a set-user-ID program, in place of
    // the one extracted, just before the copy of l64/.
    {"OwnL64WithASetUidProgram",
     "",
     "",
     kDrop,
     kBeforeTheCopy,
     {"if [ -d " + kDrop + "/l64 ]; then mv " + kDrop + "/l64 " + kDrop + "/l64.aside; fi; mkdir " +
      kDrop + "/l64 && cp /usr/bin/id " + kDrop + "/l64/evil && chmod 4755 " + kDrop + "/l64/evil"},
     1,
     "Extraction of the package into " + kDrop + " failed: " + kDrop +
         "/l64 exists already and is left as it is\n",
     {{"find /tmp /opt -user root -perm /6000", ""},
      {"find /tmp /opt -user root -name evil", ""},
      {"ls -A " + kDrop, "l64\n"},
      {"ls -A " + kDrop + "/l64", "evil\n"}}},
    // A folder on the way, the other user's, swapped for a link to a
    // non-empty folder of root's right after the emptiness check.
    {"FolderOnTheWaySwappedForALink",
     "mkdir -p " + kRootFolder + "/sub && printf 'root qsinv\\n' >" + kRootFolder +
         "/qsinv && touch " + kRootFolder + "/conf " + kRootFolder + "/sub/data && chmod 644 " +
         kRootFolder + "/qsinv " + kRootFolder + "/conf && chmod 600 " + kRootFolder +
         "/sub/data && chmod 755 /opt/rootdir " + kRootFolder + " " + kRootFolder + "/sub",
     "mkdir -p /tmp/u/way/drop",
     "/tmp/u/way/drop",
     kAfterTheCheck,
     {"mv /tmp/u/way /tmp/u/way.old && ln -s /opt/rootdir /tmp/u/way"},
     0,
     "Successfully extracted to /tmp/u/way/drop\n",
     {{"find /opt/rootdir -printf '%p %m %u\\n' | sort", kRootFolderTree},
      {"cat " + kRootFolder + "/qsinv", "root qsinv\n"},
      {"test -x /tmp/u/way.old/drop/qsupdate && echo landed", "landed\n"}}},
    // A hard link to a root-owned file that every user may write, added
    // while the run is about to set the execute bits.
    {"HardLinkToARootFile",
     "mkdir -m 0755 /tmp/pub && printf shared >/tmp/pub/shared && chmod 0666 /tmp/pub/shared",
     "",
     kDrop,
     kBeforeTheBits,
     {"ln /tmp/pub/shared " + kDrop + "/shared"},
     0,
     "Successfully extracted to " + kDrop + "\n",
     {{"stat -c '%a %U %h' /tmp/pub/shared", "666 root 2\n"},
      {"find " + kDrop + " -user root ! -perm -u+x ! -name shared", ""}}},
    // A file the other user plants and holds a lease on, which no one may
    // open without a wait while it holds it.
    {"LeasedPlantedFile",
     "",
     "",
     kDrop,
     kBeforeTheBits,
     {"touch " + kDrop + "/aaa && chmod 644 " + kDrop + "/aaa && (" + kLeaseHolder + kDrop +
      "/aaa /tmp/leased /tmp/lease-done >/dev/null 2>&1 &) && i=0 && until [ -e /tmp/leased ] "
      "|| [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done && [ -e /tmp/leased ]"},
     0,
     "Successfully extracted to " + kDrop + "\n",
     {{"find " + kDrop + " -user root ! -perm -u+x", ""},
      {"stat -c '%a %U' " + kDrop + "/aaa", "644 nobody\n"}}},
    // A link at a name the package takes, made before the copy of l64/.
    {"LinkAtANameThePackageTakes",
     "",
     "",
     kDrop,
     kBeforeTheCopy,
     {"ln -s " + kVictim + " " + kDrop + "/qsinv"},
     1,
     "Extraction of the package into " + kDrop + " failed: " + kDrop +
         "/qsinv exists already and is left as it is\n",
     {{"ls -A " + kDrop, "qsinv\n"}, {"readlink " + kDrop + "/qsinv", kVictim + "\n"}}},
    // The folder itself moved aside and a link put in its place.
    {"FolderReplacedByALink",
     "",
     "",
     kDrop,
     kBeforeTheCopy,
     {"mv " + kDrop + " " + kDrop + ".moved && ln -s " + kSecrets + " " + kDrop},
     0,
     "Successfully extracted to " + kDrop + "\n",
     {{"test -x " + kDrop + ".moved/qsupdate && echo landed", "landed\n"},
      {"readlink " + kDrop, kSecrets + "\n"}}},
    // Nobody interferes: the other user's empty folder gets the package.
    {"NothingDone",
     "",
     "",
     kDrop,
     kAfterTheCheck,
     {},
     0,
     "Successfully extracted to " + kDrop + "\n",
     {{"test -x " + kDrop + "/qsupdate && stat -c %U " + kDrop + "/qsupdate", "root\n"},
      {"find " + kDrop + " -user root ! -perm -u+x", ""}}},
    // The run's own folder renamed aside the moment it is made, and an empty
    // folder of the other user's, only it may enter, put at its name: the run
    // works in no folder but its own.
    {"OwnFolderReplacedByTheUsersWhenMade",
     "",
     "",
     kDrop,
     kFolderMade,
     {"cd " + kDrop + " && " + kOwnFolder + "mv $w aside && mkdir -m 0700 $w"},
     1,
     "Extraction of the package into " + kDrop +
         " failed: a folder of its own cannot be made in it: Operation not permitted\n",
     {{"find " + kDrop +
           " -mindepth 1 -printf '%P %u %m\\n' | sed 's/extract-[^ ]*/extract-X/'"
           " | sort",
       ".quon-extract-X nobody 700\naside root 700\n"}}},
    // The folder swapped for a link to an empty root-only folder between its
    // look-up and its open.
    {"FolderSwappedForALinkAtItsOpen",
     "mkdir -m 0700 /opt/empty",
     "",
     kDrop,
     "",
     {"mv " + kDrop + " " + kDrop + ".moved && ln -s /opt/empty " + kDrop},
     1,
     "Unable to create/access the extraction path directory: " + kDrop + ": Not a directory\n",
     {{"ls -A /opt/empty " + kDrop + ".moved", "/opt/empty:\n\n" + kDrop + ".moved:\n"},
      {"stat -c '%a %U' /opt/empty", "700 root\n"}},
     "drop"},
    // The run's own folder renamed aside once it is empty, right before the
    // run removes it, and an empty folder of the other user's put at its name.
    {"OwnFolderReplacedBeforeItsRemoval",
     "",
     "",
     kDrop,
     kBeforeTheRemoval,
     {"cd " + kDrop + " && " + kOwnFolder + "mv $w .aside && mkdir $w"},
     0,
     "Successfully extracted to " + kDrop + "\n",
     {{"find " + kDrop + " -maxdepth 1 -name '.quon-extract-*' -printf '%u\\n'", "nobody\n"},
      {"stat -c '%a %U' " + kDrop + "/.aside && ls -A " + kDrop + "/.aside", "700 root\n"},
      {"test -x " + kDrop + "/qsupdate && echo landed", "landed\n"}}},
    // Once the execute bits are set, the run's own folder still lets no one
    // else reach what it holds.
    {"OwnFolderStaysClosedAfterTheBits",
     "",
     "",
     kDrop,
     kBeforeTheMoves,
     {kOwnFolder + "! stat " + kDrop + "/$w/package.xml >/dev/null 2>&1"},
     0,
     "Successfully extracted to " + kDrop + "\n",
     {{"test -x " + kDrop + "/qsupdate && echo landed", "landed\n"}}},
};

class AnotherUsersFolder : public SamplePackageRuns {
  protected:
    void SetUp() override {
        SamplePackageRuns::SetUp();
        shell("mkdir -m 0700 " + kSecrets + " && printf 'secret\\n' >" + kVictim +
              " && chmod 0600 " + kVictim);
        as_other_user("mkdir " + kDrop);
    }

    void as_other_user(const std::string& command) {
        std::vector<std::string> argv = kAsAnotherUser;
        argv.insert(argv.end(), {"sh", "-c", command});
        Result r = box_->run(argv);
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }
    std::string output_of(const std::string& command) {
        return box_->run({"sh", "-c", command}).out;
    }

    // Runs --extract into `folder`, held at each of the log lines in `pause_at`
    // (separated by "|") or at the open of `pause_open`, where the other user
    // does the action of the same place in `actions`.
    Result run_held(const std::string& pause_at, const std::string& pause_open,
                    const std::string& folder, const std::vector<std::string>& actions) {
        shell("mkdir -m 0700 " + kPauseDir);
        Process held = box_->start({"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                    "QUON_PAUSE_TEXT=" + pause_at, "QUON_PAUSE_OPEN=" + pause_open,
                                    "QUON_PAUSE_DIR=" + kPauseDir, kPackage, "--extract", folder},
                                   {.timeout = std::chrono::seconds(240)});
        const std::size_t points = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::count(pause_at.begin(), pause_at.end(), '|')) + 1);
        std::size_t reached = 0;
        for (std::size_t i = 1; i <= points; ++i) {
            const std::string suffix = i == 1 ? "" : "-" + std::to_string(i);
            if (!wait_until([&] { return inside(kPauseDir + "/paused" + suffix).has_value(); },
                            std::chrono::seconds(120)))
                break;
            ++reached;
            if (i <= actions.size() && !actions[i - 1].empty()) as_other_user(actions[i - 1]);
            shell("touch " + kPauseDir + "/resume" + suffix);
        }
        Result r = held.finish();
        shell("touch /tmp/lease-done");
        EXPECT_EQ(reached, points) << "the run never reached \"" << pause_at << "\"\n"
                                   << r.out << r.err;
        return r;
    }

    // The root-only file and its folder are as they were, no set-user-ID file
    // of root's exists and no folder of root's the run worked in is left.
    void expect_roots_files_untouched() {
        EXPECT_EQ(inside(kVictim), "secret\n");
        EXPECT_EQ(output_of("stat -c '%a %U' " + kVictim + " " + kSecrets), "600 root\n700 root\n");
        EXPECT_EQ(output_of("ls -A " + kSecrets), "victim\n") << "written into through a link";
        EXPECT_EQ(output_of("find /tmp /opt -user root -perm /6000"), "");
        EXPECT_EQ(output_of("find /tmp /opt -user root -name '.quon-extract-*'"), "")
            << "the run's own folder";
    }
};

class ExtractIntoAnotherUsersFolder : public AnotherUsersFolder,
                                      public ::testing::WithParamInterface<Interference> {};

// The root-only file and its folder are as they were whatever the other user
// did, no set-user-ID file of root's exists, and no folder the run worked in
// is left; each case's own checks then say where the package is.
TEST_P(ExtractIntoAnotherUsersFolder, NothingTheOtherUserDoesReachesRootsFiles) {
    const Interference& c = GetParam();
    if (!c.root_setup.empty()) shell(c.root_setup);
    if (!c.other_setup.empty()) as_other_user(c.other_setup);
    const Result r = run_held(c.pause_at, c.pause_open, c.folder, c.actions);

    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.out, c.printed);
    expect_roots_files_untouched();
    for (const auto& [command, expected] : c.checks)
        EXPECT_EQ(output_of(command), expected) << command;
}

INSTANTIATE_TEST_SUITE_P(Interferences, ExtractIntoAnotherUsersFolder,
                         ::testing::ValuesIn(kInterferences),
                         [](const auto& info) { return std::string(info.param.name); });

// The names the sample package takes in the folder.
const std::string kPackageNames =
    "PIEConfig.xml PIEInfo.txt Version.txt l64 package.xml payload qsinv qsupdate";

struct SwapAtTakeBack {
    const char* name;
    bool name_taken_again;  // the other user takes the name again as it goes back
    std::string printed;    // the console's note on what is not the run's own
    std::string returned;   // the names under which the user's folder is found
    friend std::ostream& operator<<(std::ostream& os, const SwapAtTakeBack& s) {
        return os << s.name;
    }
};

class SwapBeforeTheTakeBack : public AnotherUsersFolder,
                              public ::testing::WithParamInterface<SwapAtTakeBack> {};

// The run has moved its first entry out when the other user takes every name
// the package still needs, so the next move fails and the run takes back what
// it moved; right before that, the user swaps what the run moved for a folder
// of its own. The run takes back only its own: the user's folder, and the
// file in it, stay the user's, at their name or, when the user takes that
// again, at a fresh one, and the console names them.
TEST_P(SwapBeforeTheTakeBack, WhatIsNotTheRunsOwnIsLeftToItsOwner) {
    const SwapAtTakeBack& c = GetParam();
    std::string pause_at = kFirstMoved + "|" + kBeforeTheTakeBack;
    std::vector<std::string> actions = {
        "cd " + kDrop + " && for n in " + kPackageNames + "; do [ -e $n ] || touch $n; done",
        "cd " + kDrop +
            " && for n in $(find . -mindepth 1 -maxdepth 1 -user root ! -name '.quon-extract-*' "
            "-printf '%P\\n'); do mv $n $n.runs && mkdir $n && echo mine >$n/mine && "
            "echo $n >>/tmp/swapped; done && [ \"$(wc -l </tmp/swapped)\" = 1 ]"};
    if (c.name_taken_again) {
        pause_at += "|" + kGivingBack;
        actions.push_back("mkdir " + kDrop + "/$(cat /tmp/swapped)");
    }
    const Result r = run_held(pause_at, "", kDrop, actions);
    const std::string swapped = output_of("cat /tmp/swapped");
    ASSERT_FALSE(swapped.empty());
    const std::string name = swapped.substr(0, swapped.size() - 1);

    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::regex printed("Extraction of the package into " + kDrop + " failed: " + kDrop +
                             "/[^ ]+ exists already and is left as it is\n" + kDrop + "/" + name +
                             c.printed + "\n");
    EXPECT_TRUE(std::regex_match(r.out, printed)) << r.out;
    expect_roots_files_untouched();
    EXPECT_EQ(output_of("cd " + kDrop + " && find . -name mine -user nobody -exec cat {} +"),
              "mine\n");
    EXPECT_EQ(
        output_of("cd " + kDrop + " && find . -name mine | sed 's/returned-[^/]*/returned-X/'"),
        "./" + name + c.returned + "/mine\n");
    EXPECT_EQ(output_of("stat -c %U " + kDrop + "/" + name + ".runs"), "root\n")
        << "the run's own entry, where the user put it";
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SwapBeforeTheTakeBack,
    ::testing::Values(
        SwapAtTakeBack{"NameFree", false, " is not the run's own and is left as it is", ""},
        SwapAtTakeBack{"NameTakenAgain", true,
                       " is not the run's own and is left as it is, as " + kDrop +
                           "/[^ ]+\\.quon-returned-[0-9a-f-]+, since its name was taken again",
                       ".quon-returned-X"}),
    [](const auto& info) { return std::string(info.param.name); });

// A link the other user put into its folder before the run makes the folder
// one that exists and is not empty: refused, and nothing is written.
TEST_F(AnotherUsersFolder, LinkPlantedBeforeTheRunIsRefused) {
    as_other_user("ln -s " + kVictim + " " + kDrop + "/qsinv");
    Result r = run({"--extract", kDrop});
    EXPECT_EQ(r.exit_code, 1) << "142 maps to 1\n" << r.out << r.err;
    EXPECT_EQ(r.out, "Folder exists , retry with new folder name\n");
    EXPECT_EQ(output_of("ls -A " + kDrop), "qsinv\n");
    EXPECT_EQ(inside(kVictim), "secret\n");
    EXPECT_EQ(output_of("stat -c '%a %U' " + kVictim), "600 root\n");
}

}  // namespace
}  // namespace quon::e2e
