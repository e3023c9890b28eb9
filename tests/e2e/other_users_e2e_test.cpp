// Another local user on the way of the runs, played by setpriv as user 65534
// in the sandbox. That user holds flock on every folder and file under
// /var/log/quon it can open, through a K17 run killed outright in its
// permission query and the runs around it: the killed run's switch-on is
// recorded all the same and the next run switches the USB-NIC off. That user
// binds the single-instance name, and holds it or frees it again in a tight
// loop: root runs still update, and two of them still exclude each other.
// That user cannot reach into an update's extraction folder, on tmpfs and on
// disk, though the package holds a folder every user may write: neither list
// it nor move the package's folders out of it, once the execute bits are on
// nor at its removal; the update ends as the sample package's does, and
// nothing of the package is left anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "k17_package_runs.h"
#include "pause_points.h"
#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

const std::vector<std::string> kAsAnotherUser = {"setpriv", "--reuid=65534", "--regid=65534",
                                                 "--clear-groups"};
// The other user's folder for its notes, and the file whose presence ends it.
const std::string kItsFolder = "/tmp/other-user";
const std::string kStop = kItsFolder + "/stop";

// Holds flock on every folder and file under /var/log/quon that it can open,
// as they appear, and notes each in its folder's "held" file.
const std::string kHoldEveryLock = R"(
import fcntl, os, time
held = set()
notes = open('/tmp/other-user/held', 'a')
while not os.path.exists('/tmp/other-user/stop'):
    for top, folders, files in os.walk('/var/log/quon'):
        for path in [top] + [os.path.join(top, f) for f in files]:
            try:
                st = os.lstat(path)
                if (st.st_dev, st.st_ino) in held:
                    continue
                fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
            except OSError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            held.add((st.st_dev, st.st_ino))
            notes.write(path + '\n')
            notes.flush()
    time.sleep(0.02)
)";

// Binds the single-instance name and keeps it.
const std::string kHoldTheName = R"(
import os, socket, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind('\0Global\\WY_QAF_7A3F1C52-8E04-4B19-A6D2-3F90C81E5B77')
while not os.path.exists('/tmp/other-user/stop'):
    time.sleep(0.05)
)";

// Binds the single-instance name and frees it again, over and over, in four
// processes at once; notes that it has begun.
const std::string kBindAndFreeTheName = R"(
import os, socket
name = '\0Global\\WY_QAF_7A3F1C52-8E04-4B19-A6D2-3F90C81E5B77'
children = []
for _ in range(3):
    pid = os.fork()
    if pid == 0:
        children = None
        break
    children.append(pid)
if children is not None:
    open('/tmp/other-user/begun', 'w').close()
while not os.path.exists('/tmp/other-user/stop'):
    for _ in range(1000):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.bind(name)
        except OSError:
            pass
        s.close()
if children is None:
    os._exit(0)
for pid in children:
    os.waitpid(pid, 0)
)";

const std::string kNameHeld =
    "The instance name is held by user ID 65534, not root: it is no running update package";

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The other user, started in the sandbox with one of the scripts above; it
// ends when the test is done with it.
class AnotherUser {
  public:
    AnotherUser(Sandbox& box, const std::string& script) : box_(box) {
        Result r = box.run({"sh", "-c", "mkdir -p -m 0777 " + kItsFolder});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> argv = kAsAnotherUser;
        argv.insert(argv.end(), {"/usr/bin/python3", "-c", script});
        process_.emplace(box.start(argv, {.timeout = std::chrono::seconds(900)}));
    }
    ~AnotherUser() {
        box_.run({"touch", kStop});
        const Result r = process_->finish();
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    bool running() const { return process_->running(); }
    // What it holds, one path a line.
    std::string held() const {
        return read_file(box_.host_path(kItsFolder + "/held")).value_or("");
    }

  private:
    Sandbox& box_;
    std::optional<Process> process_;
};

class OtherUserHoldsEveryLock : public K17PackageRuns {};

// The runs of the killed-run test, with the other user holding every lock it
// can: the first run, the run killed in the query and the next run all run
// through, the killed run's switch-on is recorded, and the USB-NIC is off
// after the next run as before the first.
TEST_F(OtherUserHoldsEveryLock, KilledRunsSwitchOnIsRecordedAndUndoneByTheNext) {
    build_package("BIOS");
    // The first and the next run's readiness request is answered at once, the
    // killed run's never; the answers go on in order across the service's
    // restarts with the link.
    std::vector<std::string> service =
        script_args("silent_second.json", readiness_script({kReadyAnswer, kSilent, kReadyAnswer}));
    service.insert(service.end(), {"--script-state", Sandbox::inside_io("script-state")});
    start({"--usbnic", "off"}, {.fixtures = "all_allowed", .service_args = service});
    ASSERT_FALSE(usbnic_link_up());
    AnotherUser other(*box_, kHoldEveryLock);

    Result first = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_EQ(first.exit_code, 2) << first.out << first.err;
    EXPECT_FALSE(usbnic_link_up());
    // What it can open it holds, the record's folder first of all.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string held = other.held();
            return has_line(held, "/var/log/quon/updatepackage") &&
                   has_line(held, kLogDir + "/" + kPackageName + ".txt");
        },
        std::chrono::seconds(30)))
        << other.held();

    Process killed = start_run_into_the_query(10);
    kill_run_with_the_usbnic_on(killed);

    const std::string support = run_after_the_killed_one();
    EXPECT_FALSE(has(support, "could not be had")) << support;

    // Held all along, and never the locks only root can open.
    ASSERT_TRUE(other.running());
    const std::string held = other.held();
    EXPECT_TRUE(has_line(held, "/var/log/quon")) << held;
    for (const char* root_only : {"/.usbnic.lock", "/.instance.lock", "/.usbnic"})
        EXPECT_FALSE(has_line(held, "/var/log/quon/updatepackage" + std::string(root_only)))
            << held;
}

class OtherUserHoldsTheName : public SamplePackageRuns {
  protected:
    // Starts a run that holds the guard until finish(): its output is full
    // before it starts, so it waits at its first line with the lock taken.
    Process start_held() {
        Process p = box_->start({kPackage, "-h"}, {.stdout_blocked = true});
        const bool held = wait_until(
            [&] {
                const auto lock = inside(kLock);
                return (lock && !lock->empty() &&
                        lock->find_first_not_of("0123456789") == std::string::npos) ||
                       !p.running();
            },
            std::chrono::seconds(120));
        EXPECT_TRUE(held && p.running()) << "the first run never took the guard";
        return p;
    }

    // Two root runs at once: the second is refused as another instance while
    // the first runs, and the lock stays the first's until it ends.
    void expect_a_second_run_refused_while_the_first_runs() {
        Process first = start_held();
        const auto owner = inside(kLock);
        Result second = run({"-h"});
        EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
        EXPECT_EQ(second.out, kAlreadyRunning);
        EXPECT_EQ(inside(kLock), owner);
        EXPECT_EQ(first.finish().exit_code, 0);
        EXPECT_FALSE(inside(kLock).has_value());
    }
};

// A name held by another user is no running update: a root run updates, and
// its logs say who holds the name.
TEST_F(OtherUserHoldsTheName, RootRunStillUpdates) {
    AnotherUser other(*box_, kHoldTheName);
    ASSERT_TRUE(wait_until([&] { return socket_bound(); }, std::chrono::seconds(30)));

    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Execution completed successfully.")) << r.out;
    EXPECT_FALSE(has(r.out, "already running")) << r.out;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    EXPECT_TRUE(has(*l.support_log, kNameHeld)) << *l.support_log;
    EXPECT_TRUE(has(*l.support_log, "Exit Code = 2 (Reboot required)")) << *l.support_log;
    EXPECT_FALSE(l.lock.has_value());
    EXPECT_TRUE(socket_bound()) << "the other user's name was taken from it";
}

// With the name held by another user, two root runs at once still exclude
// each other: the second is refused as another instance while the first
// runs, and the lock stays the first's; after it, a run goes ahead again.
TEST_F(OtherUserHoldsTheName, TwoRootRunsStillExcludeEachOther) {
    AnotherUser other(*box_, kHoldTheName);
    ASSERT_TRUE(wait_until([&] { return socket_bound(); }, std::chrono::seconds(30)));

    expect_a_second_run_refused_while_the_first_runs();

    Result third = run({"-h"});
    EXPECT_EQ(third.exit_code, 0) << third.out;
    EXPECT_TRUE(has(third.out, "Command-line options for the Update Package")) << third.out;
}

// A name that the other user binds and frees in a tight loop is no running
// update either: a run that finds it bound and its holder gone binds again,
// and the root lock decides where the holder cannot be told. Every one of
// a few dozen runs updates.
TEST_F(OtherUserHoldsTheName, ANameBoundAndFreedInALoopKeepsNoRootRunOut) {
    AnotherUser other(*box_, kBindAndFreeTheName);
    ASSERT_TRUE(wait_until([&] { return inside(kItsFolder + "/begun").has_value(); },
                           std::chrono::seconds(30)));
    for (int round = 1; round <= 30; ++round) {
        Result r = run({"-q"});
        ASSERT_EQ(r.exit_code, 2) << "run " << round << ": " << r.out << r.err;
    }
    EXPECT_TRUE(other.running());
}

// With the name bound and freed in a loop, two root runs at once still
// exclude each other, whichever of them found the name free.
TEST_F(OtherUserHoldsTheName, UnderANameBoundAndFreedInALoopTwoRootRunsExcludeEachOther) {
    AnotherUser other(*box_, kBindAndFreeTheName);
    ASSERT_TRUE(wait_until([&] { return inside(kItsFolder + "/begun").has_value(); },
                           std::chrono::seconds(30)));
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        expect_a_second_run_refused_while_the_first_runs();
    }
}

// The package's folder that every user may write, with folders and files of
// its own in it, in the sample package.
const std::string kShared = "payload/shared";
const std::vector<std::pair<std::string, unsigned>> kSharedMembers = {
    {kShared + "/", 0777},    {kShared + "/c/", 0777},    {kShared + "/c/d/", 0777},
    {kShared + "/c/f", 0666}, {kShared + "/c/d/g", 0666},
};
// Where the preload says it holds the run, and is told to let it go on.
const std::string kPauseDir = "/tmp/pause";
// Once the execute bits are on, and right before the removal.
const std::vector<std::string> kHeldAt = {
    "pre_install_check() - Execution permission successfully added.",
    "delete_tmp_folder() - Begin"};

// Where the extraction folder is made, and the other user's own folder
// beside it, on the same mount (a folder moves only within one).
struct UpdatePlace {
    const char* name;
    std::string setup;  // run as root in the sandbox first ("": nothing)
    std::string base;
    std::string home;
    friend std::ostream& operator<<(std::ostream& os, const UpdatePlace& p) { return os << p.name; }
};

const UpdatePlace kUpdatePlaces[] = {
    {"OnTmpfs", "", "/tmp", kItsFolder},
    // The build tree's own file system (ext4 on most hosts) at /opt/quon,
    // the base a run takes when /tmp is mounted noexec.
    {"OnDisk",
     "mount -o remount,noexec /tmp && mkdir -m 0755 /mnt/quon-on-disk && mkdir -p /opt/quon && "
     "mount --bind /mnt/quon-on-disk /opt/quon",
     "/opt/quon", "/opt/quon/other-user"},
};

class OtherUserDuringTheUpdate : public SamplePackageRuns,
                                 public ::testing::WithParamInterface<UpdatePlace> {
  protected:
    void SetUp() override {
        SamplePackageRuns::SetUp();
        fs::path from = work_ / "plain.bin";
        fs::copy_file(io_ / kPackageFile, from);
        fs::remove(io_ / kPackageFile);
        for (std::size_t i = 0; i < kSharedMembers.size(); ++i) {
            const auto& [name, mode] = kSharedMembers[i];
            const fs::path to = i + 1 == kSharedMembers.size()
                                    ? io_ / kPackageFile
                                    : work_ / ("with-" + std::to_string(i) + ".bin");
            add_member_as_named(from, to, name, name.ends_with('/') ? "" : name, false, mode);
            from = to;
        }
    }
    std::string output_of(const std::string& command) {
        return box_->run({"sh", "-c", command}).out;
    }
    // The other user's try of `command`, as a shell line: its exit code.
    int tried(const std::string& command) {
        std::vector<std::string> argv = kAsAnotherUser;
        argv.insert(argv.end(), {"sh", "-c", command});
        return box_->run(argv).exit_code;
    }
    // Waits for the run to be held at point `number`, a count of looks.
    bool held_at(std::size_t number) {
        const std::string marker = kPauseDir + "/paused" + pause_suffix(number);
        for (int look = 0; look < 2400; ++look) {
            if (inside(marker).has_value()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The run's extraction folders under `base`.
    std::string extraction_folders(const std::string& base) {
        return output_of(
            "find " + base +
            " -mindepth 1 -maxdepth 1 -regextype posix-extended -regex "
            "'.*/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}'");
    }
};

// The extraction folder is root's alone for the whole update: the other user
// can neither list it, nor reach the package's folder every user may write,
// nor move that folder out into a folder of its own, once the execute bits
// are on nor at the removal. The update ends as the sample package's does,
// and nothing of the package is left anywhere.
TEST_P(OtherUserDuringTheUpdate, CannotReachIntoTheExtractionFolder) {
    const UpdatePlace& place = GetParam();
    if (!place.setup.empty()) shell(place.setup);
    shell("mkdir -m 0700 " + kPauseDir + " && mkdir -m 0700 " + place.home +
          " && chown 65534:65534 " + place.home);
    std::string texts;
    for (const std::string& text : kHeldAt) texts += (texts.empty() ? "" : "|") + text;
    Process update =
        box_->start({"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                     "QUON_PAUSE_TEXT=" + texts, "QUON_PAUSE_DIR=" + kPauseDir, kPackage, "-q"},
                    {.timeout = std::chrono::seconds(240)});
    std::string folder;
    for (std::size_t point = 1; point <= kHeldAt.size(); ++point) {
        SCOPED_TRACE(kHeldAt[point - 1]);
        ASSERT_TRUE(held_at(point)) << update.finish().out;
        const std::string found = extraction_folders(place.base);
        ASSERT_TRUE(found.ends_with("\n") && found.find('\n') + 1 == found.size()) << found;
        folder = found.substr(0, found.size() - 1);
        // Wherever the package's shared folder is by now: the payload may
        // have been placed in the folder itself.
        const std::string shared_at =
            output_of("cd " + folder + " && find . -name shared -type d -perm -0777 -printf '%P'");
        ASSERT_FALSE(shared_at.empty()) << output_of("find " + folder);
        const std::string shared = folder + "/" + shared_at;
        EXPECT_EQ(output_of("stat -c %a " + folder), "700\n");

        EXPECT_NE(tried("mv " + shared + "/c " + place.home + "/c"), 0) << "moved out";
        EXPECT_NE(tried("mv " + shared + " " + place.home + "/shared"), 0) << "moved out";
        EXPECT_NE(tried("ls " + folder), 0) << "listed";
        EXPECT_NE(tried("cat " + shared + "/c/f"), 0) << "read";
        EXPECT_NE(tried("touch " + shared + "/c/theirs"), 0) << "written";
        EXPECT_EQ(output_of("find " + place.home + " -mindepth 1"), "");
        shell("touch " + kPauseDir + "/resume" + pause_suffix(point));
    }
    const Result r = update.finish();
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("could not be removed whole"), std::string::npos) << r.out;
    // Nothing of the package is left: not in the other user's folder, not
    // where it was unpacked.
    EXPECT_EQ(output_of("find " + place.home + " -mindepth 1"), "");
    EXPECT_EQ(output_of("ls -d " + folder + " 2>/dev/null"), "");
    EXPECT_EQ(extraction_folders(place.base), "");
}

INSTANTIATE_TEST_SUITE_P(Places, OtherUserDuringTheUpdate, ::testing::ValuesIn(kUpdatePlaces),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
