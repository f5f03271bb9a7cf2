// The profile's page-screen folder: taken only when it is a folder of this user that no one else
// may write, never through a link at its name nor another user's link on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "testing/support/ProfileScope.h"
#include "ui/windowed/PageScreens.h"

namespace {

using lumaris::testing::ProfileScope;

// Each row builds one candidate path in a fresh profile folder, stores it under pageScreens and
// asks FromProfile for an object; a non-null result means the folder was taken.
TEST(PageScreens, TakeOnlyAFolderOfThisUserThatNoOneElseMayWrite) {
    // Giving files to another user needs root. The test's own user is then uid 0, which is why own
    // folders are made with 0.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
    struct Row {
        const char* name;
        std::function<std::string(const std::string& dir)> make;  // the pageScreens value
        bool taken;
    };
    // The mode is set again after mkdir because the umask may clear bits: under 022 a requested
    // 0775 would become 0755 and the row would test the wrong case.
    auto folder = [](const std::string& path, mode_t mode, uid_t uid) {
        ::mkdir(path.c_str(), 0700);
        ::chmod(path.c_str(), mode);
        if (::chown(path.c_str(), uid, uid) != 0) ADD_FAILURE() << path;
        return path;
    };
    const Row rows[] = {
        {"own folder 0755", [&](const std::string& d) { return folder(d + "/s", 0755, 0); }, true},
        {"own folder 0775", [&](const std::string& d) { return folder(d + "/s", 0775, 0); }, false},
        {"own folder 0757", [&](const std::string& d) { return folder(d + "/s", 0757, 0); }, false},
        {"another user's folder 0755", [&](const std::string& d) { return folder(d + "/s", 0755, 3001); },
         false},
        {"a link to an own folder",
         [&](const std::string& d) {
             // The target alone would be accepted, so a refusal can only come from the link at the
             // last name.
             folder(d + "/real", 0755, 0);
             if (::symlink((d + "/real").c_str(), (d + "/s").c_str()) != 0) ADD_FAILURE();
             return d + "/s";
         },
         false},
        {"an own folder through another user's link on the way",
         [&](const std::string& d) {
             // Here the last name is a real folder that would be accepted. lchown gives away the
             // link itself, where chown would follow it and change the folder.
             folder(d + "/real", 0755, 0);
             folder(d + "/real/s", 0755, 0);
             if (::symlink((d + "/real").c_str(), (d + "/via").c_str()) != 0 ||
                 ::lchown((d + "/via").c_str(), 3001, 3001) != 0)
                 ADD_FAILURE();
             return d + "/via/s";
         },
         false},
        {"a file",
         [&](const std::string& d) {
             std::ofstream(d + "/s") << "x";
             return d + "/s";
         },
         false},
        {"missing", [&](const std::string& d) { return d + "/none"; }, false},
    };
    for (const Row& row : rows) {
        // A new profile for each row, so the name "s" is free again.
        ProfileScope profile;
        Json::Value extra(Json::objectValue);
        extra["pageScreens"] = row.make(profile.Dir());
        profile.Update(extra);
        const auto screens = PageScreens::FromProfile([] { return PageScreens::Shown{}; });
        EXPECT_EQ(screens != nullptr, row.taken) << row.name;
    }
    // Without the key nothing is taken.
    ProfileScope profile;
    EXPECT_EQ(PageScreens::FromProfile([] { return PageScreens::Shown{}; }), nullptr);
}

}  // namespace
