// The harness itself, on a packed stand-in runner (the probe): a package runs inside the
// sandbox with its archive intact, outputs and status come back, nothing leaks to the
// host, reboot requests are only recorded, and sandboxes do not see each other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace quon::e2e {
namespace {

class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_before_ = host_state_snapshot();
        work_ = test_work_dir();
        io_ = work_ / "io";
        fs::create_directories(work_ / "src" / "l64");
        write_file(work_ / "src" / "package.xml", "<SoftwareComponent/>");
        write_file(work_ / "src" / "l64" / "inventory", "#!/bin/sh\n");
    }

    void TearDown() override {
        EXPECT_EQ(host_state_snapshot(), host_before_) << "a test touched the host's logs or lock";
        if (!HasFailure()) fs::remove_all(work_);
    }

    fs::path pack(const std::string& name, PackageOptions options = {}) {
        options.runner = QUON_E2E_PROBE;
        make_package(work_ / "src", io_ / name, options);
        return io_ / name;
    }

    std::string host_before_;
    fs::path work_, io_;
};

TEST_F(SandboxTest, PackedProbeRunsInsideAndFindsItsArchive) {
    // Packages carry the runner stripped of symbols and debug information.
    const fs::path stripped = work_ / "probe.stripped";
    ASSERT_EQ(run_host({"strip", "--strip-all", "-o", stripped.string(), QUON_E2E_PROBE}).exit_code,
              0);
    std::string probe_size = std::to_string(fs::file_size(stripped));
    for (bool unadjusted : {false, true}) {
        SCOPED_TRACE(unadjusted ? "unadjusted" : "adjusted");
        std::string name = unadjusted ? "plain.BIN" : "pkg.BIN";
        fs::path package = pack(name, {.unadjusted = unadjusted});
        Sandbox box(io_);
        Result r = box.run({Sandbox::inside_io(name), "list"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        Result names = run_host({"bsdtar", "-tf", package.string()});
        // Adjusted offsets count from the file's start, unadjusted ones from the runner's end.
        EXPECT_EQ(r.out, "archive at " + (unadjusted ? probe_size : "0") + "\n" + names.out);
    }
}

TEST_F(SandboxTest, StatusOutputsAndInputComeBackApart) {
    pack("pkg.BIN");
    Sandbox box(io_);
    Result r = box.run({"/mnt/pkg.BIN", "cat", "err:to stderr", "exit:7"},
                       {.stdin_text = "first line\nsecond line\n"});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, "first line\nsecond line\n");
    EXPECT_EQ(r.err, "to stderr\n");
    EXPECT_FALSE(r.timed_out);
}

TEST_F(SandboxTest, LogsTmpAndOptStayInsideAndAreCollected) {
    pack("pkg.BIN");
    std::string marker = "quon-e2e-marker-" + std::to_string(::getpid());
    Sandbox box(io_);
    Sandbox other(work_ / "io-other");
    ASSERT_EQ(box.run({"/mnt/pkg.BIN", "log:kept inside"}).exit_code, 0);
    ASSERT_EQ(box.run({"touch", "/tmp/" + marker}).exit_code, 0);
    ASSERT_EQ(box.run({"mkdir", "-p", "/opt/quon/" + marker}).exit_code, 0);

    // Inside, the files are there; on the host and in a sandbox beside it, they are not.
    EXPECT_TRUE(fs::exists(box.host_path("/tmp/" + marker)));
    EXPECT_FALSE(fs::exists("/tmp/" + marker));
    EXPECT_FALSE(fs::exists("/opt/quon/" + marker));
    EXPECT_NE(other.run({"test", "-e", "/var/log/quon"}).exit_code, 0);
    EXPECT_NE(other.run({"test", "-e", "/tmp/" + marker}).exit_code, 0);

    fs::path copy = box.collect();
    EXPECT_EQ(read_file(copy / "updatepackage/log/probe.txt"), "kept inside\n");
    // A later copy sees later writes.
    ASSERT_EQ(box.run({"/mnt/pkg.BIN", "log:second"}).exit_code, 0);
    EXPECT_EQ(read_file(box.collect() / "updatepackage/log/probe.txt"), "kept inside\nsecond\n");

    box.stop();
    EXPECT_EQ(read_file(copy / "updatepackage/log/probe.txt"), "kept inside\n")
        << "the copy must outlive the sandbox";
}

// A folder under /tmp named with --keep (a build tree there, with the simulators) stays
// reachable inside at its own path; the rest of /tmp is the sandbox's own.
TEST_F(SandboxTest, KeptFolderUnderTmpStaysReachable) {
    char pattern[] = "/tmp/quon-sandbox-keep-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path kept = pattern;
    const fs::path beside = kept.string() + "-beside";
    write_file(kept / "inside.txt", "kept\n");
    write_file(beside, "host only\n");
    Result r = run_host({sandbox_script().string(), "--keep", kept.string(), "--io", io_.string(),
                         "--", "sh", "-c",
                         "cat " + (kept / "inside.txt").string() + " && test ! -e " +
                             beside.string() + " && echo hidden"});
    fs::remove_all(kept);
    fs::remove(beside);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "kept\nhidden\n");
}

TEST_F(SandboxTest, RebootRequestsAreRecordedAndNothingRuns) {
    pack("pkg.BIN");
    Sandbox box(io_);
    Result r = box.run({"/mnt/pkg.BIN", "reboot"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "sudo status 0\n");
    EXPECT_EQ(box.recorded("sudo"), std::vector<std::string>{"sudo shutdown -r now"});

    // The real programs are covered too, wherever a caller finds them.
    for (const char* path :
         {"/usr/sbin/shutdown", "/sbin/reboot", "/usr/bin/sudo", "/usr/bin/systemctl"}) {
        if (!fs::exists(path)) continue;
        SCOPED_TRACE(path);
        std::string name = fs::path(path).filename();
        EXPECT_EQ(box.run({path, "now"}).exit_code, 0);
        auto calls = box.recorded(name);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), name + " now");
    }
}

TEST_F(SandboxTest, RunsAsRootOrAsTheUserAsked) {
    pack("pkg.BIN");
    Sandbox box(io_);
    EXPECT_EQ(box.run({"/mnt/pkg.BIN", "uid"}).out, "0\n");
    EXPECT_EQ(box.run({"/mnt/pkg.BIN", "uid"}, {.user = "nobody"}).out, "65534\n");
}

TEST_F(SandboxTest, FakeLessRecordsTheTextAndItsSettings) {
    Sandbox box(io_, {.fake_less = true});
    Result r = box.run({"env", "LESS=-Pprompt", "LESSSECURE=1", "less"},
                       {.stdin_text = "Release Title\nSample\n"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.recorded("less"), std::vector<std::string>{"less"});
    EXPECT_EQ(read_file(io_ / "record" / "less.stdin"), "Release Title\nSample\n");
    EXPECT_EQ(read_file(io_ / "record" / "less.env"), "LESS=-Pprompt\nLESSSECURE=1\n");
}

TEST_F(SandboxTest, BlockedOutputHoldsAProcessUntilDrained) {
    Sandbox box(io_);
    Process held = box.start({"echo", "held"}, {.stdout_blocked = true});
    usleep(300 * 1000);
    EXPECT_TRUE(held.running());
    Result r = held.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "held\n");
}

// A program that ends without reading its input (a refused run that asks nothing) must
// not take the test down with it: the rest of the input is dropped.
TEST_F(SandboxTest, InputLeftUnreadIsDropped) {
    Result r = run_host({"true"}, {.stdin_text = std::string(1 << 20, 'y')});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(SandboxTest, ATimeOutEndsTheRun) {
    Sandbox box(io_);
    Result r = box.run({"sleep", "30"}, {.timeout = std::chrono::seconds(1)});
    EXPECT_TRUE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
}

}  // namespace
}  // namespace quon::e2e
