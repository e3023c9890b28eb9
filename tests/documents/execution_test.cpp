// The execution result document: loading in both encodings, the reader's
// rules, and write_output_xml checked with xmllint and a golden file.
#include "documents/execution.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "documents_test_util.h"
#include "support/mount_namespace.h"

namespace quon {
namespace {

using testing::DocumentsTest;
using testing::fixture;

class DocExecutionTest : public DocumentsTest {
  protected:
    LoadResult<RXVExecution> load(const std::string& bytes) { return load_update_text(bytes); }
};

RXVExecution expected_fixture_record() {
    RXVExecution ex;
    ex.lang = "en";
    ex.reboot_required = true;
    ex.status = {true, {{1, "A"}, {2, "B"}}};
    ExecutionDevice first;
    first.status = {true, {{0, "Device updated"}}};
    first.package_version = "2.1.7 A00";
    first.component_type = "FRMW";
    first.version = "2.1.7";
    first.application_display = "Adapter firmware";
    first.vendor_id = "8086";
    first.device_id = "1572";
    first.subdevice_id = "0001";
    first.subvendor_id = "FFFF";
    first.display = "Quon 25GbE Adapter";
    first.enum_value = "1";
    first.component_id = 159;
    ExecutionDevice second;
    second.status = {false, {{-5, "Failed"}}};
    second.version = "1.0";
    second.display = "Big";
    second.component_id = 0;  // 40000 is outside 16 bits
    ex.devices = {first, second};
    return ex;
}

TEST_F(DocExecutionTest, Utf8AndUtf16FilesGiveTheSameRecord) {
    for (const char* name : {"update_utf8.xml", "update_utf16le.xml"}) {
        SCOPED_TRACE(name);
        auto loaded = load_update_text(fixture(name));
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(*loaded, expected_fixture_record());
    }
    // Big-endian with its mark as well.
    std::string utf8 = fixture("update_utf8.xml");
    std::string be = "\xFE\xFF";
    for (char c : utf8) {
        be += '\0';
        be += c;
    }
    auto loaded = load(be);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, expected_fixture_record());
}

TEST_F(DocExecutionTest, Utf8ThatDoesNotStartAsXmlIsReadAgainAsUtf16) {
    // UTF-16LE without a mark is valid UTF-8 (a NUL after every character) but
    // not XML; the second reading decodes it.
    std::string doc = "<RXVExecution lang=\"de\"><RebootRequired>1</RebootRequired></RXVExecution>";
    std::string le;
    for (char c : doc) {
        le += c;
        le += '\0';
    }
    auto loaded = load(le);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->lang, "de");
    EXPECT_TRUE(loaded->reboot_required);
}

TEST_F(DocExecutionTest, ReaderRules) {
    struct Case {
        const char* label;
        const char* doc;
        bool reboot_required;
        bool root_result;
    };
    const Case cases[] = {
        {"RebootRequired true is not 1",
         "<RXVExecution><RebootRequired>true</RebootRequired></RXVExecution>", false, false},
        {"last RebootRequired wins",
         "<RXVExecution><RebootRequired>1</RebootRequired><RebootRequired>0</RebootRequired>"
         "</RXVExecution>",
         false, false},
        {"no VXStatus", "<RXVExecution><RebootRequired>1</RebootRequired></RXVExecution>", true,
         false},
        {"root result true", "<RXVExecution><VXStatus result=\"true\"/></RXVExecution>", false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto loaded = load(c.doc);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->reboot_required, c.reboot_required);
        EXPECT_EQ(loaded->status.result, c.root_result);
    }
}

TEST_F(DocExecutionTest, SyntaxErrorIsPrintedAndTheCutDocumentFails) {
    ::testing::internal::CaptureStdout();
    auto loaded = load(
        "<RXVExecution lang=\"en\"><Device display=\"d\" componentID=\"-7\"/><Device "
        "display=\"e\"");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.is_broken());
    EXPECT_TRUE(out.starts_with("Error: ")) << out;
    EXPECT_TRUE(out.ends_with("\n"));
    // Where it broke is what was printed.
    EXPECT_NE(out.find(loaded.broken_at()), std::string::npos) << out;
}

TEST_F(DocExecutionTest, OutputFileMatchesGoldenAndPassesXmllint) {
    const std::string text = fixture("Output.golden.xml");
    const std::string out = path("Output.xml");
    write_output_xml(text, out);
    EXPECT_EQ(testing::slurp(out), text);
    EXPECT_EQ(testing::run_tool({"/usr/bin/xmllint", "--noout", out}), 0);
    // The document it writes reads back as an execution document.
    auto loaded = load_update_text(testing::slurp(out));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->status.result);
    ASSERT_EQ(loaded->status.messages.size(), 1u);
    EXPECT_EQ(loaded->status.messages[0].text,
              "\"Update Execution: Package installer completed with exit status 0\"");

    auto messages = debug_messages();
    auto at = std::find(messages.begin(), messages.end(), "The Output file is: " + out);
    ASSERT_NE(at, messages.end());
    ASSERT_GE(messages.end() - at, 3);
    EXPECT_EQ(*(at + 1), "The message string is: ");
    EXPECT_EQ(*(at + 2), text);

    // Writing again truncates.
    write_output_xml("<a/>", out);
    EXPECT_EQ(testing::slurp(out), "<a/>");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DocExecutionTest, UnwritableFolderLeavesNoFileAndNoLine) {
    if (::geteuid() == 0) {
        // root writes anywhere; a missing folder is unwritable for everyone.
        write_output_xml("<a/>", path("missing/Output.xml"));
        EXPECT_FALSE(testing::exists_path(path("missing/Output.xml")));
    } else {
        ASSERT_EQ(::mkdir(path("ro").c_str(), 0555), 0);
        write_output_xml("<a/>", path("ro/Output.xml"));
        EXPECT_FALSE(testing::exists_path(path("ro/Output.xml")));
    }
    EXPECT_FALSE(debug_starts_with("The Output file is: "));
}

// A document made but not written whole (a file system that is full) is
// said as made, with the line for a failed write after it; nothing of it is
// left. The file system is mounted in a child with a mount namespace of its
// own (root only).
TEST_F(DocExecutionTest, AnOutputFileThatCouldNotBeWrittenIsSaidAsSuch) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    const std::string full = path("full");
    std::filesystem::create_directories(full);
    const std::string out = full + "/Output.xml";
    // Beyond what the file system takes.
    const std::string text = "<a>" + std::string(std::size_t{256} << 10, 'x') + "</a>";
    const std::string report = path("report");
    const int ended = testing::in_own_mount_namespace([&] {
        if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
            return testing::kCannotMount;
        testing::write_bytes(report, write_output_xml(text, out));
        return std::filesystem::is_empty(full) ? 0 : 1;
    });
    if (ended == testing::kCannotMount) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(ended, 0) << "something of the attempt was left";
    EXPECT_EQ(testing::slurp(report), std::strerror(ENOSPC));
    const auto messages = debug_messages();
    const auto at = std::find(messages.begin(), messages.end(), "The Output file is: " + out);
    ASSERT_NE(at, messages.end()) << debug_text();
    ASSERT_GE(messages.end() - at, 4);
    EXPECT_EQ(*(at + 1), "The message string is: ");
    EXPECT_EQ(*(at + 3), "Write to Output.xml file failed");
}

// What an installer left under the name (a link, a hard link to a file
// elsewhere, a FIFO nobody reads, a FIFO read by a process it left behind) is
// replaced by the document, never written through; a folder there is
// refused, said as one. The files outside are whole.
TEST_F(DocExecutionTest, OutputFileReplacesWhatStandsAtItsNameNeverWritingThroughIt) {
    const std::string target = path("target");
    testing::write_bytes(target, "kept");
    ASSERT_EQ(::symlink(target.c_str(), path("linked.xml").c_str()), 0);
    ASSERT_EQ(::link(target.c_str(), path("hard.xml").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo.xml").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("read.xml").c_str(), 0600), 0);
    // A reader that never ends: a write into the FIFO would go to it.
    const int reader = ::open(path("read.xml").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const char* name : {"linked.xml", "hard.xml", "fifo.xml", "read.xml"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(write_output_xml("<a/>", path(name)), "");
        // Looked at before it is read: a FIFO still there would hold the read up.
        struct stat st {};
        ASSERT_EQ(::lstat(path(name).c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(testing::slurp(path(name)), "<a/>");
    }
    char byte = 0;
    EXPECT_NE(::read(reader, &byte, 1), 1) << "written into the FIFO";
    ::close(reader);
    EXPECT_EQ(testing::slurp(target), "kept");
    std::filesystem::create_directories(path("folder.xml/inner"));
    EXPECT_EQ(write_output_xml("<a/>", path("folder.xml")), std::strerror(EISDIR));
    EXPECT_TRUE(std::filesystem::is_directory(path("folder.xml/inner")));
    // Nothing of the attempt is left beside it.
    for (const auto& e : std::filesystem::directory_iterator(path(".")))
        EXPECT_NE(e.path().filename().native().front(), '.') << e.path();
}

}  // namespace
}  // namespace quon
