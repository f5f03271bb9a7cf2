/*
 * Checks which notification files and folders are accepted by building real ones on disk and
 * putting them to the predicates. The first table makes each kind of entry inside a folder and
 * only then gives the folder its mode. The second looks at folders under the console user's ids
 * and compares the reason text as well as the verdict. Modes are opened up again after each row so
 * that the temporary folders can be removed.
 */
#include "signin/http/NotificationFileTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/homefiles/HomeFiles.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace orvex::zol::internal {
namespace {

TEST(NotificationFileTrust, FilesAndFoldersTable) {
    lumaris::testing::ProfileScope profile;
    const struct {
        const char* what;
        mode_t folderMode;
        void (*make)(const std::string& path);
        bool trusted;
    } cases[] = {
        {"private file, private folder", 0700,
         [](const std::string& p) { lumaris::testing::WriteFile(p, "x"); }, true},
        {"open file, private folder", 0700,
         [](const std::string& p) {
             // The mode is set by chmod after the write, because the umask does not apply to
             // chmod.
             lumaris::testing::WriteFile(p, "x");
             ::chmod(p.c_str(), 0666);
         },
         false},
        {"readable folder", 0755, [](const std::string& p) { lumaris::testing::WriteFile(p, "x"); }, true},
        {"group-writable folder", 0770, [](const std::string& p) { lumaris::testing::WriteFile(p, "x"); },
         false},
        {"world-writable folder", 0777, [](const std::string& p) { lumaris::testing::WriteFile(p, "x"); },
         false},
        {"sticky shared folder", 01777, [](const std::string& p) { lumaris::testing::WriteFile(p, "x"); },
         false},
        {"link", 0700,
         [](const std::string& p) {
             // The target is a plain file like the one in the first row, so the refusal comes from
             // the link itself and not from what it points to.
             lumaris::testing::WriteFile(p + ".real", "x");
             ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
         },
         false},
        {"fifo", 0700, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"folder", 0700, [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false},
        {"missing", 0700, [](const std::string&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lumaris::testing::TempDir dir;
        std::string folder = dir / "Orvex";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        std::string path = folder + "/.flag";
        c.make(path);
        // Applied once the entry exists, and by chmod because the umask cuts the mode given to
        // mkdir: with 022, 0777 would become 0755, which this table expects to be trusted.
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        EXPECT_EQ(IsTrustedNotificationFile(path), c.trusted);
        ::chmod(folder.c_str(), 0700);
    }
    EXPECT_FALSE(IsTrustedNotificationFolder(""));
}

// Why a folder is refused, as the console user sees it (run by root, looked at with the user's ids).
TEST(NotificationFileTrust, WhyAFolderIsRefusedTable) {
    lumaris::testing::ProfileScope profile;
    const auto person = lumaris::platform::homefiles::ConsoleUserOwner();
    ASSERT_TRUE(person);
    lumaris::testing::TempDir dir;
    // When the test runs as root, the person's ids must still be able to pass through the
    // temporary folder to reach the folders below it.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const struct {
        const char* what;
        mode_t aboveMode;   // of the folder above it
        mode_t folderMode;  // 0: no folder
        const char* why;    // empty: trusted
    } cases[] = {
        {"the person's private folder", 0700, 0700, ""},
        {"open to other users", 0700, 0777, "is open to other users"},
        {"not there", 0700, 0, "is no longer at its path"},
        {"the folder above it may not be searched", 0, 0700, "cannot be read now"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string above = dir / ("Support" + std::to_string(index++)), folder = above + "/Orvex";
        ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
        if (c.folderMode != 0) ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // Only root can give the folders away; in any other run they already belong to the user
        // running the test.
        for (const std::string& path : {above, folder})
            if (::geteuid() == 0) ::lchown(path.c_str(), person->uid, person->gid);
        if (c.folderMode != 0) ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        // Comes last: once the folder above has mode 0, an ordinary user could no longer reach the
        // one below to set its mode.
        ASSERT_EQ(::chmod(above.c_str(), c.aboveMode), 0);
        bool trusted = false;
        std::string why;
        // Root is not held back by a missing search permission, so the row with mode 0 can only be
        // refused when the check runs under the person's ids.
        ASSERT_TRUE(lumaris::platform::homefiles::WithPersonIds(
            person, [&] { trusted = IsTrustedNotificationFolder(folder, &why); }));
        ::chmod(above.c_str(), 0700);  // the temporary folder can go
        EXPECT_EQ(trusted, *c.why == '\0');
        EXPECT_EQ(why, c.why);
    }
}

}  // namespace
}  // namespace orvex::zol::internal
