// A payload file whose name is not UTF-8, in a silent update on both server
// generations: moved (before K17) or copied (from K17 on) by its bytes into
// the extraction folder, where the installer finds it, and the update ends
// as the sample package's.
#include <gtest/gtest.h>

#include <string>

#include "k17_package_runs.h"
#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

const std::string kBadName = "bad\xff\xfename.bin";
const std::string kBadContent = "image under a name that is not UTF-8\n";

// Adds the file to the package tree `dir`, and a line to its installer that
// copies what it finds under those bytes in its working folder, the
// extraction folder, to /mnt/record/found.
void add_payload_named_by_bytes(const fs::path& dir) {
    write_file(dir / "payload" / kBadName, kBadContent);
    const fs::path installer = dir / "l64" / "qsupdate";
    std::string script = read_file(installer).value();
    script.insert(script.find('\n') + 1,
                  "cp \"$(printf 'bad\\377\\376name.bin')\" /mnt/record/found\n");
    write_file(installer, script);
}

class PayloadNamesBeforeK17 : public SamplePackageRuns {
  protected:
    void SetUp() override {
        SamplePackageRuns::SetUp();
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        add_payload_named_by_bytes(dir);
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        fs::create_directories(io_ / "record");
    }
};

TEST_F(PayloadNamesBeforeK17, TheFileIsMovedByItsBytes) {
    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Execution completed successfully.")) << r.out;
    EXPECT_EQ(read_file(io_ / "record" / "found").value_or("not found"), kBadContent);
    Result left = box_->run(
        {"sh", "-c",
         "find /tmp /opt -mindepth 1 -maxdepth 2 -regextype posix-extended -regex "
         "'.*/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}' 2>/dev/null"});
    EXPECT_EQ(left.out, "") << "the extraction folder stayed";
}

class PayloadNamesK17 : public K17PackageRuns {};

TEST_F(PayloadNamesK17, TheFileIsCopiedByItsBytes) {
    build_package("BIOS");
    add_payload_named_by_bytes(work_ / "package");
    make_package(work_ / "package", io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
    fs::create_directories(io_ / "record");
    start({"--usbnic", "off"}, {.fixtures = "all_allowed", .script = "olvex_ready.json"});
    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Execution completed successfully.")) << r.out;
    EXPECT_EQ(read_file(io_ / "record" / "found").value_or("not found"), kBadContent);
    EXPECT_TRUE(has(all_logs(), "System is K17 Copying the contents of the payload directory."));
}

}  // namespace
}  // namespace quon::e2e
