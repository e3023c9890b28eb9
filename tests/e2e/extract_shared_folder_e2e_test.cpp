// --extract into a folder that another user owns, run as root in the sandbox,
// with that user (65534, through setpriv) changing the folder, or the way to
// it, while the run is in it. The run is held at its log lines, or at the
// open of the folder (a test-only preload, pause_at_line.cpp), while the
// other user acts, so each case meets the run at the same step every time:
// right after the emptiness check, when its own folder is made, before the
// copy of l64/, before the execute bits, between the moves and before its own
// folder is removed. The run works in a folder of its own that only root can
// enter and moves the result out at the end, replacing nothing: nothing the
// other user does reaches root's files, no set-user-ID file comes out of it,
// and a name taken in the meantime ends the run with exit code 1, what it had
// placed left where it is and named, the rest of its own files gone. Cases
// run on tmpfs (the sandbox's /tmp) and on the build tree's own file system
// (/mnt, ext4 on most hosts), which reuses a freed inode number at once. A
// set-group-ID folder, the other user's or root's, takes the package as any
// other folder does; and a step that fails once the run has made its own
// folder, whichever it is, leaves nothing of that folder behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "k17_package_runs.h"
#include "pause_points.h"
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
const std::string kBeforeTheRemoval = "get_is_extract_path_set() - Removing the folder ";
// The run's own folder in the other user's folder `dir`, as that user finds it.
std::string own_folder_in(const std::string& dir) {
    return "w=$(ls -A " + dir + " | grep '^.quon-extract-') && ";
}
const std::string kOwnFolder = own_folder_in(kDrop);
// A folder of the other user's on the build tree's own file system, and the
// named folder in it.
const std::string kOnDisk = "/mnt/u";
const std::string kDiskDrop = kOnDisk + "/drop";
const std::string kMakeDiskDrop = "mkdir -m 0755 " + kOnDisk + " && chown 65534:65534 " + kOnDisk;
// The run's own folder, as the console names it, and the line naming what
// the run placed before it failed.
const std::regex kOwnFolderName("\\.quon-extract-[0-9a-f-]{36}");
const std::regex kPlacedLine("(Entries placed in [^\\n]*, which stay there: )([^\\n]*)");
// The console's text with the run's own folder named X and the entries it
// placed left out: their order is the order the file system lists them in,
// and a case's own checks look at them.
std::string as_compared(const std::string& text) {
    return std::regex_replace(std::regex_replace(text, kOwnFolderName, ".quon-extract-X"),
                              kPlacedLine, "$1...");
}
// The entries the console names as placed, one a line, sorted.
std::string placed_names(const std::string& text) {
    std::smatch line;
    if (!std::regex_search(text, line, kPlacedLine)) return "";
    std::vector<std::string> names;
    const std::string list = line[2].str();
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(", ", start), list.size());
        names.push_back(list.substr(start, comma - start));
        start = comma + 2;
    }
    std::sort(names.begin(), names.end());
    std::string sorted;
    for (const auto& name : names) sorted += name + "\n";
    return sorted;
}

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

// The names the sample package takes in the folder.
const std::string kPackageNames =
    "PIEConfig.xml PIEInfo.txt Version.txt l64 package.xml payload qsinv qsupdate";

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
         "/l64 exists already and is left as it is\nEntries placed in " + kDrop +
         ", which stay there: ...\n",
     {{"find /tmp /opt -xdev -user root -perm /6000", ""},
      {"find /tmp /opt -xdev -user root -name evil", ""},
      {"find " + kDrop + " -mindepth 1 -maxdepth 1 ! -user root", kDrop + "/l64\n"},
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
    // run removes it, and an empty folder of the other user's put at its name:
    // every entry is in place, so the run succeeds and says what it left.
    {"OwnFolderReplacedBeforeItsRemoval",
     "",
     "",
     kDrop,
     kBeforeTheRemoval,
     {"cd " + kDrop + " && " + kOwnFolder + "mv $w .aside && mkdir $w"},
     0,
     "The folder the extraction worked in cannot be removed: " + kDrop +
         "/.quon-extract-X: it is no longer at that name\nSuccessfully extracted to " + kDrop +
         "\n",
     {{"find " + kDrop + " -maxdepth 1 -name '.quon-extract-*' -printf '%u\\n'", "nobody\n"},
      {"stat -c '%a %U' " + kDrop + "/.aside && ls -A " + kDrop + "/.aside", "700 root\n"},
      {"test -x " + kDrop + "/qsupdate && echo landed", "landed\n"}}},
    // The same on the build tree's own file system, the other user's folder at
    // the name holding a file.
    {"OwnFolderReplacedByAFullOneBeforeItsRemovalOnDisk",
     kMakeDiskDrop,
     "mkdir " + kDiskDrop,
     kDiskDrop,
     kBeforeTheRemoval,
     {"cd " + kDiskDrop + " && " + own_folder_in(kDiskDrop) +
      "mv $w .aside && mkdir $w && echo mine >$w/mine"},
     0,
     "The folder the extraction worked in cannot be removed: " + kDiskDrop +
         "/.quon-extract-X: it is no longer at that name\nSuccessfully extracted to " + kDiskDrop +
         "\n",
     {{"cat " + kDiskDrop + "/.quon-extract-*/mine", "mine\n"},
      {"stat -c '%a %U' " + kDiskDrop + "/.aside && ls -A " + kDiskDrop + "/.aside", "700 root\n"},
      {"test -x " + kDiskDrop + "/qsupdate && echo landed", "landed\n"}}},
    // The run's own folder, emptied, removed by the other user (who may: the
    // folder it is in is that user's) right before the run removes it.
    {"OwnFolderRemovedByTheUserBeforeItsRemovalOnDisk",
     kMakeDiskDrop,
     "mkdir " + kDiskDrop,
     kDiskDrop,
     kBeforeTheRemoval,
     {"cd " + kDiskDrop + " && " + own_folder_in(kDiskDrop) + "rmdir $w"},
     0,
     "The folder the extraction worked in cannot be removed: " + kDiskDrop +
         "/.quon-extract-X: it is no longer at that name\nSuccessfully extracted to " + kDiskDrop +
         "\n",
     {{"ls -A " + kDiskDrop + " | grep -c '^.quon-extract-'", "0\n"},
      {"test -x " + kDiskDrop + "/qsupdate && echo landed", "landed\n"}}},
    // Nobody interferes on the build tree's own file system either.
    {"NothingDoneOnDisk",
     kMakeDiskDrop,
     "mkdir " + kDiskDrop,
     kDiskDrop,
     kBeforeTheRemoval,
     {},
     0,
     "Successfully extracted to " + kDiskDrop + "\n",
     {{"LC_ALL=C ls -A " + kDiskDrop + " | tr '\\n' ' '", kPackageNames + " "},
      {"find " + kDiskDrop + " -mindepth 1 ! -user root", ""}}},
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
    // does the action of the same place in `actions`; `package` is the
    // package file run.
    Result run_held(const std::string& pause_at, const std::string& pause_open,
                    const std::string& folder, const std::vector<std::string>& actions,
                    const std::string& package = kPackage, bool by_root = false) {
        shell("mkdir -m 0700 " + kPauseDir);
        Process held = box_->start({"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                    "QUON_PAUSE_TEXT=" + pause_at, "QUON_PAUSE_OPEN=" + pause_open,
                                    "QUON_PAUSE_DIR=" + kPauseDir, package, "--extract", folder},
                                   {.timeout = std::chrono::seconds(240)});
        const std::size_t points = pause_points(pause_at);
        std::size_t reached = 0;
        for (std::size_t i = 1; i <= points; ++i) {
            const std::string suffix = pause_suffix(i);
            if (!wait_until([&] { return inside(kPauseDir + "/paused" + suffix).has_value(); },
                            std::chrono::seconds(120)))
                break;
            ++reached;
            if (i <= actions.size() && !actions[i - 1].empty()) {
                if (by_root) {
                    shell(actions[i - 1]);
                } else {
                    as_other_user(actions[i - 1]);
                }
            }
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
        // -xdev: a checkout under /tmp is mounted into the sandbox's /tmp, and
        // the runs of other tests are no concern of this one.
        EXPECT_EQ(output_of("find /tmp /opt /mnt -xdev -user root -perm /6000"), "");
        EXPECT_EQ(output_of("find /tmp /opt /mnt -xdev -user root -name '.quon-extract-*'"), "")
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
    EXPECT_EQ(as_compared(r.out), c.printed);
    // What the console names as placed is what stands of root's in the folder.
    if (const std::string placed = placed_names(r.out); !placed.empty()) {
        EXPECT_EQ(output_of("find " + c.folder +
                            " -mindepth 1 -maxdepth 1 -user root -printf '%P\\n' | LC_ALL=C sort"),
                  placed);
    }
    expect_roots_files_untouched();
    for (const auto& [command, expected] : c.checks)
        EXPECT_EQ(output_of(command), expected) << command;
}

INSTANTIATE_TEST_SUITE_P(Interferences, ExtractIntoAnotherUsersFolder,
                         ::testing::ValuesIn(kInterferences),
                         [](const auto& info) { return std::string(info.param.name); });

// The sample package without its folders: every entry it places is a file,
// which the other user may remove from its own folder and so free its inode
// number.
const std::string kFilesOnlyPackage = "/mnt/FILES_ONLY.BIN";
const std::string kFilesOnlyNames = "PIEConfig.xml PIEInfo.txt Version.txt package.xml";

// `text` matched as it stands by a regular expression.
std::string literally(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// What the other user puts at the name of the file the run placed, once it
// has removed that file: an entry of its own that gets the file's inode
// number, where the file system hands a freed number out again (ext4 does,
// to the next entry made in that place: the user first fills the lower free
// numbers with empty files).
enum class SwapIn {
    Nothing,
    FolderWithAnEarlierExtraction,  // holding an earlier extraction of root's
    FileOfItsOwn,
};

// Made by the other user in the folder `dir`: empty files until one gets the
// inode number `ino`, then, in that file's place, `.mine` with the same
// number, a folder or a file; the empty files go again. Prints the number
// `.mine` got.
const std::string kSameInode =
    "perl -e '($dir, $ino, $kind) = @ARGV; for (1 .. 20000) { my $f = \"$dir/.fill$_\"; "
    "open(my $h, \">\", $f) or die \"$f: $!\"; close $h; if ((stat $f)[1] == $ino) { unlink $f; "
    "last } push @fills, $f } if ($kind eq \"folder\") { mkdir \"$dir/.mine\" or die } else { "
    "open(my $h, \">\", \"$dir/.mine\") or die; print $h \"mine\\n\"; close $h } "
    "unlink @fills; print +(stat \"$dir/.mine\")[1], \"\\n\"' ";

struct TakenAfterTheFirstMove {
    const char* name;
    std::string folder;  // the named folder, the other user's
    SwapIn swap;
    friend std::ostream& operator<<(std::ostream& os, const TakenAfterTheFirstMove& t) {
        return os << t.name;
    }
};

class PlacedEntriesStay : public AnotherUsersFolder,
                          public ::testing::WithParamInterface<TakenAfterTheFirstMove> {};

// The run has moved its first entry into the other user's folder when that
// user takes every name the package still needs, so the next move fails.
// What the run placed stays where it is, whatever stands at its name by then:
// the run never acts on it again, so neither an earlier extraction of root's
// that the user swapped in, in a folder that has the placed file's inode
// number, nor the user's own file with that number, is removed. The rest of
// the run's files go with its own folder, and the console says which name was
// taken and what was placed.
TEST_P(PlacedEntriesStay, WhenALaterNameIsTaken) {
    const TakenAfterTheFirstMove& c = GetParam();
    const std::string base = c.folder.substr(0, c.folder.rfind('/'));
    if (c.folder != kDrop) {
        shell(kMakeDiskDrop);
        as_other_user("mkdir " + c.folder);
    }
    std::string package = kPackage, names = kPackageNames, earlier;
    std::string action = "cd " + c.folder +
                         " && [ \"$(find . -mindepth 1 -maxdepth 1 -user root ! -name "
                         "'.quon-extract-*' | wc -l)\" = 1 ] && n=$(find . -mindepth 1 -maxdepth 1 "
                         "-user root ! -name '.quon-extract-*' -printf '%P') && echo \"$n\" "
                         ">/tmp/placed";
    if (c.swap != SwapIn::Nothing) {
        // Only files, so that the entry placed first is one the user may remove.
        const fs::path files_only = work_ / "files-only";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", files_only,
                 fs::copy_options::recursive);
        fs::remove_all(files_only / "l64");
        fs::remove_all(files_only / "payload");
        make_package(files_only, io_ / "FILES_ONLY.BIN", {.runner = QUON_RUNNER_EXE});
        package = kFilesOnlyPackage;
        names = kFilesOnlyNames;
        const bool folder = c.swap == SwapIn::FolderWithAnEarlierExtraction;
        action += " && [ -f \"$n\" ] && ino=$(stat -c %i \"$n\") && rm -f \"$n\" && got=$(" +
                  kSameInode + c.folder + " $ino " + (folder ? "folder" : "file") +
                  ") && echo \"$ino $got\" >/tmp/numbers";
        if (folder) {
            // The earlier extraction, into a folder the other user made.
            as_other_user("mkdir " + base + "/old");
            const Result e = run({"--extract", base + "/old"});
            ASSERT_EQ(e.exit_code, 0) << e.out << e.err;
            earlier = output_of("cd " + base +
                                "/old && find . -mindepth 1 -printf '%P %u %m %s\\n' | LC_ALL=C "
                                "sort");
            ASSERT_NE(earlier.find("l64/qsinv root 755"), std::string::npos) << earlier;
            action += " && mv " + base + "/old .mine/";
        }
        action += " && mv .mine \"$n\"";
    }
    action += " && for x in " + names + "; do [ -e $x ] || touch $x; done";
    const Result r = run_held(kFirstMoved, "", c.folder, {action}, package);
    const std::string placed_line = output_of("cat /tmp/placed");
    ASSERT_FALSE(placed_line.empty()) << r.out << r.err;
    const std::string placed = placed_line.substr(0, placed_line.size() - 1);
    // The placed file's inode number and the one the user's entry got: the
    // same where the file system gave the freed number out again (ext4 does,
    // tmpfs never).
    RecordProperty("inode_numbers", output_of("cat /tmp/numbers 2>/dev/null"));

    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::regex printed("Extraction of the package into " + literally(c.folder) +
                             " failed: " + literally(c.folder) +
                             "/[^ /]+ exists already and is left as it is\n"
                             "Entries placed in " +
                             literally(c.folder) + ", which stay there: " + literally(placed) +
                             "\n");
    EXPECT_TRUE(std::regex_match(r.out, printed)) << r.out;
    expect_roots_files_untouched();
    EXPECT_EQ(output_of("ls -A " + c.folder + " | grep -c '^.quon-extract-'"), "0\n")
        << "the run's own folder";
    EXPECT_EQ(output_of("find " + c.folder + " -mindepth 1 -maxdepth 1 ! -name '" + placed +
                        "' ! \\( -user nobody -type f -empty \\)"),
              "")
        << "only the other user's files beside what was placed";
    const std::string at_name = c.folder + "/" + placed;
    switch (c.swap) {
        case SwapIn::Nothing:
            EXPECT_EQ(output_of("stat -c %U " + at_name), "root\n");
            EXPECT_EQ(output_of("find " + at_name + " ! -perm -u+x"), "")
                << "placed as the run made it";
            break;
        case SwapIn::FolderWithAnEarlierExtraction:
            EXPECT_EQ(output_of("stat -c %U " + at_name), "nobody\n");
            EXPECT_EQ(output_of("cd " + at_name +
                                "/old && find . -mindepth 1 -printf '%P %u %m %s\\n' | LC_ALL=C "
                                "sort"),
                      earlier)
                << "the earlier extraction, swapped in";
            break;
        case SwapIn::FileOfItsOwn:
            EXPECT_EQ(output_of("stat -c %U " + at_name + " && cat " + at_name), "nobody\nmine\n");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, PlacedEntriesStay,
    ::testing::Values(TakenAfterTheFirstMove{"OnTmpfs", kDrop, SwapIn::Nothing},
                      TakenAfterTheFirstMove{"OnDisk", kDiskDrop, SwapIn::Nothing},
                      TakenAfterTheFirstMove{"SwappedForAFolderOnTmpfs", kDrop,
                                             SwapIn::FolderWithAnEarlierExtraction},
                      TakenAfterTheFirstMove{"SwappedForAFolderWithItsInodeOnDisk", kDiskDrop,
                                             SwapIn::FolderWithAnEarlierExtraction},
                      TakenAfterTheFirstMove{"SwappedForAFileWithItsInodeOnDisk", kDiskDrop,
                                             SwapIn::FileOfItsOwn}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty set-group-ID folder, as shared project folders are (mode 2775):
// the other user's own (its group 65534), or root's of group staff (50).
struct SetGroupIdFolder {
    const char* name;
    std::string root_setup;   // run as root first ("": nothing)
    std::string other_setup;  // then as the other user ("": nothing)
    std::string folder;       // named after --extract
    std::string gid;          // the folder's group
    friend std::ostream& operator<<(std::ostream& os, const SetGroupIdFolder& f) {
        return os << f.name;
    }
};

// Every entry below the working folder, with its group, its type and whether
// it is set-group-ID, one a line, sorted.
const std::string kGroupsBelow =
    " && find . -mindepth 1 \\( -perm -2000 -printf '%P %G %y set-group-ID\\n' \\) -o "
    "-printf '%P %G %y\\n' | LC_ALL=C sort";

class SetGroupIdFolders : public AnotherUsersFolder,
                          public ::testing::WithParamInterface<SetGroupIdFolder> {};

// The package comes out as into any other folder. The run's own folder in it
// has the folder's group and set-group-ID bit, as every folder made there
// has, but its group may not enter it (the other user, a member of the group
// of its own folder, tries); and what the run places gets the group a
// set-group-ID folder gives what is made in it, as a copy by cp gets it:
// every entry the folder's group, every folder set-group-ID too, no file.
TEST_P(SetGroupIdFolders, ExtractAsIntoAnyOther) {
    const SetGroupIdFolder& c = GetParam();
    if (!c.root_setup.empty()) shell(c.root_setup);
    if (!c.other_setup.empty()) as_other_user(c.other_setup);
    const std::string own = "cd " + c.folder + " && " + own_folder_in(".");
    const Result r = run_held(kBeforeTheCopy, "", c.folder,
                              {own + "stat -c '%a %u %g' $w >/tmp/own-folder && ! ls $w/ "
                                     ">/dev/null 2>&1 && echo refused >>/tmp/own-folder"});

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Successfully extracted to " + c.folder + "\n");
    EXPECT_EQ(output_of("cat /tmp/own-folder"), "2700 0 " + c.gid + "\nrefused\n")
        << "the run's own folder, as the other user found it";
    EXPECT_EQ(output_of("LC_ALL=C ls -A " + c.folder + " | tr '\\n' ' '"), kPackageNames + " ");
    EXPECT_EQ(output_of("find " + c.folder + " -mindepth 1 ! -user root"), "");
    EXPECT_EQ(output_of("find " + c.folder + " -mindepth 1 ! -group " + c.gid), "");
    EXPECT_EQ(output_of("find " + c.folder + " -mindepth 1 -type d ! -perm -2000"), "");
    EXPECT_EQ(output_of("find " + c.folder + " -type f -perm /6000"), "");
    EXPECT_EQ(output_of("find " + c.folder + " -type f ! -perm -u+x"), "");
    // The same tree copied by cp into another such folder has the same groups
    // and set-group-ID bits.
    const std::string ours = output_of("cd " + c.folder + kGroupsBelow);
    EXPECT_NE(ours, "");
    EXPECT_EQ(output_of("mkdir /opt/ref && chgrp " + c.gid +
                        " /opt/ref && chmod 2775 /opt/ref && "
                        "cp -r " +
                        c.folder + "/. /opt/ref/ && cd /opt/ref" + kGroupsBelow),
              ours);
    EXPECT_EQ(inside(kVictim), "secret\n");
    EXPECT_EQ(output_of("find /tmp /opt /mnt -xdev -user root ! -type d -perm /6000"), "");
    EXPECT_EQ(output_of("find /tmp /opt /mnt -xdev -user root -name '.quon-extract-*'"), "")
        << "the run's own folder";
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SetGroupIdFolders,
    ::testing::Values(
        SetGroupIdFolder{"UsersOwnOnTmpfs", "", "mkdir -m 2775 /tmp/shared", "/tmp/shared",
                         "65534"},
        SetGroupIdFolder{"UsersOwnOnDisk", kMakeDiskDrop, "mkdir -m 2775 " + kOnDisk + "/shared",
                         kOnDisk + "/shared", "65534"},
        SetGroupIdFolder{"RootsOfGroupStaffOnTmpfs",
                         "mkdir /tmp/shared && chgrp 50 /tmp/shared && chmod 2775 /tmp/shared", "",
                         "/tmp/shared", "50"},
        SetGroupIdFolder{"RootsOfGroupStaffOnDisk",
                         "mkdir /mnt/shared && chgrp 50 /mnt/shared && chmod 2775 /mnt/shared", "",
                         "/mnt/shared", "50"}),
    [](const auto& info) { return std::string(info.param.name); });

// A step that fails once the run has made its own folder, in root's own
// empty folder: whichever step it is, the console says which and why, and
// the folder is empty again afterwards (nothing was placed yet).
struct FailedStep {
    const char* name;
    std::string folder;  // root's, made empty first
    std::string pause_at;
    std::vector<std::string> actions;  // done as root at each place the run is held at
    std::string printed;               // the whole console output
    std::string member = "";           // a member added to the package ("": none)
    friend std::ostream& operator<<(std::ostream& os, const FailedStep& f) { return os << f.name; }
};

// The run's own folder in `dir`, which root finds.
std::string own_in(const std::string& dir) { return "cd " + dir + " && " + own_folder_in("."); }
const std::string kRootsDrop = "/tmp/fail";
const std::string kRootsDiskDrop = "/mnt/fail";

std::string failed_in(const std::string& dir, const std::string& cause) {
    return "Extraction of the package into " + dir + " failed" + cause + "\n";
}

const std::vector<FailedStep> kFailedSteps = {
    // Its own folder is not as it made it when it looks (its mode changed):
    // refused, and removed.
    {"OwnFolderRefusedWhenLookedAt",
     kRootsDrop,
     kFolderMade,
     {own_in(kRootsDrop) + "chmod 0750 $w"},
     failed_in(kRootsDrop, ": a folder of its own cannot be made in it: Operation not permitted")},
    {"OwnFolderRefusedWhenLookedAtOnDisk",
     kRootsDiskDrop,
     kFolderMade,
     {own_in(kRootsDiskDrop) + "chmod 0750 $w"},
     failed_in(kRootsDiskDrop,
               ": a folder of its own cannot be made in it: Operation not permitted")},
    // The extraction stops at a member that climbs out of the folder.
    {"Extraction",
     kRootsDrop,
     kFolderMade,
     {},
     failed_in(kRootsDrop, " at member ../outside: Invalid file path"),
     "../outside"},
    // A folder at the name a file of l64/ is copied to.
    {"CopyOfL64",
     kRootsDrop,
     kBeforeTheCopy,
     {own_in(kRootsDrop) + "mkdir $w/qsinv && touch $w/qsinv/x"},
     failed_in(kRootsDrop, ": the copy of l64/ into it failed: " + kRootsDrop +
                               "/.quon-extract-X/qsinv: Is a directory")},
    // A read-only file system mounted on a folder in it, taken away again
    // before the run clears its own folder.
    {"ExecuteBits",
     kRootsDiskDrop,
     kBeforeTheBits + "|get_is_extract_path_set() - Removing what the run did not place",
     {own_in(kRootsDiskDrop) + "mkdir $w/ro && mount -t tmpfs -o ro tmpfs $w/ro",
      own_in(kRootsDiskDrop) + "umount $w/ro"},
     failed_in(kRootsDiskDrop, ": setting the execute bits failed: " + kRootsDiskDrop +
                                   "/.quon-extract-X/ro: Read-only file system")},
};

class FailedSteps : public AnotherUsersFolder, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(FailedSteps, LeaveNothingOfTheRunsOwnFolder) {
    const FailedStep& c = GetParam();
    shell("mkdir -m 0755 " + c.folder);
    std::string package = kPackage;
    if (!c.member.empty()) {
        add_member_as_named(io_ / kPackageFile, io_ / "WITH_MEMBER.BIN", c.member, "out");
        package = "/mnt/WITH_MEMBER.BIN";
    }
    const Result r = run_held(c.pause_at, "", c.folder, c.actions, package, true);

    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(as_compared(r.out), c.printed);
    EXPECT_EQ(output_of("ls -A " + c.folder), "") << "left in the folder";
    expect_roots_files_untouched();
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedSteps, ::testing::ValuesIn(kFailedSteps),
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
