/*
 * Tests ZRMFile, a path wrapper over ZRMString that edits path parts and acts on the file system.
 * It also covers the zrm helpers for directories, temporary files, searching, copying and
 * downloading. Each test works in a TempDir and checks the result on disk with std::filesystem,
 * independently of ZRMFile. The download test starts a python3 HTTP server on a free loopback port
 * through LocalHttpServer and skips itself if that server never answers.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/ZRMFile.h"
#include "base_test_support.h"
#include "support/fork_flushed.h"

namespace {

namespace fs = std::filesystem;
using base_test::ReadFile;
using base_test::TempDir;
using base_test::WriteFile;

// Builds a ZRMString from UTF-8 text; F wraps the same conversion in a ZRMFile.
ZRMString U(const std::string& text) { return ZRMString(text.c_str(), ZRMStringEncoding::UTF8); }
ZRMFile F(const std::string& path) { return ZRMFile(U(path)); }

TEST(BaseZRMFile, ExistsFollowsTheFileSystem) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    fs::create_symlink(dir / "missing", dir / "dangling");
    fs::create_symlink(dir / "file", dir / "link");
    // A default object has no path and never exists.
    EXPECT_FALSE(ZRMFile().Exists());
    EXPECT_TRUE(F(dir.path()).Exists());
    EXPECT_TRUE(F(dir / "file").Exists());
    // Symlinks are followed, so a link to a file exists and a link to a missing target does not.
    EXPECT_TRUE(F(dir / "link").Exists());
    EXPECT_FALSE(F(dir / "dangling").Exists());
    EXPECT_FALSE(F(dir / "nothing").Exists());

    base_test::ScopedCwd cwd(dir.path());
    EXPECT_TRUE(F("file").Exists());  // relative to the working directory
}

TEST(BaseZRMFile, PathKeepsUnitsBeforeNul) {
    // The path keeps only the units before the embedded NUL, so "c" is lost.
    const ZRMFile file(ZRMString(std::u16string{u'a', u'b', 0, u'c'}));
    EXPECT_EQ(file.GetPath().ToUTF8(), "ab");
    ZRMFile other;
    EXPECT_FALSE(other.HasPath());
    other = file;
    EXPECT_TRUE(other == file);
    EXPECT_FALSE(other != file);
    // SetPath returns 0 on success, after which the two paths differ.
    EXPECT_EQ(other.SetPath(U("/x")), 0);
    EXPECT_TRUE(other != file);
}

struct NameCase {
    std::string path;
    std::string directory;
    std::string directoryWithSeparator;
    std::string fileName;
    std::string baseName;
    std::string extension;
};

TEST(BaseZRMFile, PathParts) {
    // The base name drops only the last extension, so "pkg.tar.gz" keeps "pkg.tar". With a
    // trailing separator, the last component serves as the file name while the directory is the
    // path without that separator. A bare name has an empty directory, with or without the
    // separator.
    const std::vector<NameCase> cases = {
        {"/var/tmp/pkg.tar.gz", "/var/tmp", "/var/tmp/", "pkg.tar.gz", "pkg.tar", "gz"},
        {"/opt/quon/", "/opt/quon", "/opt/quon/", "quon", "quon", ""},
        {"name.txt", "", "", "name.txt", "name", "txt"},
        {"dir/noext", "dir", "dir/", "noext", "noext", ""},
    };
    for (const NameCase& c : cases) {
        const ZRMFile file = F(c.path);
        EXPECT_EQ(file.GetDirectory(false).ToUTF8(), c.directory) << c.path;
        EXPECT_EQ(file.GetDirectory(true).ToUTF8(), c.directoryWithSeparator) << c.path;
        EXPECT_EQ(file.GetFileName().ToUTF8(), c.fileName) << c.path;
        EXPECT_EQ(file.GetBaseName().ToUTF8(), c.baseName) << c.path;
        EXPECT_EQ(file.GetExtension().ToUTF8(), c.extension) << c.path;
    }
}

TEST(BaseZRMFile, PathEditing) {
    ZRMFile file = F("/a/b/c.txt");
    EXPECT_TRUE(file.SetExtension(U("log")));
    EXPECT_EQ(file.GetPath().ToUTF8(), "/a/b/c.log");
    // An empty extension is refused and the path stays as it was.
    EXPECT_FALSE(file.SetExtension(ZRMString()));
    // SetFileName replaces the name and extension together.
    EXPECT_TRUE(file.SetFileName(U("d")));
    EXPECT_EQ(file.GetPath().ToUTF8(), "/a/b/d");
    EXPECT_TRUE(file.SetExtension(U("bin")));
    EXPECT_EQ(file.GetPath().ToUTF8(), "/a/b/d.bin");
    // RemoveFileName drops the last component along with its separator.
    EXPECT_TRUE(file.RemoveFileName());
    EXPECT_EQ(file.GetPath().ToUTF8(), "/a/b");
    EXPECT_TRUE(file.Append(U("e")));
    EXPECT_EQ(file.GetPath().ToUTF8(), "/a/b/e");
    // Append takes exactly one component: text containing a separator, or empty text, is refused.
    EXPECT_FALSE(file.Append(U("f/g")));
    EXPECT_FALSE(file.Append(ZRMString()));
    EXPECT_FALSE(file.SetFileName(ZRMString()));

    ZRMFile slash = F("/a/");
    // A trailing separator is not doubled.
    EXPECT_TRUE(slash.Append(U("b")));
    EXPECT_EQ(slash.GetPath().ToUTF8(), "/a/b");
    EXPECT_FALSE(ZRMFile().Append(U("b")));

    EXPECT_TRUE(F("/ok/name.txt").HasValidFileName());
    // A name is refused if it contains any character listed by GetInvalidNameCharacters.
    EXPECT_FALSE(F("/ok/na*me").HasValidFileName());
    EXPECT_FALSE(F("").HasValidFileName());
    EXPECT_TRUE(F("/a b/c-d/e.f").IsValidPath());
    EXPECT_FALSE(F("/a?b/c").IsValidPath());
    // Whole paths refuse "?" and "|" in any component, while blanks and "-" are allowed.
    EXPECT_FALSE(F("/a/c|d").IsValidPath());
    EXPECT_FALSE(ZRMFile().IsValidPath());
}

TEST(BaseZRMFile, CreateDirectoriesAndFiles) {
    TempDir dir;
    // Without the flag, missing parents make creation fail; with it, every level is created.
    EXPECT_FALSE(F(dir / "x/y/z").CreateDirectory(false));
    EXPECT_TRUE(F(dir / "x/y/z").CreateDirectory(true));
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
    // New directories give the owner full access.
    EXPECT_EQ(fs::status(dir / "x/y/z").permissions() & fs::perms::owner_all, fs::perms::owner_all);
    // An existing directory counts as success.
    EXPECT_TRUE(F(dir / "x/y/z").CreateDirectory(false));  // already there

    EXPECT_FALSE(F(dir / "p/q/file").Create(false));
    EXPECT_TRUE(F(dir / "p/q/file").Create(true));
    EXPECT_TRUE(fs::is_regular_file(dir / "p/q/file"));
    WriteFile(dir / "p/q/file", "content");
    // With false, an existing file is refused and its content kept; with true, it is truncated to
    // empty.
    EXPECT_FALSE(F(dir / "p/q/file").Create(false));
    EXPECT_EQ(ReadFile(dir / "p/q/file"), "content");
    EXPECT_TRUE(F(dir / "p/q/file").Create(true));
    EXPECT_EQ(ReadFile(dir / "p/q/file"), "");
    EXPECT_TRUE(F(dir / "p/q/new").Create(false));
    EXPECT_TRUE(F(dir / "p/q/new").ParentExists());
    EXPECT_FALSE(F(dir / "nope/new").ParentExists());
}

TEST(BaseZRMFile, SizeEmptinessDeleteAndRename) {
    TempDir dir;
    WriteFile(dir / "five", "12345");
    WriteFile(dir / "empty", "");
    fs::create_directory(dir / "sub");
    WriteFile(dir / "sub/a", "a");
    fs::create_directory(dir / "sub/full");
    WriteFile(dir / "sub/full/b", "b");

    EXPECT_EQ(F(dir / "five").GetSize(), 5u);
    EXPECT_TRUE(F(dir / "empty").IsEmpty());
    // A directory's size is its count of direct entries, here "a" and "full".
    EXPECT_EQ(F(dir / "sub").GetSize(), 2u);
    EXPECT_EQ(F(dir / "missing").GetSize(), 0u);
    // A missing path has size 0 and counts as empty.
    EXPECT_TRUE(F(dir / "missing").IsEmpty());

    // The non-empty "full" makes the result false even though "a" was removed.
    EXPECT_FALSE(F(dir / "sub").Delete());  // only its direct, removable entries go
    EXPECT_FALSE(fs::exists(dir / "sub/a"));
    EXPECT_TRUE(fs::exists(dir / "sub/full/b"));
    EXPECT_TRUE(F(dir / "five").Delete());
    EXPECT_FALSE(fs::exists(dir / "five"));
    // Deleting a path that is already gone fails.
    EXPECT_FALSE(F(dir / "five").Delete());

    const ZRMFile empty = F(dir / "empty");
    // The new name stays in the same directory.
    EXPECT_TRUE(empty.Rename(U("renamed")));
    EXPECT_TRUE(fs::exists(dir / "renamed"));
    EXPECT_EQ(empty.GetPath().ToUTF8(), dir / "empty");  // the object keeps its path
    // Names containing a separator are refused, and so are directories.
    EXPECT_FALSE(F(dir / "renamed").Rename(U("bad/name")));
    EXPECT_FALSE(F(dir / "sub").Rename(U("other")));
    EXPECT_TRUE(F(dir / "renamed").HasAttribute(8));
    EXPECT_FALSE(F(dir / "renamed").HasAttribute(1));
    EXPECT_FALSE(F(dir / "renamed").GetTime().IsSet());
}

TEST(BaseZRMFile, TouchUpdatesAnExistingFileOnly) {
    TempDir dir;
    WriteFile(dir / "f", "x");
    // The file is set 48 hours into the past so that Touch clearly makes it newer; the check
    // allows one hour of slack.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(dir / "f", old);
    EXPECT_TRUE(F(dir / "f").Touch());
    EXPECT_GT(fs::last_write_time(dir / "f"), old + std::chrono::hours(47));
    // Touch never creates a file, and it fails for a directory.
    EXPECT_FALSE(F(dir / "missing").Touch());
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_FALSE(F(dir.path()).Touch());
}

TEST(BaseZRMFile, CopyToTruncatesAndCopiesEveryByte) {
    TempDir dir;
    // Just over 3 MiB of varied bytes, so a copy that drops, repeats or reorders any block changes
    // the result.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    WriteFile(dir / "big", big);
    WriteFile(dir / "longer", std::string(5 * 1024 * 1024, 'z'));

    // The longer target is truncated, so none of its trailing "z" bytes survive the copy.
    EXPECT_TRUE(F(dir / "big").CopyTo(F(dir / "longer"), false));
    EXPECT_EQ(ReadFile(dir / "longer"), big);
    EXPECT_TRUE(F(dir / "big").CopyTo(F(dir / "fresh"), false));
    EXPECT_EQ(ReadFile(dir / "fresh"), big);
    // A newly created target gets mode 0644.
    EXPECT_EQ(fs::status(dir / "fresh").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    WriteFile(dir / "small", "abc");
    // With true, an existing target is refused and left as it was.
    EXPECT_FALSE(F(dir / "small").CopyTo(F(dir / "fresh"), true));
    EXPECT_EQ(ReadFile(dir / "fresh"), big);
    // A directory as source or target, a missing source, and an object without a path all fail.
    EXPECT_FALSE(F(dir / "small").CopyTo(F(dir.path()), false));
    EXPECT_FALSE(F(dir.path()).CopyTo(F(dir / "x"), false));
    EXPECT_FALSE(F(dir / "missing").CopyTo(F(dir / "x"), false));
    EXPECT_FALSE(ZRMFile().CopyTo(F(dir / "x"), false));
    EXPECT_FALSE(F(dir / "small").CopyTo(ZRMFile(), false));

    // A copy onto itself (also through a link) must not destroy the file.
    fs::create_symlink(dir / "small", dir / "alias");
    // The link resolves to the source itself, so the copy is refused and "abc" is still there.
    EXPECT_FALSE(F(dir / "small").CopyTo(F(dir / "alias"), false));
    EXPECT_EQ(ReadFile(dir / "small"), "abc");
}

TEST(BaseZRMFile, MoveToDeletesSourceOnlyAfterCompleteCopy) {
    TempDir dir;
    WriteFile(dir / "src", "payload");
    WriteFile(dir / "taken", "old");
    // With true, an existing target is refused and the source stays.
    EXPECT_FALSE(F(dir / "src").MoveTo(F(dir / "taken"), true));
    EXPECT_TRUE(fs::exists(dir / "src"));
    // A failed copy leaves the source in place.
    EXPECT_FALSE(F(dir / "src").MoveTo(F(dir / "no/such/dir/t"), false));
    EXPECT_TRUE(fs::exists(dir / "src"));
    // After a complete copy the source is removed, and the target holds its content.
    EXPECT_TRUE(F(dir / "src").MoveTo(F(dir / "taken"), false));
    EXPECT_FALSE(fs::exists(dir / "src"));
    EXPECT_EQ(ReadFile(dir / "taken"), "payload");
}

TEST(BaseZRMFile, HelperTexts) {
    EXPECT_EQ(zrm::GetPathSeparator().ToUTF8(), "/");
    std::string joined;
    for (const ZRMString& c : zrm::GetInvalidNameCharacters()) joined += c.ToUTF8();
    EXPECT_EQ(joined, "\\/?*<\">|");
    EXPECT_EQ(zrm::GetTempDirectory().GetPath().ToUTF8(), "/tmp");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // With true the path includes the executable's own name, matching /proc/self/exe; with false
    // it is the directory that holds the executable.
    EXPECT_EQ(zrm::GetExecutablePath(true).ToUTF8(), self);
    EXPECT_EQ(zrm::GetExecutablePath(false).ToUTF8(), fs::path(self).parent_path().string());
}

TEST(BaseZRMFile, IsDirectoryAndRemoveDirectory) {
    TempDir dir;
    fs::create_directories(dir / "d/inner");
    WriteFile(dir / "d/f", "x");
    WriteFile(dir / "d/inner/g", "x");
    EXPECT_TRUE(zrm::IsDirectory(U(dir / "d")));
    // A trailing backslash is still accepted as naming the directory.
    EXPECT_TRUE(zrm::IsDirectory(U(dir / "d\\")));
    EXPECT_FALSE(zrm::IsDirectory(U(dir / "d/f")));
    // A device such as /dev/null is not a directory.
    EXPECT_FALSE(zrm::IsDirectory(U("/dev/null")));
    EXPECT_FALSE(zrm::IsDirectory(ZRMString()));

    // With true, only an empty directory is removed.
    EXPECT_FALSE(zrm::RemoveDirectory(F(dir / "d"), true));   // not empty
    EXPECT_FALSE(zrm::RemoveDirectory(F(dir / "d"), false));  // inner has content
    // Direct files are removed even though the call fails, while the nested file stays.
    EXPECT_FALSE(fs::exists(dir / "d/f"));
    EXPECT_TRUE(fs::exists(dir / "d/inner/g"));
    fs::remove(dir / "d/inner/g");
    // Once the nested file is gone, removal with false succeeds, and the following call with true
    // then removes d itself.
    EXPECT_TRUE(zrm::RemoveDirectory(F(dir / "d"), false));
    EXPECT_TRUE(zrm::RemoveDirectory(F(dir / "d"), true));
    EXPECT_FALSE(fs::exists(dir / "d"));
    // A directory that no longer exists makes the call fail.
    EXPECT_FALSE(zrm::RemoveDirectory(F(dir / "d"), false));
}

TEST(BaseZRMFile, UniqueDirectoriesAndTempFiles) {
    TempDir dir;
    // Two calls with the same prefix must give different names.
    const ZRMFile first = zrm::CreateUniqueDirectory(U(dir.path()), U("pkg_"));
    const ZRMFile second = zrm::CreateUniqueDirectory(U(dir.path()), U("pkg_"));
    ASSERT_TRUE(first.HasPath());
    ASSERT_TRUE(second.HasPath());
    EXPECT_NE(first.GetPath().ToUTF8(), second.GetPath().ToUTF8());
    for (const ZRMFile& made : {first, second}) {
        const std::string path = made.GetPath().ToUTF8();
        EXPECT_EQ(fs::path(path).parent_path().string(), dir.path());
        EXPECT_EQ(fs::path(path).filename().string().rfind("pkg_", 0), 0u);
        // Each new directory is open only to its owner, with mode 0700.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // A missing parent gives an object with no path.
    EXPECT_FALSE(zrm::CreateUniqueDirectory(U(dir / "missing"), U("x")).HasPath());

    // The temporary file gets the prefix and the given extension, has zero length, and sits
    // directly inside the directory.
    const ZRMFile temp = zrm::CreateTempFile(U(dir.path()), U("inv_"), U("xml"));
    ASSERT_TRUE(temp.HasPath());
    const std::string name = temp.GetFileName().ToUTF8();
    EXPECT_EQ(name.rfind("inv_", 0), 0u);
    EXPECT_EQ(temp.GetExtension().ToUTF8(), "xml");
    EXPECT_EQ(temp.GetDirectory(false).ToUTF8(), dir.path());
    EXPECT_TRUE(fs::is_regular_file(temp.GetPath().ToUTF8()));
    EXPECT_EQ(fs::file_size(temp.GetPath().ToUTF8()), 0u);
    EXPECT_FALSE(zrm::CreateTempFile(U(dir / "missing"), U("a"), U("b")).HasPath());
}

TEST(BaseZRMFile, FindFilesMatchesPrefixAndSuffixIgnoringCase) {
    TempDir dir;
    for (const char* name : {"Update_A.LOG", "update_b.log", "update_c.txt", "other.log"}) {
        WriteFile(dir / name, "");
    }
    fs::create_directory(dir / "update_dir.log");
    std::vector<ZRMString> found;
    // Prefix and suffix match without case, the final false yields bare names, and the directory
    // "update_dir.log" is skipped.
    zrm::FindFiles(U(dir.path()), U("update_"), U(".log"), ZRMString(), found, false);
    std::vector<std::string> names;
    for (const ZRMString& f : found) names.push_back(f.ToUTF8());
    // Sorted so the check does not depend on the order the search returns.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Update_A.LOG", "update_b.log"}));

    std::vector<ZRMString> exact;
    // An exact name also matches without case, and true yields full paths that use the name as it
    // is on disk.
    zrm::FindFiles(U(dir.path()), ZRMString(), ZRMString(), U("OTHER.LOG"), exact, true);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].ToUTF8(), dir / "other.log");

    std::vector<ZRMString> none;
    zrm::FindFiles(U(dir / "missing"), U("a"), U("b"), ZRMString(), none, true);
    EXPECT_TRUE(none.empty());
}

TEST(BaseZRMFile, CopyDirectoryInProcess) {
    TempDir dir;
    fs::create_directories(dir / "src/sub/deeper");
    WriteFile(dir / "src/top", "1");
    WriteFile(dir / "src/.hidden", "2");
    WriteFile(dir / "src/sub/deeper/leaf", "3");
    fs::create_directory(dir / "shallow");
    fs::create_directory(dir / "deep");
    fs::create_directory(dir / "all");

    // With both flags false, top-level files are copied and direct subdirectories are created, but
    // nothing below them.
    EXPECT_TRUE(zrm::CopyDirectory(F(dir / "src"), F(dir / "shallow"), false, false));
    EXPECT_EQ(ReadFile(dir / "shallow/top"), "1");
    EXPECT_TRUE(fs::is_directory(dir / "shallow/sub"));
    EXPECT_FALSE(fs::exists(dir / "shallow/sub/deeper"));

    // The fourth argument copies the whole tree.
    EXPECT_TRUE(zrm::CopyDirectory(F(dir / "src"), F(dir / "deep"), false, true));
    EXPECT_EQ(ReadFile(dir / "deep/sub/deeper/leaf"), "3");

    // The third argument also copies the whole tree, including the hidden file.
    EXPECT_TRUE(zrm::CopyDirectory(F(dir / "src"), F(dir / "all"), true, false));
    EXPECT_EQ(ReadFile(dir / "all/sub/deeper/leaf"), "3");
    EXPECT_EQ(ReadFile(dir / "all/.hidden"), "2");

    // A source that is not a directory, or a target that does not exist, makes the copy fail.
    EXPECT_FALSE(zrm::CopyDirectory(F(dir / "src/top"), F(dir / "all"), true, false));
    EXPECT_FALSE(zrm::CopyDirectory(F(dir / "src"), F(dir / "missing"), true, false));
}

// A local HTTP server (python3) serves the file; wget fetches it.
class LocalHttpServer {
  public:
    // Starts the server in a child process and waits until it accepts connections.
    explicit LocalHttpServer(const std::string& root) {
        // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads
        // back; the socket is closed before the server binds that port.
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        close(probe);

        m_pid = ::quon::testing::fork_flushed();
        if (m_pid == 0) {
            // The child's output goes to /dev/null so server logs do not mix with test output.
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            const std::string port = std::to_string(m_port);
            execlp("python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
                   "--directory", root.c_str(), static_cast<char*>(nullptr));
            // Reached only if exec failed; _exit ends the child without running atexit handlers or
            // flushing stdio inherited from the test process.
            _exit(127);
        }
        // Polls with connect up to 100 times, 100 ms apart, so for about ten seconds at most;
        // m_ready stays false if the server never answers.
        for (int attempt = 0; attempt < 100 && !m_ready; ++attempt) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(m_port);
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_ready = connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
            close(s);
            if (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Stops the server and reaps the child so no process outlives the test.
    ~LocalHttpServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool ready() const { return m_ready; }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name;
    }

  private:
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
};

TEST(BaseZRMFile, DownloadFileRunsWgetWithoutAShell) {
    TempDir served, target;
    WriteFile(served / "fw.bin", "firmware bytes");
    // Clearing the proxy variables makes wget connect straight to the loopback server.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    LocalHttpServer server(served.path());
    if (!server.ready()) GTEST_SKIP() << "no local HTTP server";

    // With a directory as target, the file is named after the last part of the URL.
    EXPECT_TRUE(zrm::DownloadFile(U(server.url("fw.bin")), F(target.path())));
    EXPECT_EQ(ReadFile(target / "fw.bin"), "firmware bytes");

    WriteFile(target / "named", "old content");
    // With a file as target, that file is overwritten.
    EXPECT_TRUE(zrm::DownloadFile(U(server.url("fw.bin")), F(target / "named")));
    EXPECT_EQ(ReadFile(target / "named"), "firmware bytes");

    // A file missing on the server gives false.
    EXPECT_FALSE(zrm::DownloadFile(U(server.url("absent.bin")), F(target / "absent")));
    // URL text is one argument: no shell sees it.
    EXPECT_FALSE(zrm::DownloadFile(U(server.url("x;touch ") + target / "pwned"), F(target / "y")));
    // The file would exist only if the text after ";" had run as a command.
    EXPECT_FALSE(fs::exists(target / "pwned"));
    // A URL ending in "/" downloaded into a directory target fails.
    EXPECT_FALSE(zrm::DownloadFile(U(server.url("")), F(target.path())));
}

}  // namespace
