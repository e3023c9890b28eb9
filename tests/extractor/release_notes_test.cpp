// The release-notes text (against a golden file of a real descriptor) and the
// pager, with a recording fake "less" on the search path.
#include "extractor/release_notes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/utility.h"
#include "documents/package_descriptor.h"
#include "extractor/release_notes_controller.h"
#include "extractor_test_util.h"
#include "support/child_process.h"

namespace quon {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;

TEST(ReleaseNotesTextTest, DescriptorTextMatchesTheGoldenFile) {
    const std::string folder = fixtures_dir() + "/release_notes";
    auto package = load_package_xml(folder + "/package.xml");
    ASSERT_TRUE(package);
    SelfExtractableController controller;
    controller.package = package.value();
    controller.pie_info = read_file(folder + "/PIEInfo.txt");
    const std::string text = build_release_notes_text(controller);
    EXPECT_EQ(text, read_file(folder + "/release_notes.golden"));
}

TEST(ReleaseNotesTextTest, SectionsAndSystemLines) {
    ReleaseNotesInput in;
    in.title = "T";
    in.release_date = "D";
    in.description = "Desc";
    in.devices = {std::string("Dev1"), std::nullopt, std::string("Dev2")};
    in.brands = {{std::string("b"), {std::string("m")}},
                 {std::string("Brand"), {std::string("X"), std::string("X"), std::nullopt}},
                 {std::string("Other"), {std::string("X")}},
                 {std::nullopt, {std::string("Lost")}}};
    const std::string text = build_release_notes_text(in);
    EXPECT_EQ(text, std::string(kMakerNotice) +
                        "\n\nRelease Title\nT\n\nRelease Date\nD\n\nReboot Required\nNO"
                        "\n\nDescription\nDesc\n\nSupported Device(s)\nDev1\nDev2\n"
                        "\n\nSupported Systems\nBrand X\nOther X\nb m\n");

    ReleaseNotesInput empty;
    empty.reboot_required = true;
    EXPECT_EQ(build_release_notes_text(empty),
              std::string(kMakerNotice) +
                  "\n\nRelease Title\n\n\nRelease Date\n\n\nReboot Required\nYES"
                  "\n\nDescription\n\n\nSupported Device(s)\n");
}

// A fake pager: records its LESS value, LESSSECURE and what it read.
class PagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin);
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::unsetenv("LESSSECURE");
        ::setenv("LESS", "-R", 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

    void install_pager(const std::string& body) {
        write_file(bin + "/less", "#!/bin/sh\n" + body);
        ::chmod((bin + "/less").c_str(), 0755);
        ::setenv("PATH", (".:relative:" + bin + ":/usr/bin:/bin").c_str(), 1);
    }

    TempDir dir;
    std::string bin = dir / "bin";
    std::string saved_path;
};

TEST_F(PagerTest, PagerGetsTheWholeTextAndItsSettings) {
    install_pager("printf '%s' \"$LESS\" > '" + (dir / "less_value") + "'\n" +
                  "printf '%s' \"$LESSSECURE\" > '" + (dir / "less_secure") + "'\n" + "cat > '" +
                  (dir / "stdin") + "'\n");
    // Far beyond what one command argument may carry.
    std::string text;
    for (int i = 0; text.size() < (300u << 10); ++i) text += "line " + std::to_string(i) + "\n";
    show_release_notes(text);
    EXPECT_EQ(read_file(dir / "stdin"), text);
    EXPECT_EQ(read_file(dir / "less_value"), std::string(kLessPrompt));
    EXPECT_EQ(kLessPrompt.size(), 194u);
    EXPECT_EQ(read_file(dir / "less_secure"), "1");
    EXPECT_STREQ(std::getenv("LESSSECURE"), "1");
    EXPECT_STREQ(std::getenv("LESS"), "-R");  // only the pager gets the prompt
}

TEST_F(PagerTest, PagerThatQuitsEarlyDoesNotEndTheRunner) {
    install_pager("head -c 10 > /dev/null\nexit 0\n");
    show_release_notes(std::string(1u << 20, 'x'));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Once the run is ending, the pager is asked to end (SIGTERM, on which "less"
// restores the terminal and quits), also while the text is still being
// written to it; one that stays on is killed after a grace time. A pager that
// would only start is not started at all.
TEST_F(PagerTest, ARunThatIsEndingEndsThePager) {
    struct Case {
        const char* name;
        const char* on_term;  // the pager's trap for SIGTERM
        std::size_t text_size;
        bool ending_before;
        bool asked;  // the pager saw SIGTERM
    };
    const Case cases[] = {
        {"AskedToEnd", "echo TERM > got; exit 0", 100, false, true},
        // A pager that reads nothing while a text beyond the pipe's room is written.
        {"AskedToEndWhileTheTextIsWritten", "echo TERM > got; exit 0", 4u << 20, false, true},
        {"KilledWhenItStaysOn", "", 100, false, false},
        {"NotStartedOnceEnding", "echo TERM > got; exit 0", 100, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "started");
        fs::remove(dir / "got");
        // The pager neither reads its input nor quits by itself.
        install_pager("cd '" + dir.path() + "'\ntrap '" + c.on_term +
                      "' TERM\necho $$ > started\nwhile :; do sleep 0.02; done\n");
        int stop[2];
        ASSERT_EQ(::pipe(stop), 0);
        set_pager_stop_descriptor(stop[0]);
        if (c.ending_before) {
            ASSERT_EQ(::write(stop[1], "x", 1), 1);
        }
        std::thread ending([&] {
            if (c.ending_before) return;
            // Once the pager shows the notes (bounded by polls, not by time).
            for (int polls = 0; polls < 100000 && !fs::exists(dir / "started"); ++polls)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(::write(stop[1], "x", 1), 1);
        });
        show_release_notes(std::string(c.text_size, 'n'));
        ending.join();
        set_pager_stop_descriptor(-1);
        ::close(stop[0]);
        ::close(stop[1]);

        EXPECT_EQ(fs::exists(dir / "got"), c.asked);
        if (c.ending_before) {
            EXPECT_FALSE(fs::exists(dir / "started"));
        } else {
            const std::string pid = read_file(dir / "started");
            ASSERT_FALSE(pid.empty());
            // Reaped: the process is gone, not a zombie.
            EXPECT_NE(::kill(std::stoi(pid), 0), 0);
        }
    }
}

// A pager that ignores SIGTERM, at the run's terminal, has turned its echo and
// line editing off when the run ends: killed at its grace time, it leaves the
// modes to the run, which sets back those it found before the pager.
TEST_F(PagerTest, ThePagerKilledAtItsGraceTimeLeavesTheTerminalsModesAsTheyWere) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The pager turns the modes off, then ends the run itself (the stop
    // descriptor's write end is its descriptor 9).
    install_pager("trap '' TERM\nstty -echo -icanon </dev/tty\necho $$ > '" + (dir / "started") +
                  "'\necho x >&9\nwhile :; do sleep 0.02; done\n");
    const ChildReport child = run_in_child([&](int given) {
        ::close(master);
        if (::setsid() == -1 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(2);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        // Descriptor 9 becomes the stop's: the report and the stop's read end
        // go above it first. The process run whole holds more descriptors, and
        // the report's may be 9 itself: replaced, the report would be lost.
        const int report = ::fcntl(given, F_DUPFD_CLOEXEC, 10);
        int stop[2];
        if (report < 0 || ::pipe2(stop, O_CLOEXEC) != 0) ::_exit(3);
        const int stop_read = ::fcntl(stop[0], F_DUPFD_CLOEXEC, 10);
        const int stop_write = ::fcntl(stop[1], F_DUPFD_CLOEXEC, 10);
        ::close(given);
        ::close(stop[0]);
        ::close(stop[1]);
        // The pager's descriptor 9, kept across its exec.
        if (stop_read < 0 || stop_write < 0 || ::dup2(stop_write, 9) != 9) ::_exit(3);
        set_pager_stop_descriptor(stop_read);
        show_release_notes("notes\n");
        termios modes{};
        ::tcgetattr(STDOUT_FILENO, &modes);
        write_report(report, std::string((modes.c_lflag & ECHO) ? "echo" : "-echo") +
                                 ((modes.c_lflag & ICANON) ? " icanon" : " -icanon"));
    });
    ::close(master);
    ::close(slave);
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.status, 0);
    ASSERT_TRUE(fs::exists(dir / "started")) << "the pager did not run";
    EXPECT_EQ(child.text, "echo icanon");
    // Killed, not ended by its SIGTERM, and reaped.
    EXPECT_NE(::kill(std::stoi(read_file(dir / "started")), 0), 0);
}

// The run killed (SIGKILL) while its pager shows the notes: the pager ends
// too, asked by the kernel (SIGTERM, on which "less" sets the terminal back),
// rather than read on at a terminal that its shell has taken back.
TEST_F(PagerTest, ThePagerEndsWhenItsRunIsKilled) {
    install_pager("cd '" + dir.path() +
                  "'\ntrap 'echo TERM > got; exit 0' TERM\necho $$ > started.part\n"
                  "mv started.part started\nwhile :; do sleep 0.02; done\n");
    const pid_t run = fork_flushed();
    ASSERT_GE(run, 0);
    if (run == 0) {
        show_release_notes("notes\n");
        ::_exit(0);
    }
    // Bounded by looks, not by time.
    const auto within_looks = [](const std::function<bool()>& done) {
        for (int look = 0; look < 20000 && !done(); ++look)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    const bool started = within_looks([&] { return fs::exists(dir / "started"); });
    ::kill(run, SIGKILL);
    ::waitpid(run, nullptr, 0);
    ASSERT_TRUE(started) << "the pager did not run";
    const pid_t pager = std::stoi(read_file(dir / "started"));
    // Handed to init (or the test's reaper), which reaps it once it has ended.
    const bool ended = within_looks([&] { return fs::exists(dir / "got"); });
    if (!ended) ::kill(pager, SIGKILL);
    EXPECT_TRUE(ended) << "the pager went on after its run was killed";
}

TEST_F(PagerTest, MissingPagerShowsNothingButSetsLessSecure) {
    ::setenv("PATH", bin.c_str(), 1);
    show_release_notes("text");
    EXPECT_STREQ(std::getenv("LESSSECURE"), "1");
}

TEST_F(PagerTest, RelativeSearchPathEntriesAreSkipped) {
    write_file(dir / "less", "#!/bin/sh\n");
    ::chmod((dir / "less").c_str(), 0755);
    EXPECT_EQ(find_in_path("less", "."), "");
    EXPECT_EQ(find_in_path("less", ":relative"), "");
    install_pager("exit 0\n");
    EXPECT_EQ(find_in_path("less", ".:" + bin + "/:/usr/bin"), bin + "/less");
}

}  // namespace
}  // namespace quon
