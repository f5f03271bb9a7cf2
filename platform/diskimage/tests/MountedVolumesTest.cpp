#include "platform/diskimage/MountedVolumes.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "testing/support/ProfileScope.h"

namespace di = lumaris::platform::diskimage;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;

namespace {
Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors;
    return v;
}
const di::MountedVolume* Find(const std::vector<di::MountedVolume>& volumes, const std::string& path) {
    for (const auto& v : volumes) {
        if (v.path == path) return &v;
    }
    return nullptr;
}
void Attach(const ProfileScope& scope, const std::string& name) {
    std::string image = scope.Dir() + "/" + name + ".dmg";
    ASSERT_TRUE(di::WriteImageFile(image, "<plist/>"));
    MakeDirs(scope.Root() + "/Volumes/" + name);
    di::AttachedImage out;
    std::string error;
    ASSERT_TRUE(di::AttachImage(image, scope.Root() + "/Volumes/" + name, out, error)) << error;
}
}  // namespace

TEST(MountedVolumes, TableEntriesThenAttachedImages) {
    ProfileScope scope(Parse(R"({"volumes":[
        {"mountPoint":"/","name":"Macintosh HD","removable":false},
        {"mountPoint":"/Volumes/Stick/","name":"Stick","removable":true},
        {"mountPoint":"/Volumes/Unknown"},
        {"mountPoint":"/Volumes/Plain","removable":false},
        {"mountPoint":"/Volumes/Secret","removable":true,"hidden":true}]})"));
    Attach(scope, "Inst");
    Attach(scope, "Plain");  // listed by the table already: the table's flag holds

    auto volumes = di::MountedVolumes();
    ASSERT_EQ(volumes.size(), 5u);
    const std::string root = scope.Root();
    const auto* system = Find(volumes, root);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->name, "Macintosh HD");
    EXPECT_EQ(system->removable, std::optional<bool>(false));
    const auto* stick = Find(volumes, root + "/Volumes/Stick");
    ASSERT_NE(stick, nullptr);
    EXPECT_EQ(stick->removable, std::optional<bool>(true));
    const auto* unknown = Find(volumes, root + "/Volumes/Unknown");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->name, "Unknown");
    EXPECT_FALSE(unknown->removable.has_value());
    EXPECT_EQ(Find(volumes, root + "/Volumes/Plain")->removable, std::optional<bool>(false));
    EXPECT_EQ(Find(volumes, root + "/Volumes/Secret"), nullptr);
    const auto* inst = Find(volumes, root + "/Volumes/Inst");
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->name, "Inst");
    EXPECT_EQ(inst->removable, std::optional<bool>(true));
    EXPECT_EQ(volumes.back().path, root + "/Volumes/Inst");
}

TEST(MountedVolumes, WithoutATableTheSystemMountsAndAttachedImages) {
    ProfileScope scope;
    Attach(scope, "Inst");
    auto volumes = di::MountedVolumes();
    EXPECT_NE(Find(volumes, "/"), nullptr);
    const auto* inst = Find(volumes, scope.Root() + "/Volumes/Inst");
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->removable, std::optional<bool>(true));
}
