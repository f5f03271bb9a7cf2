/*
 * Checks the volume list and the mount-table parser against fixed input. The first two tests open
 * a ProfileScope, attach images below its root and look volumes up by path in what MountedVolumes
 * returns, once with a table from the profile and once without. The last test needs no scope: it
 * parses mount-table text held in the test and asks who a FUSE mount serves and which mount lies
 * at a path.
 */
#include "platform/diskimage/MountedVolumes.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/diskimage/MountInfo.h"
#include "testing/support/JsonText.h"
#include "testing/support/ProfileScope.h"

namespace di = lumaris::platform::diskimage;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;

namespace {
// Gives null when no path matches exactly, so a test can also assert that a volume is absent. The
// pointer points into the caller's vector and lasts only as long as that does.
const di::MountedVolume* Find(const std::vector<di::MountedVolume>& volumes, const std::string& path) {
    for (const auto& v : volumes) {
        if (v.path == path) return &v;
    }
    return nullptr;
}
// Creates the image file and the mount point's directory before attaching. A failed ASSERT here
// returns from this helper only, and the calling test goes on.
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
    ProfileScope scope(lumaris::testing::ParseJson(R"({"volumes":[
        {"mountPoint":"/","name":"Macintosh HD","removable":false},
        {"mountPoint":"/Volumes/Stick/","name":"Stick","removable":true},
        {"mountPoint":"/Volumes/Unknown"},
        {"mountPoint":"/Volumes/Plain","removable":false},
        {"mountPoint":"/Volumes/Secret","removable":true,"hidden":true}]})"));
    Attach(scope, "Inst");
    Attach(scope, "Plain");  // listed by the table already: the table's flag holds

    auto volumes = di::MountedVolumes();
    // Five from six sources: root, Stick, Unknown, Plain and Inst. Plain is both in the table and
    // attached but counts once, and the hidden Secret is left out.
    ASSERT_EQ(volumes.size(), 5u);
    const std::string root = scope.Root();
    // The table's "/" comes back as the scope's root, and the other mount points come back below
    // it.
    const auto* system = Find(volumes, root);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->name, "Macintosh HD");
    EXPECT_EQ(system->removable, std::optional<bool>(false));
    // The table writes this mount point with a trailing slash; the listed path has none.
    const auto* stick = Find(volumes, root + "/Volumes/Stick");
    ASSERT_NE(stick, nullptr);
    EXPECT_EQ(stick->removable, std::optional<bool>(true));
    const auto* unknown = Find(volumes, root + "/Volumes/Unknown");
    ASSERT_NE(unknown, nullptr);
    // With no name in the table, the last path component serves, and a missing removable flag
    // stays unset rather than becoming false.
    EXPECT_EQ(unknown->name, "Unknown");
    EXPECT_FALSE(unknown->removable.has_value());
    EXPECT_EQ(Find(volumes, root + "/Volumes/Plain")->removable, std::optional<bool>(false));
    EXPECT_EQ(Find(volumes, root + "/Volumes/Secret"), nullptr);
    const auto* inst = Find(volumes, root + "/Volumes/Inst");
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->name, "Inst");
    EXPECT_EQ(inst->removable, std::optional<bool>(true));
    // Attached images follow the table's entries.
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

// Whom a FUSE mount serves, from the kernel's mount table: only a FUSE mount with both ids says.
TEST(MountInfo, AFuseMountsReaderAndTheMountOnTop) {
    // In each row the file system type, the source and the options holding the ids follow the lone
    // dash. Rows one and five share the mount point /tmp/a.
    const std::string table =
        "40 27 0:40 / /tmp/a ro,nosuid,nodev - fuse.squashfuse lumaris-image ro,user_id=1000,group_id=1001\n"
        "41 27 0:41 / /tmp/b rw - tmpfs tmpfs rw,uid=1000,gid=1000\n"
        "42 27 0:42 / /tmp/c ro - fuse.squashfuse lumaris-image ro,user_id=1000\n"
        "43 27 0:43 / /tmp/d ro - fuse sshfs ro,user_id=99999999999,group_id=5\n"
        "44 27 0:44 / /tmp/a ro - tmpfs tmpfs rw\n";
    const auto entries = di::ParseMountInfo(table);
    ASSERT_EQ(entries.size(), 5u);
    const auto a = di::FuseReaderOf(entries[0]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->uid, 1000u);
    EXPECT_EQ(a->gid, 1001u);
    EXPECT_EQ(entries[0].device, "0:40");
    EXPECT_FALSE(di::FuseReaderOf(entries[1])) << "not a FUSE mount";
    EXPECT_FALSE(di::FuseReaderOf(entries[2])) << "no group";
    // 99999999999 does not fit a 32-bit id, whose largest value is 4294967295.
    EXPECT_FALSE(di::FuseReaderOf(entries[3])) << "an id out of range";
    const auto top = di::MountAt(entries, "/tmp/a");
    ASSERT_TRUE(top);
    // Of the two mounts at /tmp/a the later row, 0:44, wins, since it covers the earlier one.
    EXPECT_EQ(top->device, "0:44");
    // A directory that merely contains mount points is no match.
    EXPECT_FALSE(di::MountAt(entries, "/tmp"));
}
