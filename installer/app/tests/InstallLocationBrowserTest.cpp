/*
 * Checks how a folder is judged fit for an installation, from parsing the mount table up to the
 * browse call that shows a folder panel. The fixture builds a temporary system root with a volume
 * table and feeds the delegate its mount table from a string, so a test can turn the same folder
 * into a network mount by changing that string. The read-only codes are tested on real mounts made
 * in a forked child. The browse test swaps the panel for one that returns a prepared answer and
 * records the options it was given.
 */
#include "installer/app/InstallLocationBrowser.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "platform/diskimage/MountInfo.h"
#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::WriteFile;

namespace {

// The mount point goes in as it is, so a caller writes a space as \040 itself. The closing newline
// lets lines be joined into one table.
std::string MountLine(const std::string& mountPoint, const std::string& type, const std::string& source) {
    return "36 35 0:51 / " + mountPoint + " rw,relatime shared:1 - " + type + " " + source + " rw\n";
}

// The lines carry zero, one and two optional fields before the lone "-", so the file system type
// has no fixed column. Five lines give four entries because "garbage" is dropped.
TEST(MountInfo, ParsesEscapesOptionalFieldsAndPicksTheInnermostMount) {
    const std::string text = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n" + MountLine("/mnt/my\\040share", "cifs", "//srv/share") +
                             "40 22 0:60 / /mnt rw - tmpfs tmpfs rw\n" + "garbage\n" +
                             "41 40 0:61 / /mnt rw master:3 unbindable - nfs4 host:/export rw\n";
    auto table = lumaris::platform::diskimage::ParseMountInfo(text);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[1].mountPoint, "/mnt/my share");
    // The result is dereferenced unchecked, which works because the "/" entry holds every absolute
    // path asked for here.
    auto at = [&](const std::string& path) { return lumaris::platform::diskimage::MountHolding(table, path)->mountPoint; };
    EXPECT_EQ(at("/mnt/my share/x"), "/mnt/my share");
    // "/mnt/my" is just the beginning of the name "/mnt/my share", not a path inside it, so the
    // next mount outwards holds it.
    EXPECT_EQ(at("/mnt/my"), "/mnt");
    EXPECT_EQ(at("/home"), "/");
    // The last of two mounts on one point is the visible one.
    EXPECT_EQ(lumaris::platform::diskimage::MountHolding(table, "/mnt/a")->fsType, "nfs4");

    struct Case {
        const char* type;
        const char* source;
        bool network;
    };
    // Either column can be enough: ext4 counts as network through its "//srv/share" source, smb3
    // through its type although the source is "x". A colon alone is not: "/a:/b" starts with a
    // slash and stays local, while "srv:/export" names a host.
    const Case cases[] = {
        {"cifs", "//srv/share", true},   {"ext4", "//srv/share", true}, {"nfs", "srv:/export", true},
        {"fuse", "srv:/export", true},   {"fuse.sshfs", "u@h:", true}, {"smb3", "x", true},
        {"afpfs", "x", true},            {"smbfs", "x", true},         {"tmpfs", "tmpfs", false},
        {"overlay", "overlay", false},   {"ext4", "/dev/sda1", false}, {"fuse.img", "/a:/b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lumaris::platform::diskimage::IsNetworkMount({"/m", c.type, c.source}), c.network)
            << c.type << " " << c.source;
}

class InstallableFolder : public ::testing::Test {
protected:
    InstallableFolder() {
        // The whole system root is one fixed, case-insensitive volume; "Volumes/USB" is removable.
        Json::Value volumes(Json::arrayValue);
        volumes.append(Volume("/", false, false));
        volumes.append(Volume("/Volumes/USB", true, false));
        volumes.append(Volume("/Volumes/Cased", false, true));
        Json::Value extra;
        extra["volumes"] = volumes;
        profile_.Update(extra);
        for (const char* d : {"Applications/Orvex", "Volumes/USB/apps", "Volumes/Cased/apps", "Applications/Tool.app",
                              "Applications/Plain/Contents"})
            MakeDirs(profile_.Root() + "/" + d);
        MakeDirs(profile_.Home() + "/Apps");
        // An Info.plist under Contents makes "Plain" a bundle without the .app ending, which the
        // check must refuse as well.
        WriteFile(profile_.Root() + "/Applications/Plain/Contents/Info.plist", "<plist/>");
        WriteFile(profile_.Root() + "/file.txt", "x");
        mountInfo_ = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
        // The reader returns mountInfo_ at the time of the call, so a test may change the string
        // after the delegate is set up.
        delegate_.setMountInfoReader([this] { return mountInfo_; });
    }

    static Json::Value Volume(const char* mountPoint, bool removable, bool caseSensitive) {
        Json::Value v;
        v["mountPoint"] = mountPoint;
        v["removable"] = removable;
        v["caseSensitive"] = caseSensitive;
        return v;
    }

    ProfileScope profile_;
    std::string mountInfo_;
    QWMOpenPanelDelegate delegate_;
};

// /Volumes/Cased is itself a mount point, yet it gives 5 like the folder below it, while the
// system root gives 1. A trailing slash makes no difference.
TEST_F(InstallableFolder, GivesTheFolderCheckCodes) {
    const std::string root = profile_.Root();
    struct Case {
        std::string path;
        const char* code;  // "" when installable
    };
    const std::vector<Case> cases = {
        {root + "/Applications/Orvex", ""},
        {root + "/Applications/Orvex/", ""},
        {"", "7"},
        {"relative/path", "7"},
        {root + "/missing", "7"},
        {root + "/file.txt", "7"},
        {root + "/Applications/Tool.app", "7"},
        {root + "/Applications/Plain", "7"},
        {root, "1"},
        {root + "/Volumes/Cased", "5"},
        {root + "/Volumes/Cased/apps", "5"},
        {root + "/Volumes/USB/apps", "3"},
        {profile_.Home() + "/Apps", ""},
    };
    for (const auto& c : cases) {
        // The starting text shows whether the delegate wrote a code: on success it must leave the
        // string alone, so "unchanged" is expected back.
        std::string code = "unchanged";
        const bool ok = delegate_.isInstallableFile(c.path, code);
        EXPECT_EQ(ok, *c.code == '\0') << c.path;
        EXPECT_EQ(code, *c.code ? c.code : "unchanged") << c.path;
    }
}

TEST_F(InstallableFolder, NetworkMountsAreRefusedAndLocalVirtualOnesAreNot) {
    const std::string folder = profile_.Root() + "/Applications/Orvex";
    struct Case {
        std::string type, source;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"cifs", "//server/share", "4"}, {"nfs4", "server:/export", "4"}, {"fuse.sshfs", "me@server:/", "4"},
        {"tmpfs", "tmpfs", ""},          {"overlay", "overlay", ""},
    };
    for (const auto& c : cases) {
        // The added mount sits on the profile's root and so lies further in than "/", which makes
        // it the one that holds the folder. The volume table stays the same, so the code can come
        // from the mount alone.
        mountInfo_ = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n" + MountLine(profile_.Root(), c.type, c.source);
        std::string code = "unchanged";
        EXPECT_EQ(delegate_.isInstallableFile(folder, code), *c.code == '\0') << c.type;
        EXPECT_EQ(code, *c.code ? c.code : "unchanged") << c.type;
    }
}

TEST(InstallableFolderRoot, ReadOnlyVolumeGivesSixAndOutsideTheHomeThree) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a read-only file system";
    ProfileScope profile;
    Json::Value volume;
    volume["mountPoint"] = "/";
    volume["removable"] = false;
    volume["caseSensitive"] = false;
    Json::Value extra;
    extra["volumes"].append(volume);
    profile.Update(extra);
    const std::string inHome = profile.Home() + "/ro";
    const std::string outside = profile.Root() + "/ro";
    MakeDirs(inHome);
    MakeDirs(outside);
    // A private mount namespace in a child keeps the mounts away from everything else.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports by exit status: 10 for no private namespace, 11 for a refused mount, 12
    // for wrong codes and 0 for success.
    if (pid == 0) {
        // A new namespace inherits shared propagation, so without MS_PRIVATE the mounts below
        // could still spread to the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
        for (const std::string& p : {inHome, outside})
            if (::mount("tmpfs", p.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) _exit(11);
        QWMOpenPanelDelegate delegate;
        std::string a, b;
        const bool okA = delegate.isInstallableFile(inHome, a);
        const bool okB = delegate.isInstallableFile(outside, b);
        // _exit runs no destructors, so the child does not tear down its copy of the profile,
        // which the parent still uses. Outside the home, 3 is reported although that folder is
        // read-only too.
        _exit(!okA && a == "6" && !okB && b == "3" ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(lumaris::testing::WaitForExit(pid, &status, "the child that checks the read-only folders to end"), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 12 is not skipped and fails the next check.
    if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) GTEST_SKIP() << "mounting is not allowed here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An empty answer plays the user cancelling. Each run adds its options to seen, which may move the
// earlier ones, so a reference into it holds only until the next browseCall.
class ScriptedPanel : public FolderPanel {
public:
    std::optional<std::string> answer;
    std::vector<FolderPanelOptions> seen;
    std::optional<std::string> run(const FolderPanelOptions& options) override {
        seen.push_back(options);
        return answer;
    }
};

TEST_F(InstallableFolder, BrowseReportsTheChoiceItsDisplayFormAndTheCheck) {
    const std::string start = profile_.Root() + "/Applications/Orvex";
    ScriptedPanel panel;
    BrowseObject browse(panel);

    // Cancelled: the starting path and success stay.
    browse.browseCall(start);
    ASSERT_EQ(panel.seen.size(), 1u);
    const FolderPanelOptions& options = panel.seen[0];
    EXPECT_EQ(options.startFolder, start);
    EXPECT_TRUE(options.canChooseFolders && options.canCreateFolders);
    EXPECT_FALSE(options.canChooseFiles || options.allowsMultipleSelection);
    EXPECT_TRUE(options.title.empty() && options.prompt.empty());
    // The panel's filter is called directly here, since the scripted panel never applies it.
    EXPECT_FALSE(options.showAndAccept(profile_.Root() + "/Applications/Tool.app"));
    EXPECT_TRUE(options.showAndAccept(start));
    EXPECT_TRUE(browse.succeeded());
    EXPECT_EQ(browse.outInstallPath(), start);
    EXPECT_EQ(browse.outDisplayPath(), start);
    EXPECT_EQ(browse.outErrNumStr(), "0");

    // A decomposed name is shown precomposed; the path stays as chosen.
    const std::string decomposed = profile_.Root() + "/Applications/Caf" + "e\xcc\x81";
    MakeDirs(decomposed);
    panel.answer = decomposed;
    browse.browseCall(profile_.Root() + "/nowhere");
    // The start folder does not exist, so the panel opens in its parent, which does.
    EXPECT_EQ(panel.seen.back().startFolder, profile_.Root() + "/Applications");
    EXPECT_TRUE(browse.succeeded());
    EXPECT_EQ(browse.outInstallPath(), decomposed);
    // The bytes 65 cc 81 (e and a combining acute accent) become c3 a9, the single character.
    EXPECT_EQ(browse.outDisplayPath(), profile_.Root() + "/Applications/Caf\xc3\xa9");
    EXPECT_EQ(browse.outErrNumStr(), "0");

    // A folder that fails the check.
    panel.answer = profile_.Root();
    browse.browseCall(start);
    EXPECT_FALSE(browse.succeeded());
    // The refused path is still handed out, together with the code that says why.
    EXPECT_EQ(browse.outInstallPath(), profile_.Root());
    EXPECT_EQ(browse.outErrNumStr(), "1");
}

}  // namespace
