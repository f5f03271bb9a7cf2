#include "signin/http/NotificationFileTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
        {"private file, private folder", 0700, [](const std::string& p) { lumaris::testing::WriteFile(p, "x"); }, true},
        {"open file, private folder", 0700,
         [](const std::string& p) {
             lumaris::testing::WriteFile(p, "x");
             ::chmod(p.c_str(), 0666);
         },
         true},
        {"readable folder", 0755, [](const std::string& p) { lumaris::testing::WriteFile(p, "x"); }, true},
        {"group-writable folder", 0770, [](const std::string& p) { lumaris::testing::WriteFile(p, "x"); }, false},
        {"world-writable folder", 0777, [](const std::string& p) { lumaris::testing::WriteFile(p, "x"); }, false},
        {"sticky shared folder", 01777, [](const std::string& p) { lumaris::testing::WriteFile(p, "x"); }, false},
        {"link", 0700,
         [](const std::string& p) {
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
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        EXPECT_EQ(IsTrustedNotificationFile(path), c.trusted);
        ::chmod(folder.c_str(), 0700);
    }
    EXPECT_FALSE(IsTrustedNotificationFolder(""));
}

}  // namespace
}  // namespace orvex::zol::internal
