#include "signin/http/NotificationFileTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace orvex::zol::internal {
namespace {

// Owners other than root, the process's user and the console user are not believed.
TEST(NotificationFileTrust, OwnersAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files are given to other users";
    lumaris::testing::ProfileScope profile;  // console user uid 1000 when run as root
    lumaris::testing::TempDir dir;
    std::string folder = dir / "Orvex";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::string path = folder + "/.flag";
    lumaris::testing::WriteFile(path, "x");
    const struct {
        uid_t fileOwner, folderOwner;
        bool trusted;
    } cases[] = {{0, 0, true}, {1000, 1000, true}, {1000, 0, true}, {4242, 0, false}, {0, 4242, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileOwner) + "/" + std::to_string(c.folderOwner));
        ASSERT_EQ(::chown(path.c_str(), c.fileOwner, 0), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, 0), 0);
        EXPECT_EQ(IsTrustedNotificationFile(path), c.trusted);
    }
}

}  // namespace
}  // namespace orvex::zol::internal
