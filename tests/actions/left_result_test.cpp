// The result files an installer leaves, read where the run finds them: a file
// inside the extraction folder, one no other user may enter, is the package's
// own whatever its mode bits and owner; a file named outside it, or reached
// through a link, is taken only when no other user could have put it there
// or changed it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "actions/action_steps.h"
#include "actions_test_util.h"
#include "documents/text_files.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using actions_test::TempDir;
using actions_test::write_file;

const std::string kDocument = "<RXVExecution/>";

// <top>/ext: the extraction folder (0700, the run's user's); <top>/shared:
// a folder every user may write, without the sticky bit; <top>/open: a folder
// every user may enter (0755); <top>/extx: the extraction folder's sibling
// whose name begins with the folder's own (0755).
class LeftResults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
        folder = top / "ext";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((top / "shared").c_str(), 0777), 0);
        ASSERT_EQ(::chmod((top / "shared").c_str(), 0777), 0);
        ASSERT_EQ(::mkdir((top / "open").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((top / "extx").c_str(), 0755), 0);
    }
    // A file with the document and exactly `mode`.
    void place(const std::string& path, mode_t mode) {
        write_file(path, kDocument);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    TempDir top;
    std::string folder;
};

TEST_F(LeftResults, InsideIsThePackagesOwnOutsideIsChecked) {
    const std::string every_user_may_write = "every user may write it";
    const std::string not_sticky = " is a folder that every user may write and that is not sticky";
    const std::string shared_folder = top / "shared" + not_sticky;
    // Named as the walk reached it.
    const std::string climbed_to_shared = top / "ext/../shared" + not_sticky;
    struct Case {
        const char* label;
        std::string set_up;  // shell lines run in <top>
        std::string folder;  // the extraction folder ("": <top>/ext)
        std::string name;    // as the installer's configuration or the run names it
        bool found;
        std::string refused;  // why it is not taken; empty: read
    };
    std::vector<Case> cases = {
        {"a relative name", "printf '%s' '<RXVExecution/>' >ext/update.xml", "", "update.xml", true,
         ""},
        {"a file every user may write, inside",
         "printf '%s' '<RXVExecution/>' >ext/update.xml && chmod 0666 ext/update.xml", "",
         "update.xml", true, ""},
        {"another user's file, inside",
         "printf '%s' '<RXVExecution/>' >ext/update.xml && chown 65534:65534 ext/update.xml", "",
         "update.xml", true, ""},
        {"in a folder every user may write, inside",
         "mkdir -m 0777 -p ext/shared/c && chmod 0777 ext/shared ext/shared/c && "
         "printf '%s' '<RXVExecution/>' >ext/shared/c/inv.xml && chmod 0666 ext/shared/c/inv.xml",
         "", "shared/c/inv.xml", true, ""},
        {"an absolute name inside",
         "printf '%s' '<RXVExecution/>' >ext/update.xml && chmod 0666 ext/update.xml", "",
         top / "ext/update.xml", true, ""},
        {"an absolute name inside, the folder named with a trailing slash",
         "printf '%s' '<RXVExecution/>' >ext/update.xml && chmod 0666 ext/update.xml", top / "ext/",
         top / "ext/update.xml", true, ""},
        {"a link inside",
         "printf '%s' '<RXVExecution/>' >ext/real.xml && ln -s real.xml "
         "ext/update.xml",
         "", "update.xml", true, "it is a symbolic link"},
        // Followed, it would make a file every user may write the package's own.
        {"a folder on the way that is a link inside",
         "mkdir ext/real && printf '%s' '<RXVExecution/>' >ext/real/inv.xml && "
         "chmod 0666 ext/real/inv.xml && ln -s real ext/out",
         "", "out/inv.xml", true, every_user_may_write},
        {"a folder on the way that is a link to a shared one",
         "printf '%s' '<RXVExecution/>' >shared/inv.xml && ln -s ../shared ext/out", "",
         "out/inv.xml", true, climbed_to_shared},
        {"climbing out into a shared folder", "printf '%s' '<RXVExecution/>' >shared/inv.xml", "",
         "../shared/inv.xml", true, climbed_to_shared},
        {"an absolute name outside, in a shared folder",
         "printf '%s' '<RXVExecution/>' >shared/inv.xml", "", top / "shared/inv.xml", true,
         shared_folder},
        {"an absolute name outside, in the sibling whose name begins with the folder's",
         "printf '%s' '<RXVExecution/>' >extx/update.xml && chmod 0666 extx/update.xml", "",
         top / "extx/update.xml", true, every_user_may_write},
        {"an absolute name outside, root's own", "printf '%s' '<RXVExecution/>' >open/inv.xml", "",
         top / "open/inv.xml", true, ""},
        {"a folder others may enter",
         "printf '%s' '<RXVExecution/>' >open/update.xml && chmod "
         "0666 open/update.xml",
         top / "open", "update.xml", true, every_user_may_write},
        {"a folder under the name", "mkdir ext/update.xml", "", "update.xml", true,
         "it is a folder"},
        {"a FIFO under the name", "mkfifo ext/update.xml", "", "update.xml", true, "it is a FIFO"},
        {"nothing there", "", "", "update.xml", false, ""},
    };
    // A folder that any other user may enter, or whose group may, by any one
    // bit, is not the extraction folder.
    for (const char* mode : {"0701", "0705", "0710", "0711", "0750"}) {
        cases.push_back({"a folder others may enter by one bit",
                         std::string("chmod ") + mode +
                             " open && printf '%s' '<RXVExecution/>' >open/update.xml && chmod "
                             "0666 open/update.xml",
                         top / "open", "update.xml", true, every_user_may_write});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ": " + c.set_up);
        // Giving a file another owner takes root.
        if (c.set_up.find("chown") != std::string::npos && ::geteuid() != 0) continue;
        for (const char* name : {"ext", "shared", "open", "extx"}) {
            for (const auto& entry : fs::directory_iterator(top / name)) fs::remove_all(entry);
        }
        ASSERT_EQ(::chmod((top / "open").c_str(), 0755), 0);
        if (!c.set_up.empty()) {
            const std::string command = "cd " + top.path() + " && " + c.set_up;
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        const detail::LeftResult left =
            detail::read_left_result(c.folder.empty() ? folder : c.folder, c.name);
        EXPECT_EQ(left.found, c.found);
        EXPECT_EQ(left.failure, c.refused);
        EXPECT_EQ(left.text, c.found && c.refused.empty() ? kDocument : "");
    }
}

// The bound holds inside as outside: one byte past the documents' bound is read,
// no more, which tells a document too large from one that fits.
TEST_F(LeftResults, InsideReadsAtMostOneBytePastTheBound) {
    write_file(folder + "/update.xml", std::string(textfile::kMaxDocumentBytes + 100, 'x'));
    ASSERT_EQ(::chmod((folder + "/update.xml").c_str(), 0666), 0);
    const detail::LeftResult left = detail::read_left_result(folder, "update.xml");
    EXPECT_TRUE(left.failure.empty()) << left.failure;
    EXPECT_EQ(left.text.size(), textfile::kMaxDocumentBytes + 1);
}

}  // namespace
}  // namespace quon
