// The walk to the program's own files: which folders and symbolic links on the
// way it takes (only those root alone could have made or replaced), how far,
// from where a relative target goes on, and how it names what stopped it.
// Real folders, links and owners: the rows that need another owner run as
// root, as the program does.
#include "pathwalk/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quon::pathwalk {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

class Scratch {
  public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "quon-walk-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        // Root's own folder, searchable by all, as /var/log is.
        fs::permissions(path_, fs::perms(0755));
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// A folder of the given mode and owner.
void make_folder(const fs::path& path, mode_t mode, uid_t owner) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A link to `target` owned by `owner`.
void make_link(const std::string& target, const fs::path& link, uid_t owner) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
}

bool same_file(int fd, const fs::path& path) {
    struct stat a {
    }, b{};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The ways into the walk: for the program's own files, and for a path the
// user named.
enum class Entry { Parent, Folder, MakeParents, NamedParent, NamedMakeParents };

// What the walk made of a path: the folder it reached, or why it stopped.
struct Walked {
    int fd = -1;
    int error = 0;
    std::string leaf;
    WalkFailure failure;
    explicit Walked(const std::string& path, Entry entry = Entry::Parent, mode_t mode = 0755) {
        switch (entry) {
            case Entry::Parent:
                fd = open_parent_folder(path, leaf, &failure);
                break;
            case Entry::Folder:
                fd = open_folder(path, &failure);
                break;
            case Entry::MakeParents:
                fd = make_parent_folders(path, leaf, mode, &failure);
                break;
            case Entry::NamedParent:
                fd = open_parent_folder_as_named(path, leaf, &failure);
                break;
            case Entry::NamedMakeParents:
                fd = make_parent_folders_as_named(path, leaf, mode, &failure);
                break;
        }
        error = fd < 0 ? errno : 0;
    }
    ~Walked() {
        if (fd >= 0) ::close(fd);
    }
    Walked(const Walked&) = delete;
    Walked& operator=(const Walked&) = delete;
};

class FolderWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders owners";
        fs::create_directories(dir / "real");
    }
    Scratch dir;
};

// What a walk made of a folder or a link on the way.
enum class Outcome { Followed, LinkRefused, FolderRefused };

// One link in the folder "holder" on the way to real/record.
TEST_F(FolderWalk, FollowsOnlyLinksThatRootAloneCouldHavePlaced) {
    struct Case {
        const char* name;
        mode_t holder_mode;
        uid_t holder_owner;
        uid_t link_owner;
        bool relative;  // the target as "../real" rather than the absolute path
        Outcome outcome;
    } cases[] = {
        {"root's link in a folder only root writes", 0755, 0, 0, false, Outcome::Followed},
        {"root's link in root's private folder", 0700, 0, 0, false, Outcome::Followed},
        {"root's link with a relative target", 0755, 0, 0, true, Outcome::Followed},
        {"root's link in a sticky folder of root's", 01777, 0, 0, false, Outcome::Followed},
        {"root's link in a folder of root's its group may write", 0775, 0, 0, false,
         Outcome::Followed},
        {"another user's link in a folder only root writes", 0755, 0, kOtherUser, false,
         Outcome::LinkRefused},
        {"another user's link in a sticky folder of root's", 01777, 0, kOtherUser, false,
         Outcome::LinkRefused},
        {"another user's link in a folder its group may write", 0775, 0, kOtherUser, false,
         Outcome::LinkRefused},
        {"root's link in a folder all may write, not sticky", 0777, 0, 0, false,
         Outcome::LinkRefused},
        {"root's link in another user's folder", 0755, kOtherUser, 0, false,
         Outcome::FolderRefused},
        {"root's link in another user's sticky folder", 01777, kOtherUser, 0, false,
         Outcome::FolderRefused},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path holder = dir / ("holder" + std::to_string(++round));
        make_folder(holder, c.holder_mode, c.holder_owner);
        make_link(c.relative ? "../real" : (dir / "real").string(), holder / "link", c.link_owner);

        // The same rule for the folder holding a file, for the folder the link
        // names itself, and where missing folders behind the link are made.
        const std::string made = "made" + std::to_string(round);
        const struct {
            Entry entry;
            fs::path path;
            fs::path reached;
        } ways[] = {
            {Entry::Parent, holder / "link/record", dir / "real"},
            {Entry::Folder, holder / "link", dir / "real"},
            {Entry::MakeParents, holder / "link" / made / "record", dir / "real" / made},
        };
        for (const auto& way : ways) {
            SCOPED_TRACE(way.path);
            const Walked walked(way.path.string(), way.entry);
            EXPECT_EQ(walked.leaf, way.entry == Entry::Folder ? "" : "record");
            switch (c.outcome) {
                case Outcome::Followed:
                    ASSERT_GE(walked.fd, 0) << describe(walked.failure);
                    EXPECT_TRUE(same_file(walked.fd, way.reached));
                    break;
                case Outcome::LinkRefused:
                    EXPECT_LT(walked.fd, 0);
                    EXPECT_EQ(walked.error, ELOOP);
                    EXPECT_TRUE(walked.failure.link_refused);
                    EXPECT_FALSE(walked.failure.folder_refused);
                    EXPECT_EQ(describe(walked.failure),
                              (holder / "link").string() +
                                  " is a symbolic link that a user other than root could have "
                                  "made or replaced");
                    break;
                case Outcome::FolderRefused:
                    EXPECT_LT(walked.fd, 0);
                    EXPECT_EQ(walked.error, EPERM);
                    EXPECT_FALSE(walked.failure.link_refused);
                    EXPECT_TRUE(walked.failure.folder_refused);
                    EXPECT_EQ(describe(walked.failure),
                              holder.string() + " is a folder owned by user 65534, not by root");
                    break;
            }
        }
        EXPECT_EQ(fs::exists(dir / "real" / made), c.outcome == Outcome::Followed)
            << "nothing made behind a refused link";
    }
}

// Real folders on the way are held to the rule for links: each is root's, and
// none is taken from, or holds the file in, a folder that all may write
// without the sticky bit. A folder of root's that its group may write is
// root's own delegation. The walk goes holder/inner/record.
TEST_F(FolderWalk, TakesOnlyFoldersThatRootAloneCouldHavePlaced) {
    const std::string owned = " is a folder owned by user 65534, not by root";
    const std::string open = " is a folder that every user may write and that is not sticky";
    struct Case {
        const char* name;
        mode_t holder_mode;
        uid_t holder_owner;
        mode_t inner_mode;
        uid_t inner_owner;
        const char* refused;  // the folder named, below the case's own: none when empty
        std::string reason;
    } cases[] = {
        {"root's folders only root writes", 0755, 0, 0755, 0, "", ""},
        {"root's folders its group may write, as /var/log", 0775, 0, 0775, 0, "", ""},
        {"root's folders, sticky and all may write", 01777, 0, 01777, 0, "", ""},
        {"root's private folders", 0700, 0, 0700, 0, "", ""},
        {"another user's folder in root's", 0755, 0, 0755, kOtherUser, "holder/inner", owned},
        {"another user's private folder in root's", 0755, 0, 0700, kOtherUser, "holder/inner",
         owned},
        {"another user's folder in a sticky one, as in /tmp", 01777, 0, 0755, kOtherUser,
         "holder/inner", owned},
        {"root's folder in another user's", 0755, kOtherUser, 0755, 0, "holder", owned},
        {"root's folder in one all may write, not sticky", 0777, 0, 0755, 0, "holder", open},
        {"the file in a folder all may write, not sticky", 0755, 0, 0777, 0, "holder/inner", open},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = dir / ("case" + std::to_string(++round));
        fs::create_directory(base);
        const fs::path holder = base / "holder", inner = holder / "inner";
        fs::create_directories(inner);
        make_folder(inner, c.inner_mode, c.inner_owner);
        make_folder(holder, c.holder_mode, c.holder_owner);
        const struct {
            Entry entry;
            fs::path path;
            fs::path reached;
        } ways[] = {
            {Entry::Parent, inner / "record", inner},
            {Entry::Folder, inner, inner},
            {Entry::MakeParents, inner / "made" / "record", inner / "made"},
        };
        for (const auto& way : ways) {
            SCOPED_TRACE(way.path);
            const Walked walked(way.path.string(), way.entry);
            if (*c.refused == '\0') {
                ASSERT_GE(walked.fd, 0) << describe(walked.failure);
                EXPECT_TRUE(same_file(walked.fd, way.reached));
                continue;
            }
            EXPECT_LT(walked.fd, 0);
            EXPECT_EQ(walked.error, EPERM);
            EXPECT_TRUE(walked.failure.folder_refused);
            EXPECT_FALSE(walked.failure.link_refused);
            EXPECT_EQ(describe(walked.failure), (base / c.refused).string() + c.reason);
        }
        EXPECT_EQ(fs::exists(inner / "made"), *c.refused == '\0')
            << "nothing made in or behind a refused folder";
    }
}

// Missing folders on the way are made with the mode given (the umask
// applies) in the folder opened before them; a link's target that is not
// there is not made, and a file on the way stops the walk.
TEST_F(FolderWalk, MakesTheMissingFoldersOnTheWay) {
    struct Umask {
        mode_t previous = ::umask(027);
        ~Umask() { ::umask(previous); }
    } umask;
    make_link((dir / "real/gone").string(), dir / "dangling", 0);
    make_link((dir / "real").string(), dir / "linked", 0);
    std::FILE* file = std::fopen((dir / "plain").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    struct Case {
        std::string path;
        int error;                   // 0: made and reached
        std::vector<fs::path> made;  // each made with 0750
        fs::path reached;
    } cases[] = {
        {(dir / "a/b/c/record").string(),
         0,
         {dir / "a", dir / "a/b", dir / "a/b/c"},
         dir / "a/b/c"},
        {(dir / "a/b/c/record").string(), 0, {}, dir / "a/b/c"},
        {(dir / "linked/d/../e/record").string(),
         0,
         {dir / "real/d", dir / "real/e"},
         dir / "real/e"},
        {(dir / "dangling/f/record").string(), ENOENT, {}, {}},
        {(dir / "plain/g/record").string(), ENOTDIR, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Walked walked(c.path, Entry::MakeParents, 0777);
        EXPECT_EQ(walked.leaf, "record");
        EXPECT_EQ(walked.error, c.error) << describe(walked.failure);
        if (c.error == 0) {
            ASSERT_GE(walked.fd, 0);
            EXPECT_TRUE(same_file(walked.fd, c.reached));
        }
        for (const fs::path& folder : c.made) {
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "real/gone"));
    EXPECT_FALSE(fs::exists(dir / "real/f"));
}

// Every link of a chain is held to the rule, and a walk follows 40 at most:
// a loop ends there too.
TEST_F(FolderWalk, EveryLinkOfAChainCountsAndFortyAreTheMost) {
    // a0 -> a1 -> ... -> a<n> -> real, all root's in a folder only root writes.
    const auto chain = [&](const std::string& prefix, int links) {
        for (int i = 0; i < links; ++i) {
            const std::string next =
                i + 1 < links ? prefix + std::to_string(i + 1) : (dir / "real").string();
            make_link(next, dir / (prefix + std::to_string(i)), 0);
        }
        return (dir / (prefix + "0/record")).string();
    };
    {
        const Walked walked(chain("forty", kMaxLinks));
        ASSERT_GE(walked.fd, 0) << describe(walked.failure);
        EXPECT_TRUE(same_file(walked.fd, dir / "real"));
    }
    {
        const Walked walked(chain("fortyone", kMaxLinks + 1));
        EXPECT_LT(walked.fd, 0);
        EXPECT_EQ(walked.error, ELOOP);
        EXPECT_FALSE(walked.failure.link_refused);
        EXPECT_EQ(walked.failure.path, (dir / "fortyone40").string());
    }
    {
        make_link("loop", dir / "loop", 0);
        const Walked walked((dir / "loop/record").string());
        EXPECT_EQ(walked.error, ELOOP);
    }
    {
        // A trusted link that leads to another user's link.
        make_folder(dir / "open", 0777, 0);
        make_link((dir / "real").string(), dir / "open/planted", 0);
        make_link("open/planted", dir / "trusted", 0);
        const Walked walked((dir / "trusted/record").string());
        EXPECT_EQ(walked.error, ELOOP);
        EXPECT_TRUE(walked.failure.link_refused);
        EXPECT_EQ(walked.failure.path, (dir / "open/planted").string());
    }
    {
        // A trusted link that leads through another user's folder.
        make_folder(dir / "theirs/real", 0755, 0);
        make_folder(dir / "theirs", 0755, kOtherUser);
        make_link("theirs/real", dir / "to_theirs", 0);
        const Walked walked((dir / "to_theirs/record").string());
        EXPECT_EQ(walked.error, EPERM);
        EXPECT_TRUE(walked.failure.folder_refused);
        EXPECT_EQ(walked.failure.path, (dir / "theirs").string());
    }
}

// A relative target goes on from the folder that holds the link, not from
// the working folder, and ".." in it climbs from there.
TEST_F(FolderWalk, RelativeTargetsGoOnFromTheLinksFolder) {
    fs::create_directories(dir / "a/b");
    fs::create_directories(dir / "a/real");
    make_link("../real", dir / "a/b/up", 0);
    make_link("b/up", dir / "a/down", 0);
    const fs::path cwd = fs::current_path();
    fs::current_path(dir / "real");
    const Walked walked((dir / "a/down/record").string());
    fs::current_path(cwd);
    ASSERT_GE(walked.fd, 0) << describe(walked.failure);
    EXPECT_TRUE(same_file(walked.fd, dir / "a/real"));

    // A relative path starts at the working folder.
    fs::current_path(dir / "a");
    const Walked relative("down/record");
    fs::current_path(cwd);
    ASSERT_GE(relative.fd, 0) << describe(relative.failure);
    EXPECT_TRUE(same_file(relative.fd, dir / "a/real"));

    // The working folder is the first on the way: another user's is refused.
    make_folder(dir / "theirs", 0755, kOtherUser);
    fs::current_path(dir / "theirs");
    const Walked theirs("record");
    fs::current_path(cwd);
    EXPECT_EQ(theirs.error, EPERM);
    EXPECT_EQ(describe(theirs.failure), ". is a folder owned by user 65534, not by root");
}

// The file itself is never followed here: its name is left to the caller,
// link or not. A path without a file, a missing folder or a file on the way
// stops the walk with the system's reason, naming the component.
TEST_F(FolderWalk, NamesWhereAndWhyItStopped) {
    make_link((dir / "real").string(), dir / "linkedfile", 0);
    {
        const Walked walked((dir / "linkedfile").string());
        ASSERT_GE(walked.fd, 0);
        EXPECT_EQ(walked.leaf, "linkedfile");
    }
    std::FILE* file = std::fopen((dir / "plain").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    struct Case {
        std::string path;
        int error;
        std::string at;
    } cases[] = {
        {(dir / "missing/deeper/record").string(), ENOENT, (dir / "missing").string()},
        {(dir / "plain/record").string(), ENOTDIR, (dir / "plain").string()},
        {(dir / "real/").string(), EISDIR, (dir / "real/").string()},
        {(dir / "real/..").string(), EISDIR, (dir / "real/..").string()},
        {"", ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Walked walked(c.path);
        EXPECT_LT(walked.fd, 0);
        EXPECT_EQ(walked.error, c.error);
        EXPECT_FALSE(walked.failure.link_refused);
        EXPECT_EQ(describe(walked.failure), c.at + ": " + std::strerror(c.error));
    }
}

// In a folder that every user may write, without the sticky bit, whatever
// they left there or took away is theirs: the walk names that folder and its
// reason, never the missing or wrong entry below it.
TEST_F(FolderWalk, NamesTheFolderAllMayWriteNotWhatItHolds) {
    const fs::path open = dir / "open";
    make_folder(open, 0777, 0);
    std::FILE* file = std::fopen((open / "plain").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    const std::string refused =
        open.string() + " is a folder that every user may write and that is not sticky";
    for (const char* below : {"missing", "missing/deeper", "plain", "plain/deeper"}) {
        for (const Entry entry : {Entry::Parent, Entry::Folder, Entry::MakeParents}) {
            const fs::path path = entry == Entry::Folder ? open / below : open / below / "record";
            SCOPED_TRACE(path);
            const Walked walked(path.string(), entry);
            EXPECT_LT(walked.fd, 0);
            EXPECT_EQ(walked.error, EPERM);
            EXPECT_TRUE(walked.failure.folder_refused);
            EXPECT_EQ(describe(walked.failure), refused);
        }
    }
    EXPECT_FALSE(fs::exists(open / "missing")) << "nothing made in a refused folder";
}

// A path the user named is walked as the kernel walks it: every folder and
// link on the way is taken whoever owns it and wherever it stands, missing
// folders are made as mkdir -p makes them (not behind a link that leads
// nowhere), and a chain of more than 40 links still ends the walk.
TEST_F(FolderWalk, APathTheUserNamedIsWalkedAsTheKernelWalksIt) {
    struct Umask {
        mode_t previous = ::umask(027);
        ~Umask() { ::umask(previous); }
    } umask;
    make_folder(dir / "theirs/inner", 0755, kOtherUser);
    make_folder(dir / "theirs", 0700, kOtherUser);
    make_folder(dir / "open", 0777, 0);
    make_link((dir / "real").string(), dir / "open/planted", kOtherUser);
    make_link("../theirs/inner", dir / "real/up", kOtherUser);
    make_link((dir / "real/gone").string(), dir / "open/dangling", kOtherUser);
    for (int i = 0; i < kMaxLinks + 1; ++i)
        make_link(std::string("c").append(std::to_string(i + 1)),
                  dir / std::string("c").append(std::to_string(i)), kOtherUser);
    make_link((dir / "real").string(), dir / std::string("c").append(std::to_string(kMaxLinks + 1)),
              kOtherUser);
    struct Case {
        fs::path folders;  // the folders before "record"
        int error;         // 0: reached where the kernel reaches
        std::vector<fs::path> made;
    } cases[] = {
        {dir / "theirs/inner", 0, {}},
        {dir / "open", 0, {}},
        {dir / "open/planted", 0, {}},
        {dir / "open/planted/up/../inner", 0, {}},
        {dir / "open/planted/up/new/newer",
         0,
         {dir / "theirs/inner/new", dir / "theirs/inner/new/newer"}},
        {dir / "open/made", 0, {dir / "open/made"}},
        {dir / "open/dangling/new", ENOENT, {}},
        {dir / "c2", 0, {}},  // forty links
        {dir / "c1", ELOOP, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folders);
        {
            const Walked named((c.folders / "record").string(), Entry::NamedMakeParents, 0777);
            EXPECT_EQ(named.leaf, "record");
            EXPECT_EQ(named.error, c.error) << describe(named.failure);
            EXPECT_FALSE(named.failure.link_refused);
            EXPECT_FALSE(named.failure.folder_refused);
            for (const fs::path& folder : c.made) {
                struct stat st {};
                ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
            }
        }
        // Once made, the folders open as the kernel opens them.
        const Walked named((c.folders / "record").string(), Entry::NamedParent);
        EXPECT_EQ(named.error, c.error) << describe(named.failure);
        if (c.error != 0) continue;
        ASSERT_GE(named.fd, 0);
        EXPECT_TRUE(same_file(named.fd, c.folders));
        // The same path is refused to the program's own files.
        const Walked own((c.folders / "record").string());
        EXPECT_LT(own.fd, 0) << "taken for the program's own files";
    }
    EXPECT_FALSE(fs::exists(dir / "real/gone"));
}

// The walk costs the length of the path: a long one of many components is
// walked at once.
TEST_F(FolderWalk, CostsTheLengthOfThePath) {
    std::string path = (dir / "real").string();
    for (int i = 0; i < 20'000; ++i) path += "/./../real";
    path += "/record";
    // The thread's own processor time, which a loaded machine does not stretch
    // as it does the clock on the wall: a walk quadratic in the path's length
    // would take minutes of it.
    const auto thread_cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto started = thread_cpu();
    const Walked walked(path);
    EXPECT_LT(thread_cpu() - started, std::chrono::seconds(2));
    ASSERT_GE(walked.fd, 0) << describe(walked.failure);
    EXPECT_TRUE(same_file(walked.fd, dir / "real"));
}

}  // namespace
}  // namespace quon::pathwalk
