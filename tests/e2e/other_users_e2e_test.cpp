// Another local user on the way of the runs, played by setpriv as user 65534
// in the sandbox. That user holds flock on every folder and file under
// /var/log/quon it can open, through a K17 run killed outright in its
// permission query and the runs around it: the killed run's switch-on is
// recorded all the same and the next run switches the USB-NIC off. That user
// binds the single-instance name, and holds it or frees it again in a tight
// loop: root runs still update, and two of them still exclude each other.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "k17_package_runs.h"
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

}  // namespace
}  // namespace quon::e2e
