/*
 * Tests the file and folder helpers of OOBEUtils on real files: folders looked up by number, path
 * text, reading, writing, copying, deleting and volume lookups. Tests that depend on the machine's
 * layout use a ProfileScope, whose root and home take the place of the real ones, and the others
 * use a plain temporary folder. Many tests put a link in the way and then check not only the
 * result but also that what lies behind the link is unchanged. Failure cases look at the
 * out-parameter or the log as well. Tests that change owners are skipped unless run as root.
 */
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>

#include <filesystem>
#include <functional>

#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"

using namespace OOBEUtils;
using lumaris::testing::LogCapture;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

// Uses lstat, so a link reports its own mode and not its target's. If the path is missing, the
// failure is recorded and the result is 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The key is present with an explicit null, which tells the profile that there is no console user
// instead of leaving the matter open.
Json::Value NoConsoleUser() {
    Json::Value v;
    v["consoleUser"] = Json::Value(Json::nullValue);
    return v;
}

}  // namespace

TEST(WellKnownFolder, ResolvesUnderProfileRoot) {
    ProfileScope scope;
    const std::string root = scope.Root();
    const std::string home = scope.Home();
    const std::string las = root + "/Library/Application Support";
    const std::string uas = home + "/Library/Application Support";
    struct Row {
        WellKnownFolderId id;
        std::string expected;
    };
    // The texts are compared exactly, because callers get the path as it was joined: some ids end
    // in a slash, and 17 keeps its "..". Ids 9 and 10 give the same folder.
    const Row rows[] = {
        {0, root + "/Applications"},
        {2, las},
        {9, home},
        {10, home},
        {13, uas},
        {14, root + "/Users/Shared"},
        {17, las + "/../LaunchAgents/"},
        {18, root + "/tmp"},
        {21, las + "/Orvex"},
        {24, uas + "/Orvex"},
        {25, root + "/Users/Shared/Orvex"},
        {27, uas + "/Orvex/OOBE"},
        {29, root + "/Applications/Utilities/Orvex Kit Manager/"},
        {32, las + "/Orvex/OrvexKitManager/OKMRefs"},
        {37, root + "/Applications/Utilities/Orvex Lumaris/"},
        {39, root + "/Library/Preferences"},
        {40, home + "/Library/Preferences"},
        {41, home + "/Library/Logs"},
        {43, home + "/Library"},
        {45, home + "/Downloads"},
        {46, las + "/Orvex/QEX"},
    };
    for (const auto& row : rows) {
        std::string out = "unchanged";
        EXPECT_TRUE(GetWellKnownFolder(row.id, out)) << row.id;
        EXPECT_EQ(out, row.expected) << row.id;
    }
    // These ids have no folder. The call must then leave the caller's string alone, so a caller
    // who ignores the result keeps its old value, not an empty path.
    for (WellKnownFolderId id : {1u, 4u, 5u, 6u, 7u, 8u, 12u, 15u, 48u, 1000u}) {
        std::string out = "unchanged";
        EXPECT_FALSE(GetWellKnownFolder(id, out)) << id;
        EXPECT_EQ(out, "unchanged") << id;
    }
    // The log folder is created owner-only.
    EXPECT_EQ(ModeOf(home + "/Library/Logs"), 0700u);
}

TEST(WellKnownFolder, UserFoldersFailWithoutConsoleUser) {
    ProfileScope scope(NoConsoleUser());
    // These ids need the console user's home and fail as a group without one, again without
    // touching the output.
    for (WellKnownFolderId id : {9u, 11u, 13u, 24u, 27u, 31u, 40u, 41u, 43u}) {
        std::string out = "unchanged";
        EXPECT_FALSE(GetWellKnownFolder(id, out)) << id;
        EXPECT_EQ(out, "unchanged") << id;
    }
    std::string out;
    // Id 26 lies below the root and not below a home, so it still resolves.
    EXPECT_TRUE(GetWellKnownFolder(26, out));
    EXPECT_EQ(out, scope.Root() + "/Library/Application Support/Orvex/OOBE");
}

TEST(WellKnownFolder, EnsureGivesUserFoldersToConsoleUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    ProfileScope scope;
    std::string out;
    ASSERT_TRUE(EnsureWellKnownFolder(27, out, true));
    struct stat st {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    // The process runs as root, so a folder that was merely created would belong to 0. Finding
    // 1000 shows that the owner was changed afterwards or on creation.
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Id 26 copies the owner of the nearest existing parent and uses 0775: a user's with their own
    // private group (a group that holds another user may not write a folder the walk goes through).
    const std::string las = scope.Root() + "/Library/Application Support";
    MakeDirs(las);
    // The parent gets an owner other than root. Otherwise copying the owner and leaving the folder
    // to root would both give 0, and the test could not tell them apart.
    ASSERT_EQ(::chown(las.c_str(), 1000, 1000), 0);
    ASSERT_TRUE(EnsureWellKnownFolder(26, out, true));
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_EQ(st.st_mode & 07777, 0775u);
}

// Root makes the console user's folders: a link the user put in the way leads nowhere. The link
// points at a root-only folder; nothing may be made in it, and nothing in it given away.
TEST(WellKnownFolder, LinkInTheHomeLeadsRootNowhere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    struct Row {
        const char* name;
        // The part before the last slash is created as real folders, while the last name becomes
        // the link.
        const char* linked;  // below the home, a link to the root-only folder
        std::function<bool(const std::string& home)> make;
    };
    const Row rows[] = {
        {"user's OOBE folder, Application Support linked", "Library/Application Support",
         [](const std::string&) {
             std::string out;
             return EnsureWellKnownFolder(27, out, true);
         }},
        {"user's Orvex folder, Library linked", "Library",
         [](const std::string&) {
             std::string out;
             return EnsureWellKnownFolder(24, out, true);
         }},
        {"a folder made for a path, a middle folder linked", "Library/Logs/Lumaris",
         [](const std::string& home) { return CreateDirectory(home + "/Library/Logs/Lumaris/OQW/Sub", false); }},
        {"a folder made with its parent's owner, a middle folder linked", "Library/Logs/Lumaris",
         [](const std::string& home) { return CreateDirectory(home + "/Library/Logs/Lumaris/OQW", true); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProfileScope scope;
        const std::string home = scope.Home();
        // The home belongs to uid 1000, so the folders to be made lie below one which that user
        // controls.
        ASSERT_EQ(::chown(home.c_str(), 1000, 1000), 0);
        const std::string target = scope.Dir() + "/root-only";
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        const std::string link = home + "/" + row.linked;
        // For "Library/Logs/Lumaris" this makes only "Library/Logs" in the home. The last name
        // must stay free, or symlink would fail.
        MakeDirs(link.substr(0, link.rfind('/')));
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        // The result is dropped on purpose: the test is about the link's target, whether or not
        // the call reports success.
        row.make(home);
        struct stat st {};
        // Three effects are ruled out on the target: a changed owner, a changed mode, and a new
        // folder inside it.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(std::filesystem::is_empty(target)) << "root made a folder in the link's target";
    }
}

TEST(PathText, Table) {
    struct Row {
        std::string path, component, appended;
        bool appendOk;
    };
    // Slashes at the join collapse into one, so "/a/" and "//b" give "/a/b". An empty path or an
    // empty component makes the call fail and leaves the path as it was, so "" and "b" do not turn
    // into "b" or "/b".
    for (const Row& r : std::vector<Row>{{"/a", "b", "/a/b", true},
                                         {"/a/", "//b", "/a/b", true},
                                         {"", "b", "", false},
                                         {"/a", "", "/a", false}}) {
        std::string p = r.path;
        EXPECT_EQ(AppendPathComponent(p, r.component), r.appendOk) << r.path << "+" << r.component;
        EXPECT_EQ(p, r.appended);
    }
    // The last dot is searched for in the whole path and not just in the file name. "/x/YVM.log"
    // is cut before ".log", "/x/a.app/YVM" is cut before ".app/YVM", and the new extension is
    // simply added when the path has no dot.
    EXPECT_EQ(ReplaceExtension("/x/YVM.log", ".trace"), "/x/YVM.trace");
    EXPECT_EQ(ReplaceExtension("/x/a.app/YVM", ".trace"), "/x/a.trace");  // cut at the folder's dot
    EXPECT_EQ(ReplaceExtension("/x/YVM", ".trace"), "/x/YVM.trace");

    std::string last = "unchanged";
    // A path without a slash counts as success but leaves the output alone, so a true result does
    // not by itself mean that last was set.
    EXPECT_TRUE(GetLastPathComponent("noslash", last));
    EXPECT_EQ(last, "unchanged");
    EXPECT_TRUE(GetLastPathComponent("/a/b.txt", last));
    EXPECT_EQ(last, "b.txt");

    std::string p = "/a/b/c";
    EXPECT_TRUE(RemoveLastPathComponent(p));
    EXPECT_EQ(p, "/a/b");
    std::string empty;
    EXPECT_FALSE(RemoveLastPathComponent(empty));

    // New pairs go in front, so the list reads from newest to oldest: "a:1" becomes "b:-2,a:1". No
    // comma is added while the list is empty.
    std::string list;
    PrependKeyValue(list, "a", 1);
    PrependKeyValue(list, "b", -2);
    EXPECT_EQ(list, "b:-2,a:1");
}

TEST(Files, PermissionsSizesAndListing) {
    lumaris::testing::TempDir dir;
    WriteFile(dir / "f.txt", "hello");
    ::chmod((dir / "f.txt").c_str(), 0644);
    std::string perms;
    EXPECT_TRUE(GetPosixPermissions(dir / "f.txt", perms));
    // The text is the mode in decimal, not octal: 0644 is 6*64 + 4*8 + 4 = 420.
    EXPECT_EQ(perms, "420");
    uint64_t size = 99;
    EXPECT_TRUE(GetFileSize(dir / "f.txt", size));
    EXPECT_EQ(size, 5u);
    // Unlike the folder lookup, a failed size query resets the output: the 5 from the call before
    // becomes 0.
    EXPECT_FALSE(GetFileSize(dir / "missing", size));
    EXPECT_EQ(size, 0u);

    WriteFile(dir / "sub/inner.xml", "<a/>");
    WriteFile(dir / "sub/deeper/x.xml", "<b/>");
    std::vector<std::string> flat, deep, xml;
    // The flat listing leaves out the folder "sub" and gives only the file beside it.
    EXPECT_TRUE(ListDirectory(dir.Path(), flat, false));
    EXPECT_EQ(flat, std::vector<std::string>{dir / "f.txt"});
    EXPECT_TRUE(ListDirectory(dir.Path(), deep, true));
    // The recursive listing does count folders: f.txt, sub, sub/inner.xml, sub/deeper and
    // sub/deeper/x.xml make five.
    EXPECT_EQ(deep.size(), 5u);
    EXPECT_TRUE(FindFilesWithExtension(dir.Path(), "xml", xml, true));
    // The vectors are compared in order, so the order of the results is part of what is checked.
    EXPECT_EQ(xml, (std::vector<std::string>{dir / "sub/deeper/x.xml", dir / "sub/inner.xml"}));
    // Cleared so that the empty result below belongs to the next call, which does not descend into
    // "sub" and finds no xml file at the top.
    xml.clear();
    EXPECT_TRUE(FindFilesWithExtension(dir.Path(), ".xml", xml, false));
    EXPECT_TRUE(xml.empty());
    bool isFolder = false;
    EXPECT_TRUE(PathExists(dir / "sub", isFolder));
    EXPECT_TRUE(isFolder);
    // Both "more" and "none" are missing, so the search climbs two levels before it finds "sub".
    EXPECT_EQ(FindExistingAncestor(dir / "sub/none/more"), dir / "sub");
}

TEST(Files, LinkChecks) {
    lumaris::testing::TempDir dir;
    WriteFile(dir / "real/file", "x");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "real/file").c_str(), (dir / "link").c_str()), 0);
    // The second name raises the link count of the file to 2, which is how a hard link is
    // recognised, since neither name is marked as the extra one.
    ASSERT_EQ(::link((dir / "real/file").c_str(), (dir / "hard").c_str()), 0);
    WriteFile(dir / "plain", "y");
    // The first flag turns on the check of the folders on the way and the second the check of the
    // link count. Each is shown on the same path switched on and off: "linkdir/file" passes once
    // the first is off, and "hard" passes once the second is off.
    EXPECT_EQ(CheckPathLinks(dir / "link", true, true), kLinkCheckIsSymlink);
    EXPECT_EQ(CheckPathLinks(dir / "linkdir/file", true, false), kLinkCheckParentIsSymlink);
    EXPECT_EQ(CheckPathLinks(dir / "linkdir/file", false, false), kLinkCheckOk);
    EXPECT_EQ(CheckPathLinks(dir / "hard", true, true), kLinkCheckHardLinks);
    EXPECT_EQ(CheckPathLinks(dir / "hard", true, false), kLinkCheckOk);
    EXPECT_EQ(CheckPathLinks(dir / "plain", true, true), kLinkCheckOk);
}

// A file read by its path goes through the run's own links in its own folders (as root's /var/run,
// /lib and a versioned library's link are), on the way and at its name; a link in a folder every
// user may write (sticky, as /tmp) is refused with a line naming it.
TEST(Files, ReadFileBytesFollowsOnlyLinksInFoldersNoOneElseMayChange) {
    lumaris::testing::TempDir dir;
    WriteFile(dir / "run/daemon.pid", "4242");
    MakeDirs(dir / "var");
    // An absolute link in the middle of the path, while the two links below "usr" and "lib" are
    // relative and have to be resolved from the folder that holds them.
    ASSERT_EQ(::symlink((dir / "run").c_str(), (dir / "var/run").c_str()), 0);
    WriteFile(dir / "usr/lib/libx.so.1.2.3", "library");
    ASSERT_EQ(::symlink("libx.so.1.2.3", (dir / "usr/lib/libx.so.1").c_str()), 0);
    // Reading "lib/libx.so.1" passes two links in turn: "lib" leads to "usr/lib", and there
    // "libx.so.1" leads to "libx.so.1.2.3".
    ASSERT_EQ(::symlink("usr/lib", (dir / "lib").c_str()), 0);
    MakeDirs(dir / "tmp");
    // In a folder with this mode every user can create a link, so following one would let another
    // user choose which file is read.
    ASSERT_EQ(::chmod((dir / "tmp").c_str(), 01777), 0);
    // The target is the same file that the first row reads successfully, so only the place of the
    // link can cause the refusal.
    ASSERT_EQ(::symlink((dir / "run/daemon.pid").c_str(), (dir / "tmp/pid").c_str()), 0);
    const struct {
        std::string path;
        const char* content;  // nullptr: refused
        const char* why;
    } rows[] = {
        {dir / "var/run/daemon.pid", "4242", ""},
        {dir / "lib/libx.so.1", "library", ""},
        {dir / "tmp/pid", nullptr, "tmp/pid: a link of "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        std::string out, why;
        const bool read = ReadFileBytes(row.path, out, 1024, nullptr, &why);
        if (row.content != nullptr) {
            EXPECT_TRUE(read) << why;
            EXPECT_EQ(out, row.content);
            continue;
        }
        // The reason has to name the link and also the folder's mode, so that someone reading the
        // log can find what to change.
        EXPECT_FALSE(read);
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        EXPECT_NE(why.find("that every user may write (mode 1777)"), std::string::npos) << why;
    }
}

// A write refused at its folder says why: where the walk stopped and what it found there.
TEST(Files, AWriteRefusedAtItsFolderSaysWhy) {
    // Collects the formatted lines as one text so that the test can search for a reason without
    // knowing on which line it appears.
    class Lines : public oobe::Logger {
    public:
        Lines() : oobe::Logger("FileUtilsTest") {}
        void VLog(int32_t, const char*, const char*, const char* format, va_list args) override {
            char line[4096];
            // vsnprintf cuts a line that is longer than the buffer, so a reason past 4095
            // characters would not be found.
            vsnprintf(line, sizeof line, format, args);
            text += std::string(line) + "\n";
        }
        std::string text;
    };
    lumaris::testing::TempDir dir;
    MakeDirs(dir / "real");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "via").c_str()), 0);
    MakeDirs(dir / "open");
    // chmod is needed because the umask would normally take write bits from a new folder. Without
    // the sticky bit any user may rename or remove entries made by others in such a folder.
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
    const struct {
        std::string path, reason;
    } rows[] = {
        {dir / "via/file", "a link or not a folder on the way"},
        {dir / "open/file", "(mode 0777, not sticky) may change"},
    };
    for (const auto& row : rows) {
        // A new logger for each row keeps the reason of one refusal from satisfying the check of
        // the next.
        Lines log;
        EXPECT_FALSE(CreateFileWithContentAtPath(row.path, "x", &log)) << row.path;
        EXPECT_NE(log.text.find(row.reason), std::string::npos) << log.text;
    }
}

TEST(Files, WritesReplaceLinksAndRefuseLinkedFolders) {
    lumaris::testing::TempDir dir;
    WriteFile(dir / "target", "keep");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "out").c_str()), 0);
    // A link at the file's own name is replaced by a new file, and its target keeps its content. A
    // link among the folders on the way, tested further down, makes the write fail instead.
    EXPECT_TRUE(CreateFileWithContentAtPath(dir / "out", "new"));
    EXPECT_FALSE(IsSymbolicLink(dir / "out"));
    EXPECT_EQ(ReadFile(dir / "out"), "new");
    EXPECT_EQ(ReadFile(dir / "target"), "keep");

    MakeDirs(dir / "real");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "via").c_str()), 0);
    EXPECT_FALSE(CreateFileWithContentAtPath(dir / "via/file", "x"));
    // Looks behind the link: a refused write must not have created the file there either.
    EXPECT_FALSE(FileExists(dir / "real/file"));
    EXPECT_FALSE(CreateFileWithContentAtPath("", "x"));

    std::string text;
    // The byte E9 at the end is not valid UTF-8 on its own, so the text is read as Latin-1 and
    // comes back as UTF-8: 4 bytes become 5, with E9 turned into C3 A9.
    WriteFile(dir / "latin1", std::string("caf\xe9", 4));
    EXPECT_TRUE(ReadFileToString(dir / "latin1", text));
    EXPECT_EQ(text, "caf\xc3\xa9");
    EXPECT_FALSE(ReadFileToString(dir / "missing", text));
}

TEST(Files, CopyRenameDelete) {
    lumaris::testing::TempDir dir;
    LogCapture log;
    WriteFile(dir / "src", "one");
    WriteFile(dir / "dst", "old");
    // The last argument allows overwriting. Without it an existing destination makes the copy fail
    // and is logged, and with it the same call succeeds.
    EXPECT_FALSE(CopyFile(dir / "src", dir / "dst", false));
    EXPECT_TRUE(log.Has("Error Failed to copy src file '" + (dir / "src") + "' to dst file '" +
                        (dir / "dst") + "'."));
    EXPECT_TRUE(CopyFile(dir / "src", dir / "dst", true));
    EXPECT_EQ(ReadFile(dir / "dst"), "one");
    // The folders "new" and "new/folder" do not exist yet and are made by the copy.
    EXPECT_TRUE(CopyFile(dir / "src", dir / "new/folder/copy", false));
    EXPECT_EQ(ReadFile(dir / "new/folder/copy"), "one");

    WriteFile(dir / "tree/a/b", "b");
    EXPECT_TRUE(CopyDirectory(dir / "tree", dir / "tree2"));
    EXPECT_EQ(ReadFile(dir / "tree2/a/b"), "b");
    // A source that is a file and not a folder is refused.
    EXPECT_FALSE(CopyDirectory(dir / "src", dir / "tree3"));

    EXPECT_FALSE(RenameDirectory(dir / "missing", dir / "x"));
    EXPECT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back().level, 50);
    EXPECT_EQ(log.Lines().back().className, "FileUtils");
    EXPECT_TRUE(RenameDirectory(dir / "tree2", dir / "tree4"));

    // Deleting a file that is not there counts as success, so callers need not check for it first.
    EXPECT_TRUE(DeleteFile(dir / "missing"));
    EXPECT_TRUE(DeleteFile(dir / "src"));
    EXPECT_FALSE(FileExists(dir / "src"));
}

TEST(Files, DeleteDirectoryGuards) {
    ProfileScope scope;
    LogCapture log;
    const std::string users = scope.Root() + "/Users";
    MakeDirs(users + "/Shared/Orvex/inner");
    WriteFile(users + "/Shared/Orvex/inner/f", "x");

    // A special path is refused even for a recursive delete, and the log says so. "Users" below
    // the profile root is one, just as the real folder would be.
    EXPECT_FALSE(DeleteDirectory(users, true, nullptr, false, true));
    EXPECT_TRUE(log.Has("Directory to delete: " + users + " is a special path, skipping."));
    EXPECT_TRUE(FileExists(users));
    EXPECT_FALSE(DeleteDirectory(scope.Home(), true, nullptr, false, true));  // the console home

    // Cleared so that the check for an empty log concerns the next call only.
    log.Clear();
    // Without the recursive flag a folder that still has content is kept, and nothing is logged
    // about it.
    EXPECT_FALSE(DeleteDirectory(users + "/Shared/Orvex", false, nullptr, false, true));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(FileExists(users + "/Shared/Orvex/inner/f"));
    // The same folder goes once the recursive flag is set. The fourth argument is now true as
    // well, and this call does log its success, with the flag shown as "Recursive: 1".
    EXPECT_TRUE(DeleteDirectory(users + "/Shared/Orvex", true, nullptr, true, true));
    EXPECT_FALSE(FileExists(users + "/Shared/Orvex"));
    EXPECT_TRUE(
        log.Has("Successfully deleted directory from path: " + users + "/Shared/Orvex. Recursive: 1"));
    EXPECT_FALSE(DeleteDirectory("", true));
}

TEST(Files, VolumeRootsAndCaseSensitivity) {
    Json::Value extra;
    Json::Value vol;
    // Mount points are given as machine paths, while the results below carry the profile root in
    // front.
    vol["mountPoint"] = "/";
    vol["name"] = "Macintosh HD";
    vol["caseSensitive"] = true;
    Json::Value ext;
    ext["mountPoint"] = "/Volumes/Ext";
    ext["name"] = "Ext";
    ext["caseSensitive"] = false;
    // Appending to a JSON null turns it into an array, so "volumes" needs no set-up of its own.
    extra["volumes"].append(vol);
    extra["volumes"].append(ext);
    ProfileScope scope(extra);
    MakeDirs(scope.Root() + "/Volumes/Ext/folder");

    std::string mp;
    // The last name does not exist, so a path can be asked about before it is created. Both "/"
    // and "/Volumes/Ext" contain it, and the deeper mount point wins.
    EXPECT_TRUE(GetVolumeMountPoint(scope.Root() + "/Volumes/Ext/folder/not-yet", mp));
    EXPECT_EQ(mp, scope.Root() + "/Volumes/Ext");
    EXPECT_TRUE(IsVolumeRoot(scope.Root()));
    EXPECT_TRUE(IsSpecialPath(scope.Root() + "/Volumes/Ext"));
    // A relative path has no volume and is refused.
    EXPECT_FALSE(GetVolumeMountPoint("relative/path", mp));

    bool cs = false;
    // This folder lies outside "/Volumes/Ext", so it takes the flag of the "/" entry. As cs
    // started false, the true must come from the call, and the next lookup has to turn it back.
    EXPECT_TRUE(IsVolumeCaseSensitive(scope.Root() + "/Library", cs));
    EXPECT_TRUE(cs);
    EXPECT_TRUE(IsVolumeCaseSensitive(scope.Root() + "/Volumes/Ext/folder", cs));
    EXPECT_FALSE(cs);

    // Without a volume table the folder is probed.
    scope.Update([] {
        Json::Value v;
        // An empty array takes the place of the two entries, which leaves no table to answer from.
        v["volumes"] = Json::Value(Json::arrayValue);
        return v;
    }());
    cs = false;
    // This answer comes from the real file system that holds the temporary folder, not from the
    // profile, so the test fails where that file system ignores case.
    EXPECT_TRUE(IsVolumeCaseSensitive(scope.Dir(), cs));
    EXPECT_TRUE(cs);  // Linux file systems under /tmp are case-sensitive
}
