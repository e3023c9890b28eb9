#include "core/utility.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "pathwalk/small_file.h"
#include "pathwalk/unique_fd.h"
#include "support/runner_test_util.h"

extern char** environ;

namespace quon {
namespace {

using quon::testing::read_file;
using quon::testing::TempDir;
using quon::testing::write_file;

TEST(RunnerUtility, TrimNewline) {
    const std::pair<std::string, std::string> cases[] = {
        {"yes\r\n", "yes"}, {"yes\n", "yes"}, {"yes\r", "yes\r"}, {"\n", ""},
        {"", ""},           {"a\n\n", "a\n"}, {"a\r\r\n", "a\r"}, {"\r\n", ""},
    };
    for (auto [in, out] : cases) {
        std::string text = in;
        trim_newline(text);
        EXPECT_EQ(text, out) << ::testing::PrintToString(in);
    }
}

TEST(RunnerUtility, JoinPath) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/tmp/x", "a.txt", "/tmp/x/a.txt"}, {"/tmp/x/", "a.txt", "/tmp/x/a.txt"},
        {"/tmp/x", "/etc/abs", "/etc/abs"},  {"", "name", "name"},
        {"rel", "sub/f", "rel/sub/f"},       {"/tmp/\xFF", "f", ""},  // not UTF-8: empty text
    };
    for (const auto& [folder, name, joined] : cases) {
        EXPECT_EQ(join_path(folder, name), joined) << folder << " + " << name;
    }
}

TEST(RunnerUtility, Utf8Repair) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xC3\x28", "\xEF\xBF\xBD("},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence: one U+FFFD
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(to_utf8_lossy(in), out) << ::testing::PrintToString(in);
        EXPECT_EQ(is_valid_utf8(in), in == out);
    }
}

TEST(RunnerUtility, QuotedDebug) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xC3\xA9 \x80\xFF", "\"caf\xC3\xA9 \x80\xFF\""},  // bytes above DEL pass as they are
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(quoted_debug(in), out) << ::testing::PrintToString(in);
    }
}

TEST(RunnerUtility, EscapeXmlAttribute) {
    const std::tuple<std::string, XmlTab, std::string> cases[] = {
        {"plain", XmlTab::Escape, "plain"},
        {R"(<a href="x">&'b')", XmlTab::Escape, "&lt;a href=&quot;x&quot;&gt;&amp;&apos;b&apos;"},
        {"&amp;", XmlTab::Escape, "&amp;amp;"},  // nothing counts as escaped already
        {"l\nc\rt\t", XmlTab::Escape, "l&#xA;c&#xD;t&#x9;"},
        {"l\nc\rt\t", XmlTab::Keep, "l&#xA;c&#xD;t\t"},
        {"caf\xC3\xA9\x01", XmlTab::Escape, "caf\xC3\xA9\x01"},
    };
    for (const auto& [in, tab, out] : cases) {
        EXPECT_EQ(escape_xml_attribute(in, tab), out) << ::testing::PrintToString(in);
    }
}

TEST(RunnerUtility, PathDoesNotExist) {
    TempDir dir;
    write_file(dir / "f", "x");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_FALSE(path_does_not_exist(dir / "f"));
    EXPECT_FALSE(path_does_not_exist(dir.path()));
    EXPECT_TRUE(path_does_not_exist(dir / "missing"));
    EXPECT_TRUE(path_does_not_exist(dir / "dangling"));
}

TEST(RunnerUtility, CreateFileInDirTruncatesAndRefusesLinks) {
    TempDir dir;
    write_file(dir / "qafdebuglog", "old content");
    create_file_in_dir(dir.path(), "qafdebuglog");
    EXPECT_TRUE(quon::testing::exists(dir / "qafdebuglog"));
    EXPECT_EQ(read_file(dir / "qafdebuglog"), "");

    create_file_in_dir(dir.path() + "/", "fresh");
    EXPECT_TRUE(quon::testing::exists(dir / "fresh"));

    write_file(dir / "victim", "keep");
    std::filesystem::create_symlink(dir / "victim", dir / "planted");
    create_file_in_dir(dir.path(), "planted");
    EXPECT_EQ(read_file(dir / "victim"), "keep");

    create_file_in_dir(dir / "no-such-folder", "f");  // ignored
}

TEST(RunnerUtility, DeleteFileInDir) {
    TempDir dir;
    write_file(dir / "qafdebuglog", "");
    EXPECT_TRUE(delete_file_in_dir(dir.path(), "qafdebuglog"));
    EXPECT_FALSE(quon::testing::exists(dir / "qafdebuglog"));
    // A missing file is a failure the caller ends its flow with; the process goes on.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(delete_file_in_dir(dir.path(), "qafdebuglog"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Unable to delete file"),
              std::string::npos);
}

// More than a pipe holds, so the writer goes through several short writes
// while a reader drains it.
TEST(RunnerUtility, WriteWholeFinishesShortWritesAndReportsErrors) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text(1 << 20, 'q');
    std::string received;
    std::thread reader([&] {
        char block[4096];
        for (ssize_t n; (n = ::read(fds[0], block, sizeof block)) > 0;)
            received.append(block, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(write_whole(fds[1], text));
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(received, text);
    EXPECT_FALSE(write_whole(fds[0], "x"));  // the read end
    ::close(fds[0]);
}

TEST(RunnerUtility, CurrentDir) {
    TempDir dir;
    const auto old = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(get_current_dir(), std::filesystem::canonical(dir.path()).string());
    std::filesystem::current_path(old);
}

// Started through a symbolic link, the program still sees its target's name.
TEST(RunnerUtility, ExeFileNameThroughASymlink) {
    if (const char* out = std::getenv("QUON_PRINT_EXE_NAME_TO")) {
        write_file(out, get_exe_file_name());
        return;
    }
    TempDir dir;
    const std::string target = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string link = dir / "renamed-link";
    std::filesystem::create_symlink(target, link);
    const std::string out = dir / "name.txt";
    const std::string env_entry = "QUON_PRINT_EXE_NAME_TO=" + out;
    std::string filter = "--gtest_filter=RunnerUtility.ExeFileNameThroughASymlink";
    std::string link_arg = link;
    char* argv[] = {link_arg.data(), filter.data(), nullptr};
    char* envp[] = {const_cast<char*>(env_entry.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, link.c_str(), nullptr, nullptr, argv, envp), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(out), std::filesystem::path(target).filename().string());
    EXPECT_EQ(get_exe_file_name(), std::filesystem::path(target).filename().string());
}

}  // namespace
}  // namespace quon

TEST(RunnerUtility, AsciiCaseMappingLeavesOtherBytes) {
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"", "", ""},
        {"RAID.Slot.1-1", "raid.slot.1-1", "RAID.SLOT.1-1"},
        {"0x00a1Ff", "0x00a1ff", "0X00A1FF"},
        {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
        {"\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4"},  // non-ASCII stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quon::to_lower_ascii(c.in), c.lower) << c.in;
        EXPECT_EQ(quon::to_upper_ascii(c.in), c.upper) << c.in;
    }
}

// Outside texts come out as one line of valid UTF-8: control characters and
// bytes that are not UTF-8 escaped, everything else unchanged.
TEST(RunnerUtility, OutsideTextsAreEscaped) {
    struct Case {
        std::string in;
        const char* outside;
        const char* log;
    } cases[] = {
        {"plain \xc3\xa4", "plain \xc3\xa4", "plain \xc3\xa4"},
        {"a\nb\tc\r\nd", "a\\nb\\tc\\r\\nd", "a\nb\tc\r\nd"},
        {"x\ry", "x\\ry", "x\\ry"},
        {"\x1b[2J\x07", "\\u{1b}[2J\\u{7}", "\\u{1b}[2J\\u{7}"},
        {std::string("nul\0end", 7), "nul\\u{0}end", "nul\\u{0}end"},
        {"c1 \xc2\x9b del \x7f", "c1 \\u{9b} del \\u{7f}", "c1 \\u{9b} del \\u{7f}"},
        {"ls \xe2\x80\xa8 ps \xe2\x80\xa9 nb \xe2\x80\xaf",
         "ls \\u{2028} ps \\u{2029} nb \xe2\x80\xaf", "ls \\u{2028} ps \\u{2029} nb \xe2\x80\xaf"},
        {"bad \xff\xc3 \xed\xa0\x80", "bad \\x{ff}\\x{c3} \\x{ed}\\x{a0}\\x{80}",
         "bad \\x{ff}\\x{c3} \\x{ed}\\x{a0}\\x{80}"},
        // An overlong line feed and escape, which a lax reader decodes as such, and a lone
        // surrogate: escaped byte by byte.
        {"lf \xc0\x8a esc \xc0\x9b", "lf \\x{c0}\\x{8a} esc \\x{c0}\\x{9b}",
         "lf \\x{c0}\\x{8a} esc \\x{c0}\\x{9b}"},
        {"\xed\xa0\x80x", "\\x{ed}\\x{a0}\\x{80}x", "\\x{ed}\\x{a0}\\x{80}x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quon::escape_outside_text(c.in), c.outside) << c.in;
        EXPECT_EQ(quon::escape_log_text(c.in), c.log) << c.in;
        EXPECT_TRUE(quon::is_valid_utf8(quon::escape_outside_text(c.in)));
    }
}

// Escaped in blocks, a text comes out as it does whole, wherever the blocks
// end: inside a UTF-8 sequence (valid, cut short, or invalid), between the
// CR and the LF of a pair, at a lone CR, between two line feeds.
TEST(RunnerUtility, EscapedInBlocksAsWhole) {
    const std::string texts[] = {
        "a\xc3\xa9z",                  // two bytes
        "a\xe2\x82\xacz",              // three
        "a\xf0\x9f\x98\x80z",          // four
        "a\xf0\x9f\x98z\xf0\x9f",      // cut short, inside and at the end
        "a\xe2\x82\n\xe2",             // cut short before a line feed
        "a\xed\xa0\x80\xc0\x8a\xffz",  // surrogate, overlong, no lead at all
        "\x80\x80\x80\x80\xbf",        // continuation bytes only
        "a\r\nb\rc\r",                 // CR LF, lone CRs
        "\n\na\n\n",
        "\xe2\x80\xa8\xc2\x9b\x1b[1A",  // separators and controls
    };
    for (const bool lossy : {false, true}) {
        for (const std::string& text : texts) {
            const std::string whole =
                quon::escape_log_text(lossy ? quon::to_utf8_lossy(text) : text);
            // Every way of cutting it in two, and a block per byte.
            for (std::size_t cut = 0; cut <= text.size(); ++cut) {
                quon::BlockEscaper escaper(lossy);
                std::string out = escaper.add(text.substr(0, cut));
                out += escaper.add(text.substr(cut));
                out += escaper.finish();
                EXPECT_EQ(out, whole) << ::testing::PrintToString(text) << " cut at " << cut
                                      << (lossy ? " lossy" : "");
            }
            quon::BlockEscaper escaper(lossy);
            std::string out;
            for (const char c : text) out += escaper.add(std::string_view(&c, 1));
            out += escaper.finish();
            EXPECT_EQ(out, whole) << ::testing::PrintToString(text) << (lossy ? " lossy" : "");
        }
    }
}

// The file itself is never a link, and only regular files open. A link among
// the folders on the way is followed only when root alone could have made or
// replaced it (every kind of link is in the walk's own tests); the reason a
// file cannot be had names where the walk stopped.
TEST(RunnerUtility, RegularFilesOpenOnlyThroughLinksOfRootsAlone) {
    quon::testing::TempDir dir;
    quon::testing::write_file(dir / "file", "text");
    std::filesystem::create_directory(dir / "real");
    quon::testing::write_file(dir / "real/inner", "inner");
    std::filesystem::create_symlink(dir / "file", dir / "link");
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    const bool root = ::geteuid() == 0;
    // Another user's link; without root, every link is one.
    std::filesystem::create_directory_symlink(dir / "real", dir / "planted");
    if (root) {
        ASSERT_EQ(::lchown((dir / "planted").c_str(), 65534, 65534), 0);
    }
    const std::string refused =
        dir / "planted" +
        " is a symbolic link that a user other than root could have made or "
        "replaced";

    struct Case {
        std::string path;
        const char* text;  // what is read; nullptr when nothing is
        std::string why;
    } cases[] = {
        {dir / "file", "text", ""},
        {dir / "real/inner", "inner", ""},
        {dir / "link", nullptr, "it is a symbolic link"},
        {dir / "real", nullptr, "it is a folder"},
        {dir / "missing", nullptr, "No such file or directory"},
        {dir / "missing/inner", nullptr, dir / "missing" + ": No such file or directory"},
        {dir / "planted/inner", nullptr, refused},
        {dir / "linked/inner", root ? "inner" : nullptr,
         root ? ""
              : dir / "linked" + " is a symbolic link that a user other than root could "
                                 "have made or replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // What is expected to be read, compared as a whole: a file opened
        // where none should be is reported with the other cases, not a crash.
        const std::optional<std::string> expected =
            c.text != nullptr ? std::optional<std::string>(c.text) : std::nullopt;
        std::string why;
        const int fd = quon::open_regular_no_follow(c.path, O_RDONLY, 0, &why);
        std::optional<std::string> read;
        if (fd >= 0) read = quon::pathwalk::read_and_close_small(fd, 100);
        EXPECT_EQ(read, expected);
        if (fd < 0) {
            EXPECT_EQ(why, c.why);
        }
    }

    // Nothing is made or removed behind a refused link.
    EXPECT_FALSE(quon::unlink_no_follow(dir / "planted/inner"));
    EXPECT_TRUE(std::filesystem::exists(dir / "real/inner"));
    EXPECT_LT(quon::open_regular_no_follow(dir / "planted/new", O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "real/new"));
    // A link under the file's own name is removed itself.
    EXPECT_TRUE(quon::unlink_no_follow(dir / "link"));
    EXPECT_EQ(quon::testing::read_file(dir / "file"), "text");
}

// A device at the name of one of the program's own files is looked at, never
// opened (its open may act), and said as what it is.
TEST(RunnerUtility, ADeviceAtTheNameIsNotOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
    quon::testing::TempDir dir;
    ASSERT_EQ(::mknod((dir / "lock").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    const quon::pathwalk::UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    std::string why;
    EXPECT_EQ(quon::open_regular_at(folder.get(), "lock", O_WRONLY | O_CREAT | O_TRUNC, 0600, &why),
              -1);
    EXPECT_EQ(why, "it is a character device");
}
