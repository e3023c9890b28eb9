// A package that lacks one of its members, or holds none at all, or holds one
// that cannot serve (an installer that cannot start, a descriptor stored as a
// symbolic link, encrypted or compressed by a method the reader lacks): the run fails and the
// console names what is missing or refused, never taking the package for one that does not fit the
// system or leaving the inventory's or the update's failure unexplained.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

struct Missing {
    const char* name;
    std::function<void(const fs::path& dir)> remove;  // from the package's tree
    std::string said;                                 // on the console and in the package log
    friend std::ostream& operator<<(std::ostream& os, const Missing& m) { return os << m.name; }
};

const Missing kMissing[] = {
    {"PackageXml", [](const fs::path& dir) { fs::remove(dir / "package.xml"); },
     "The package holds no package.xml"},
    {"PieConfigXml", [](const fs::path& dir) { fs::remove(dir / "PIEConfig.xml"); },
     "The package holds no PIEConfig.xml"},
    {"InventoryInstaller", [](const fs::path& dir) { fs::remove(dir / "l64/qsinv"); },
     "The package holds no qsinv"},
    // An archive without a single member.
    {"EveryMember",
     [](const fs::path& dir) {
         for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
     },
     "The package holds no package.xml"},
};

class MissingMember : public SandboxFixture<>, public ::testing::WithParamInterface<Missing> {
  protected:
    // A silent run of the sample package with `m` done to it.
    Result run_without(const Missing& m) {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        m.remove(dir);
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        box_ = std::make_unique<Sandbox>(io_);
        return box_->run({kPackage, "-q"});
    }
};

TEST_P(MissingMember, IsNamedOnTheConsole) {
    const Missing& m = GetParam();
    const Result r = run_without(m);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(m.said + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not compatible"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Executing update..."), std::string::npos) << r.out;
    const RunnerLogs l = read_runner_logs(box_->collect(), kPackageName);
    EXPECT_NE(l.package_log.value_or("").find(m.said + "\n"), std::string::npos)
        << l.package_log.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Members, MissingMember, ::testing::ValuesIn(kMissing),
                         [](const auto& info) { return std::string(info.param.name); });

// The execution installer missing, or there but not a program that can start:
// the update is begun and fails, and the console names the installer before
// it says so, as it names a missing inventory installer.
const Missing kUnstartable[] = {
    {"Missing", [](const fs::path& dir) { fs::remove(dir / "l64/qsupdate"); },
     "The package holds no qsupdate"},
    {"Empty", [](const fs::path& dir) { fs::resize_file(dir / "l64/qsupdate", 0); },
     "The execution installer qsupdate could not be started: it is an empty file"},
    {"AFolder",
     [](const fs::path& dir) {
         fs::remove(dir / "l64/qsupdate");
         fs::create_directory(dir / "l64/qsupdate");
         write_file(dir / "l64/qsupdate/readme.txt", "not a program\n");
     },
     "The execution installer qsupdate could not be started: it is a folder"},
    // The inventory installer puts a link to a program outside the folder in
    // the update installer's place: looked at before it runs, it is refused,
    // and the program it leads to never runs.
    {"ALinkToAHostProgram",
     [](const fs::path& dir) {
         std::string inventory = read_file(dir / "l64/qsinv").value_or("");
         inventory.insert(inventory.find('\n') + 1,
                          "printf '#!/bin/sh\\ntouch /mnt/host-program-ran\\n' >/mnt/host-program\n"
                          "chmod 755 /mnt/host-program\n"
                          "rm -f qsupdate && ln -s /mnt/host-program qsupdate\n");
         write_file(dir / "l64/qsinv", inventory);
     },
     "The execution installer qsupdate could not be started: it is a symbolic link"},
};

class UnstartableExecutionInstaller : public MissingMember {};

TEST_P(UnstartableExecutionInstaller, IsNamedBeforeTheFailure) {
    const Missing& m = GetParam();
    const Result r = run_without(m);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto begun = r.out.find("Executing update...");
    ASSERT_NE(begun, std::string::npos) << r.out;
    const auto named = r.out.find("\n" + m.said + "\n", begun);
    ASSERT_NE(named, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nUpdate execution failed\n", named), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(io_ / "host-program-ran")) << "a program outside the package ran";
    const RunnerLogs l = read_runner_logs(box_->collect(), kPackageName);
    EXPECT_NE(l.package_log.value_or("").find(m.said + "\n"), std::string::npos)
        << l.package_log.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Installers, UnstartableExecutionInstaller,
                         ::testing::ValuesIn(kUnstartable),
                         [](const auto& info) { return std::string(info.param.name); });

// package.xml stored as a symbolic link holds a target's name, not the
// descriptor: refused as extraction refuses every other such member.
TEST_F(MissingMember, PackageXmlStoredAsASymbolicLinkIsRefused) {
    const fs::path dir = work_ / "package";
    fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
    fs::copy_file(dir / "package.xml", dir / "descriptor.xml");
    fs::remove(dir / "package.xml");
    make_package(dir, work_ / "unlinked.BIN", {.runner = QUON_RUNNER_EXE});
    fs::create_directories(io_);
    add_member_as_named(work_ / "unlinked.BIN", io_ / kPackageFile, "package.xml", "descriptor.xml",
                        /*symbolic_link=*/true);
    box_ = std::make_unique<Sandbox>(io_);

    const Result r = box_->run({kPackage, "-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string said = "The package's package.xml cannot be read: symbolic link refused";
    EXPECT_NE(r.out.find(said + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Collecting inventory..."), std::string::npos) << r.out;
    const RunnerLogs l = read_runner_logs(box_->collect(), kPackageName);
    EXPECT_NE(l.package_log.value_or("").find(said + "\n"), std::string::npos)
        << l.package_log.value_or("");
}

// package.xml there but not to be opened: encrypted by `zip -P`, or compressed by 7z with a
// method the reader does not decode, every other member packed plainly by zip. The update
// names the cause as --extract names it, with the member's name, never a missing
// package.xml, and fails as for a damaged package.
struct Unopenable {
    const char* name;
    std::vector<std::string> archiver;  // adds package.xml to the archive named after it
    friend std::ostream& operator<<(std::ostream& os, const Unopenable& u) { return os << u.name; }
};

const Unopenable kUnopenable[] = {
    {"Encrypted", {"zip", "-q", "-X", "-P", "secret"}},
    {"Deflate64", {"7z", "a", "-tzip", "-mm=Deflate64"}},
    {"Lzma", {"7z", "a", "-tzip", "-mm=LZMA"}},
};

class UnopenableDescriptor : public SandboxFixture<>,
                             public ::testing::WithParamInterface<Unopenable> {};

TEST_P(UnopenableDescriptor, IsSaidByItsCauseAsExtractionSaysIt) {
    const fs::path dir = work_ / "package";
    fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
    const fs::path archive = work_ / "archive.zip";
    std::string add =
        "cd '" + dir.string() + "' && zip -q -r -X '" + archive.string() + "' . -x package.xml && ";
    for (const auto& word : GetParam().archiver) add += word + " ";
    add += "'" + archive.string() + "' package.xml";
    const Result packed = run_host({"sh", "-c", add});
    ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
    fs::create_directories(io_);
    write_file(io_ / kPackageFile, read_file(QUON_RUNNER_EXE).value() + read_file(archive).value());
    fs::permissions(io_ / kPackageFile, fs::perms(0755));
    box_ = std::make_unique<Sandbox>(io_);

    // What --extract says of it.
    const Result extracted = box_->run({kPackage, "--extract", "/tmp/out"});
    EXPECT_EQ(extracted.exit_code, 1) << extracted.out << extracted.err;
    const std::string at = "failed at member package.xml: ";
    const auto from = extracted.out.find(at);
    ASSERT_NE(from, std::string::npos) << extracted.out;
    const std::string cause =
        extracted.out.substr(from + at.size(), extracted.out.find('\n', from) - from - at.size());
    EXPECT_TRUE(cause.starts_with("unsupported Zip archive: 'package.xml' ")) << cause;

    const Result r = box_->run({kPackage, "-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string said = "The package's archive cannot be read: " + cause;
    EXPECT_NE(r.out.find(said + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("holds no"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Collecting inventory..."), std::string::npos) << r.out;
    const RunnerLogs l = read_runner_logs(box_->collect(), kPackageName);
    EXPECT_NE(l.package_log.value_or("").find(said + "\n"), std::string::npos)
        << l.package_log.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Archivers, UnopenableDescriptor, ::testing::ValuesIn(kUnopenable),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
