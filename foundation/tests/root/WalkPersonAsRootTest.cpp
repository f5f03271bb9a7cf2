// Whom root acts as in a folder is whom the walk that reached it acted as, however the path names the
// folder: the console user's home spelt with "//" or reached through root's own link is the home, and
// the log, its rotation and the bundles read there are worked in as her.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <json/value.h>

#include "foundation/BundleUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/LogTargetDefault.h"
#include "foundation/ProcessUtils.h"
#include "foundation/tests/root/HomeAsRoot.h"
#include "platform/plist/Plist.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace {

using home_as_root::kUser;
using home_as_root::Own;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

constexpr uint64_t kRotationSize = 10485760;

// Her log folder and a bundle in her Applications, her own folders; root's link beside the profile
// that names her home.
class WalkPersonAsRoot : public ::testing::Test {
public:
    void SetUp() override {
        if (::geteuid() != 0) return;
        const std::string home = profile_.Home();
        MakeDirs(Oqw());
        MakeDirs(Bundle() + "/Contents");
        for (const std::string& folder : {home, home + "/Library", home + "/Library/Logs",
                                          home + "/Library/Logs/Lumaris", Oqw(), home + "/Applications",
                                          Bundle(), Bundle() + "/Contents"}) {
            Own(folder, kUser);
            ::chmod(folder.c_str(), 0755);
        }
        ASSERT_EQ(::symlink(home.c_str(), Link().c_str()), 0);
    }

    std::string Link() const { return profile_.Dir() + "/her-home"; }
    std::string Oqw() const { return profile_.Home() + "/Library/Logs/Lumaris/OQW"; }
    std::string Bundle() const { return profile_.Home() + "/Applications/Walk.app"; }
    // Her log folder named with "//" on the way to her home: the same folder, not the home's text.
    std::string SpeltOqw() const { return profile_.Dir() + "/" + Oqw().substr(profile_.Dir().size()); }

    // Root's own 0600 Info.plist lying in her bundle.
    void PlantRootsInfo() const {
        Json::Value info(Json::objectValue);
        info["CFBundleIdentifier"] = "com.example.walk";
        info["CFBundleShortVersionString"] = "9.9";
        const std::string path = Bundle() + "/Contents/Info.plist";
        WriteFile(path, lumaris::platform::plist::Write(info));
        ::chmod(path.c_str(), 0600);
    }

    ProfileScope profile_;
};

}  // namespace

TEST_F(WalkPersonAsRoot, HerHomeHoweverItsPathNamesItIsWorkedInAsHer) {
    REQUIRE_ROOT();
    struct Row {
        const char* name;
        std::function<void(WalkPersonAsRoot&)> check;
    };
    const Row rows[] = {
        {"the log's open leaves root's 0600 file at the log's name",
         [](WalkPersonAsRoot& t) {
             const std::string path = t.Oqw() + "/Walk.log";
             WriteFile(path, "root's");
             ::chmod(path.c_str(), 0600);
             oobe::LogTargetDefault target("Walk.Open");
             EXPECT_FALSE(target.Open("Walk.log", t.SpeltOqw().c_str()));
             target.Close();
             EXPECT_EQ(ReadFile(path), "root's");
         }},
        {"the rotation's copy is hers",
         [](WalkPersonAsRoot& t) {
             const std::string path = t.Oqw() + "/Full.log";
             WriteFile(path, "FIRST LINE\n");
             ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kRotationSize)), 0);
             Own(path, kUser);
             {
                 oobe::LogTargetDefault target("Walk.Rotation");
                 ASSERT_TRUE(target.Open("Full.log", t.SpeltOqw().c_str()));
                 target.SetLogLevel(30);
                 target.Initialize();
                 target.Close();
             }
             int copies = 0;
             for (const auto& entry : std::filesystem::directory_iterator(t.Oqw())) {
                 const std::string name = entry.path().filename().string();
                 if (name.rfind("Full ", 0) != 0) continue;
                 ++copies;
                 struct stat st {};
                 ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
                 EXPECT_EQ(st.st_uid, kUser) << name;
             }
             EXPECT_EQ(copies, 1);
         }},
        {"a bundle's version is not read from root's Info.plist in her bundle",
         [](WalkPersonAsRoot& t) {
             t.PlantRootsInfo();
             std::string version;
             EXPECT_FALSE(OOBEUtils::GetBundleShortVersion(t.Link() + "/Applications/Walk.app", version))
                 << version;
         }},
        {"a bundle is not found by root's Info.plist in her bundle",
         [](WalkPersonAsRoot& t) {
             t.PlantRootsInfo();
             // The system's Applications is root's link to hers.
             const std::string applications = t.profile_.Root() + "/Applications";
             std::filesystem::remove_all(applications);
             ASSERT_EQ(::symlink((t.Link() + "/Applications").c_str(), applications.c_str()), 0);
             std::string path;
             EXPECT_FALSE(OOBEUtils::GetAppPathForBundleId("com.example.walk", path)) << path;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.check(*this);
    }
}
