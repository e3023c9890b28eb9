// The archive commands on the real package file in the sandbox: --list against
// bsdtar, --extract against bsdtar's extraction, the three version reports and
// the version text reaching the pager with its settings.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace quon::e2e {
namespace {

// The sandbox sees io_ under /mnt: the package is written to io_ / kPackageFile, run as kPackage
// inside the sandbox, and read by host bsdtar through the io_ path.
const std::string kPackageFile = "QUON_SAMPLE_FW_1.0.0_A00.BIN";
const std::string kPackage = "/mnt/" + kPackageFile;
const std::string kNotice = "Copyright (C) 2026 Quon, Inc. All rights reserved.";
// The LESS value the pager must get, compared byte for byte: several -P prompt settings joined by
// '$', with the literal parentheses and percent signs backslash-escaped.
const std::string kLessPrompt =
    "-PPage notes with 'less', press 'q' to continue QAF exec; .?ltlines %lt-%lb?L/%L. "
    "?e\\(END\\) :?pB%pB\\%..%t$-PwCtrl-c to interrupt$-P=Release Notes; .?ltlines "
    "%lt-%lb?L/%L. ?e\\(END\\) :?pB%pB\\%..%t";

// Maps each path relative to root to "dir" or "file:" plus its content ("?" if unreadable). The
// sorted map lets two trees be compared whatever order the walk took.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        tree[rel] = e.is_directory() ? "dir" : "file:" + read_file(e.path()).value_or("?");
    }
    return tree;
}

// One package build: the label names the test instance, and method and unadjusted go to
// make_package as they stand.
struct Variant {
    const char* label;
    std::string method;
    bool unadjusted;
};

// Lets gtest print a parameter by its label.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.label; }

class ExtractorE2E : public SandboxFixture<::testing::TestWithParam<Variant>> {
  protected:
    // Builds this instance's package before the sandbox is made. fake_less records each pager call
    // and its environment and input under record/, which the version tests read.
    void SetUp() override {
        SandboxFixture::SetUp();
        make_package(fs::path(QUON_EXAMPLES_DIR) / "sample-package", io_ / kPackageFile,
                     {.method = GetParam().method,
                      .unadjusted = GetParam().unadjusted,
                      .runner = QUON_RUNNER_EXE});
        box_ = std::make_unique<Sandbox>(io_, Sandbox::Options{.fake_less = true});
    }
    // Every command runs the package itself, with the arguments after its path.
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), kPackage);
        return box_->run(args);
    }
};

TEST_P(ExtractorE2E, ListPrintsTheMembersInBsdtarOrder) {
    Result listed = run({"--list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    // bsdtar's listing of the same file is the oracle, compared line for line in its order.
    Result oracle = run_host({"bsdtar", "-tf", (io_ / kPackageFile).string()});
    ASSERT_EQ(oracle.exit_code, 0);
    EXPECT_EQ(listed.out, oracle.out);
    EXPECT_NE(listed.out.find("package.xml\n"), std::string::npos);
}

TEST_P(ExtractorE2E, ExtractGivesBsdtarsTreePlusTheL64Copies) {
    Result extracted = run({"--extract", "/tmp/out"});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.out << extracted.err;
    EXPECT_EQ(extracted.out, "Successfully extracted to /tmp/out\n");
    ASSERT_EQ(box_->run({"mkdir", "/tmp/ref"}).exit_code, 0);
    ASSERT_EQ(box_->run({"bsdtar", "-xf", kPackage, "-C", "/tmp/ref"}).exit_code, 0);
    auto ours = tree_of(box_->host_path("/tmp/out"));
    const auto theirs = tree_of(box_->host_path("/tmp/ref"));
    for (const auto& [path, content] : theirs) {
        auto it = ours.find(path);
        ASSERT_NE(it, ours.end()) << path;
        EXPECT_EQ(it->second, content) << path;
        ours.erase(it);
    }
    // What is left are the l64/ entries copied into the folder itself.
    for (const auto& [path, content] : ours) {
        EXPECT_EQ(theirs.at("l64/" + path), content) << path;
    }
    // At least one l64 copy must exist, or the loop above would pass on nothing.
    EXPECT_FALSE(ours.empty());
}

TEST_P(ExtractorE2E, VersionReports) {
    Result fv = run({"-fv"});
    EXPECT_EQ(fv.exit_code, 0);
    EXPECT_EQ(fv.out, "Update Package version : 26.03.00.38\n");
    Result iv = run({"-iv"});
    EXPECT_EQ(iv.exit_code, 0);
    EXPECT_EQ(iv.out, "QAF Installer version : Not Available\n");
    // With -q the version text goes to standard output and the pager is never started. The first
    // line ends in a blank before its newline.
    Result v = run({"-v", "-q"});
    EXPECT_EQ(v.exit_code, 0);
    const std::string version_txt =
        read_file(fs::path(QUON_EXAMPLES_DIR) / "sample-package/Version.txt").value();
    EXPECT_EQ(v.out, "Update Package 26.03.00 (BLD_38) \n" + kNotice + "\n" + version_txt + "\n");
    EXPECT_TRUE(box_->recorded("less").empty());
}

TEST_P(ExtractorE2E, VersionWithoutQuietGoesThroughThePager) {
    Result v = run({"-v"});
    EXPECT_EQ(v.exit_code, 0);
    // Without -q nothing reaches standard output: the same text goes to the pager's input, without
    // the final newline that -q adds.
    EXPECT_EQ(v.out, "");
    EXPECT_EQ(box_->recorded("less"), std::vector<std::string>{"less"});
    const std::string env = read_file(io_ / "record/less.env").value_or("");
    EXPECT_EQ(env, "LESS=" + kLessPrompt + "\nLESSSECURE=1\n");
    // Checks the constant's own length, separately from the comparison above, which uses the same
    // constant.
    EXPECT_EQ(kLessPrompt.size(), 194u);
    const std::string version_txt =
        read_file(fs::path(QUON_EXAMPLES_DIR) / "sample-package/Version.txt").value();
    EXPECT_EQ(read_file(io_ / "record/less.stdin").value_or(""),
              "Update Package 26.03.00 (BLD_38) \n" + kNotice + "\n" + version_txt);
}

// Deflate appears twice, once with unadjusted set, so five packages run every test.
INSTANTIATE_TEST_SUITE_P(Packages, ExtractorE2E,
                         ::testing::Values(Variant{"deflate", "deflate", false},
                                           Variant{"deflate_unadjusted", "deflate", true},
                                           Variant{"stored", "stored", false},
                                           Variant{"bzip2", "bzip2", false},
                                           Variant{"zstd", "zstd", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Member names that hold control characters (escape sequences that would set the
// terminal's title and colours, a line feed that would forge a second line) are
// listed escaped as the logs have them, one line each, where bsdtar escapes them
// in its own way; the members around them are listed as bsdtar lists them.
class ListedNames : public SandboxFixture<> {};

TEST_F(ListedNames, ControlCharactersAreEscapedOnTheirOwnLine) {
    // An OSC title sequence ended by BEL, then an SGR colour sequence.
    const std::string escapes = "payload/a\x1b]0;title\x07\x1b[31mred.txt";
    // A raw line feed, so a plain listing would show a line of its own reading "Successfully
    // verified.txt".
    const std::string line_feed = "payload/b\nSuccessfully verified.txt";
    fs::create_directories(io_);
    make_package(fs::path(QUON_EXAMPLES_DIR) / "sample-package", work_ / "plain.BIN",
                 {.runner = QUON_RUNNER_EXE});
    // Each step copies the package with one more member, so the file in io_ holds both names.
    add_member_as_named(work_ / "plain.BIN", work_ / "one.BIN", escapes, "title\n");
    add_member_as_named(work_ / "one.BIN", io_ / kPackageFile, line_feed, "verified\n");
    box_ = std::make_unique<Sandbox>(io_);
    const Result listed = box_->run({kPackage, "--list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    const Result oracle = run_host({"bsdtar", "-tf", (io_ / kPackageFile).string()});
    ASSERT_EQ(oracle.exit_code, 0);
    const std::string theirs_escapes = "payload/a\\033]0;title\\a\\033[31mred.txt\n";
    const std::string theirs_line_feed = "payload/b\\nSuccessfully verified.txt\n";
    std::string expected = oracle.out;
    for (const auto& [theirs, ours] :
         {std::pair{theirs_escapes, "payload/a\\u{1b}]0;title\\u{7}\\u{1b}[31mred.txt\n"},
          std::pair{theirs_line_feed, "payload/b\\nSuccessfully verified.txt\n"}}) {
        const auto at = expected.find(theirs);
        ASSERT_NE(at, std::string::npos) << oracle.out;
        // Puts the runner's forms into the oracle's output in place of bsdtar's, leaving the other
        // lines as bsdtar listed them.
        expected.replace(at, theirs.size(), ours);
    }
    EXPECT_EQ(listed.out, expected);
    // No raw escape byte, and no forged line starting after a line feed.
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(listed.out.find("\nSuccessfully verified.txt"), std::string::npos);
}

}  // namespace
}  // namespace quon::e2e
