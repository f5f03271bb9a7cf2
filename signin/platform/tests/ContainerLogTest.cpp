/*
 * Puts a plain file where OSUtils needs a folder and checks how its two folder lookups report the
 * failure. Each case has its own process home and log, so the count of log lines covers that case
 * alone.
 */
#include <gtest/gtest.h>

#include "signin/platform/OSUtils.h"
#include "signin/platform/tests/LogScope.h"
#include "testing/support/TempDir.h"

using orvex::zol::internal::OSUtils;
using signin_tests::LinesWith;
using signin_tests::LogScope;

namespace {

// A process home whose "Library" (or container) is a file, so the folders cannot be made.
Json::Value ProcessHome(const std::string& home) {
    Json::Value extra(Json::objectValue);
    extra["processHome"] = home;
    return extra;
}

}  // namespace

TEST(OSUtilsFolders, ContainerFailuresAreLogged) {
    struct Case {
        const char* blocker;  // a file planted below the process home
        const char* line;
    };
    const Case cases[] = {
        {"Library", "GetFsStorageFolderLocation: Failed in creating app group folder in mac"},
        {"Library", "GetSandboxedFolderPath: Failed in creating app group folder in mac"},
        {"Library/Group Containers/K7RW4PX9TB.com.orvex.ZOL/licflags",
         "GetSandboxedFolderPath: Failed in creating licflags folder in mac"},
    };
    for (const auto& c : cases) {
        // Declared before the scope, so the home outlives the scope that points to it.
        lumaris::testing::TempDir home;
        LogScope scope(ProcessHome(home.Path()));
        std::string blocker = home / c.blocker;
        // Creates the parents only. For "Library" that is the home itself; for the licflags case
        // the container exists and just its last folder is blocked, which gives a different log
        // line.
        lumaris::testing::MakeDirs(blocker.substr(0, blocker.rfind('/')));
        lumaris::testing::WriteFile(blocker, "");
        std::string path = "unchanged";
        // The expected line begins with the function's name, so it also selects the call.
        if (std::string(c.line).starts_with("GetFs")) {
            EXPECT_EQ(OSUtils::GetFsStorageFolderLocation(path), 1);
        } else {
            EXPECT_EQ(OSUtils::GetSandboxedFolderPath(path), 1);
        }
        EXPECT_EQ(path, "unchanged");
        auto lines = LinesWith(scope.DefaultLog(), "Component=zol-lib_OSUtils");
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_TRUE(lines[0].ends_with(std::string("Description=\"") + c.line + "\"")) << lines[0];
    }
}
