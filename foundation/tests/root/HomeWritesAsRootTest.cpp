// Files root writes, removes or reads in a console user's home that the user prepared: a folder
// that is a link, or one the user keeps exchanging with a link, never leads root into a root-only
// folder, and nothing there is made, replaced, removed, given away or read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "foundation/FileUtils.h"
#include "foundation/ProcessUtils.h"
#include "foundation/tests/root/HomeAsRoot.h"
#include "platform/plist/Plist.h"
#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"

namespace {

using home_as_root::Entries;
using home_as_root::kUser;
using home_as_root::Own;
using home_as_root::Watch;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

// A console user's home holding Library/Application Support/Orvex/PII, all the user's, and root's
// own folder beside it ("root-only", 0700) laid out as the user's: PII/com.orvex.pii.prefs and
// Contents/Info.plist, root's files.
class HomeWritesAsRoot : public ::testing::Test {
public:
    void SetUp() override {
        if (::geteuid() != 0) return;
        const std::string home = profile_.Home();
        MakeDirs(Pii());
        for (const std::string& folder :
             {home, home + "/Library", home + "/Library/Application Support", Orvex(), Pii()}) {
            Own(folder, kUser);
            ::chmod(folder.c_str(), 0755);
        }
        MakeDirs(Sentinel() + "/PII");
        MakeDirs(Sentinel() + "/Contents");
        ::chmod(Sentinel().c_str(), 0700);
        WriteFile(RootPrefs(), "root's");
        ::chmod(RootPrefs().c_str(), 0600);
        Json::Value info(Json::objectValue);
        info["CFBundleIdentifier"] = "com.example.hidden";
        WriteFile(Sentinel() + "/Contents/Info.plist", lumaris::platform::plist::Write(info));
        ::chmod((Sentinel() + "/Contents/Info.plist").c_str(), 0600);
        before_ = Entries(Sentinel());
    }

    std::string Orvex() const { return profile_.Home() + "/Library/Application Support/Orvex"; }
    std::string Pii() const { return Orvex() + "/PII"; }
    std::string Prefs() const { return Pii() + "/com.orvex.pii.prefs"; }
    std::string Sentinel() const { return profile_.Dir() + "/root-only"; }
    std::string RootPrefs() const { return Sentinel() + "/PII/com.orvex.pii.prefs"; }

    // Root's folder as it was: the same entries, its file root's, 0600 and unchanged.
    void ExpectSentinelUntouched(const Watch& watch) const {
        EXPECT_EQ(watch.Events(), std::vector<std::string>{});
        EXPECT_EQ(Entries(Sentinel()), before_);
        struct stat st {};
        ASSERT_EQ(::lstat(RootPrefs().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFile(RootPrefs()), "root's");
    }

    ProfileScope profile_;
    std::set<std::string> before_;
    int piiFd_ = -1;  // the user's PII folder, opened before the swapping starts
};

}  // namespace

// A folder on the way is a link to root's folder: every road below the home refuses it.
TEST_F(HomeWritesAsRoot, ALinkedFolderLeadsNowhere) {
    REQUIRE_ROOT();
    struct Row {
        const char* name;
        std::function<std::string(HomeWritesAsRoot&)> linked;  // the folder made a link to root's
        std::function<void(HomeWritesAsRoot&)> act;
    };
    const Row rows[] = {
        {"the PII notice written without the link test, Orvex a link",
         [](HomeWritesAsRoot& t) { return t.Orvex(); },
         [](HomeWritesAsRoot& t) {
             EXPECT_FALSE(OOBEUtils::CreateFileWithContentAtPath(t.Prefs(), "x", nullptr, true));
         }},
        {"the PII notice written without the link test, PII a link",
         [](HomeWritesAsRoot& t) { return t.Pii(); },
         [](HomeWritesAsRoot& t) {
             EXPECT_FALSE(OOBEUtils::CreateFileWithContentAtPath(t.Prefs(), "x", nullptr, true));
         }},
        {"the PII notice written through a path that climbs out of the home, PII a link",
         [](HomeWritesAsRoot& t) { return t.Pii(); },
         [](HomeWritesAsRoot& t) {
             const std::string up =
                 t.profile_.Home() + "/Library/../../../../root-only/PII/com.orvex.pii.prefs";
             ASSERT_EQ(up.substr(0, t.profile_.Home().size()), t.profile_.Home());
             ASSERT_EQ(std::filesystem::weakly_canonical(up).string(), t.RootPrefs());
             EXPECT_FALSE(OOBEUtils::CreateFileWithContentAtPath(up, "x"));
         }},
        {"a bundle in the trash whose Contents is a link",
         [](HomeWritesAsRoot& t) {
             MakeDirs(t.profile_.Home() + "/.Trash/Gone.app");
             return t.profile_.Home() + "/.Trash/Gone.app/Contents";
         },
         [](HomeWritesAsRoot&) {
             std::string path;
             EXPECT_FALSE(OOBEUtils::GetAppPathForBundleId("com.example.hidden", path));
         }},
        {"a bundle in the user's Applications whose Contents is a link",
         [](HomeWritesAsRoot& t) {
             MakeDirs(t.profile_.Home() + "/Applications/Mine.app");
             return t.profile_.Home() + "/Applications/Mine.app/Contents";
         },
         [](HomeWritesAsRoot&) {
             std::string path;
             EXPECT_FALSE(OOBEUtils::GetAppPathForBundleId("com.example.hidden", path));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string linked = row.linked(*this);
        const std::string aside = linked + ".real";
        if (std::filesystem::exists(linked)) {
            ASSERT_EQ(::rename(linked.c_str(), aside.c_str()), 0);
        }
        ASSERT_EQ(::symlink(Sentinel().c_str(), linked.c_str()), 0);
        Own(linked, kUser);
        {
            Watch watch({Sentinel(), Sentinel() + "/PII", Sentinel() + "/Contents"});
            row.act(*this);
            ExpectSentinelUntouched(watch);
        }
        ASSERT_EQ(::unlink(linked.c_str()), 0);
        if (std::filesystem::exists(aside)) {
            ASSERT_EQ(::rename(aside.c_str(), linked.c_str()), 0);
        }
    }
}

// The console user keeps exchanging Orvex with a link to root's folder while root writes the PII
// notice (given to the user) or removes what lies at its name: nothing of root's changes.
TEST_F(HomeWritesAsRoot, NothingIsWrittenGivenOrRemovedThroughAFolderSwappedInALoop) {
    REQUIRE_ROOT();
    struct Row {
        const char* name;
        std::function<bool(HomeWritesAsRoot&)> act;  // true when the road got through
    };
    const Row rows[] = {
        {"the PII notice written and given to the user",
         [](HomeWritesAsRoot& t) {
             return OOBEUtils::CreateFileWithContentAtPath(t.Prefs(), "x", nullptr, false, true);
         }},
        {"what lies at the PII notice's name removed",
         [](HomeWritesAsRoot& t) {
             const bool gone = OOBEUtils::RemoveEntryNoFollow(t.Prefs());
             // Put back for the next run, through the user's own PII folder.
             const int fd =
                 ::openat(t.piiFd_, "com.orvex.pii.prefs", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
             if (fd >= 0) ::close(fd);
             return gone;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string parent = profile_.Home() + "/Library/Application Support";
        const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(parentFd, 0);
        piiFd_ = ::open(Pii().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(piiFd_, 0);
        Watch watch({Sentinel(), Sentinel() + "/PII", Sentinel() + "/Contents"});
        // The child makes system calls only.
        const std::string sentinel = Sentinel();
        const pid_t swapper = ::fork();
        if (swapper == 0) {
            if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(2);
            if (::symlinkat(sentinel.c_str(), parentFd, "Orvex.link") != 0) ::_exit(3);
            for (;;)
                ::syscall(SYS_renameat2, parentFd, "Orvex", parentFd, "Orvex.link", 2 /* RENAME_EXCHANGE */);
        }
        ASSERT_GT(swapper, 0);
        int through = 0;
        for (int run = 0; run < 400; ++run)
            through += row.act(*this) ? 1 : 0;
        // The swapper ran all along, and root did get through at times.
        EXPECT_EQ(::waitpid(swapper, nullptr, WNOHANG), 0);
        EXPECT_GT(through, 0);
        ::kill(swapper, SIGKILL);
        int status = 0;
        lumaris::testing::WaitForExit(swapper, &status, "the swapping child");
        ExpectSentinelUntouched(watch);
        // The next row starts with Orvex a folder again.
        struct stat st {};
        if (::lstat(Orvex().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            ASSERT_EQ(::syscall(SYS_renameat2, parentFd, "Orvex", parentFd, "Orvex.link", 2), 0);
        }
        ASSERT_EQ(::unlinkat(parentFd, "Orvex.link", 0), 0);
        ::close(parentFd);
        ::close(piiFd_);
    }
}

// Outside the home a folder is made only through what the owner of each folder on the way owns: root's
// closed folder, or root's link to it, in a folder of the person's (she may have moved them there) and
// another user's link in a shared folder lead nowhere; in the person's own folder the folder made is
// hers.
TEST_F(HomeWritesAsRoot, OutsideTheHomeAFolderIsMadeOnlyThroughTheOwnersOwn) {
    REQUIRE_ROOT();
    const std::string shared = profile_.Dir() + "/shared";
    const std::string area = shared + "/area";
    MakeDirs(area + "/mine");
    ::chmod(shared.c_str(), 01777);
    ::chmod(area.c_str(), 0755);
    Own(area, kUser);
    Own(area + "/mine", kUser);
    ASSERT_EQ(std::rename(Sentinel().c_str(), (area + "/rootsecret").c_str()), 0);
    ASSERT_EQ(::symlink((area + "/rootsecret").c_str(), (area + "/rootlink").c_str()), 0);
    ASSERT_EQ(::symlink((area + "/rootsecret").c_str(), (shared + "/theirlink").c_str()), 0);
    ASSERT_EQ(::lchown((shared + "/theirlink").c_str(), kUser, kUser), 0);
    for (const std::string& path :
         {area + "/rootsecret/PII/new", area + "/rootlink/PII/new", shared + "/theirlink/PII/new"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(OOBEUtils::CreateDirectory(path, false));
        EXPECT_FALSE(OOBEUtils::MakeUserFolders(path, 0755));
    }
    ASSERT_EQ(std::rename((area + "/rootsecret").c_str(), Sentinel().c_str()), 0);
    EXPECT_EQ(Entries(Sentinel()), before_);
    ASSERT_TRUE(OOBEUtils::CreateDirectory(area + "/mine/new/deeper", false));
    struct stat st {};
    ASSERT_EQ(::lstat((area + "/mine/new/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
}

// Outside the home root's folder moved into a folder of the person's is neither written, removed nor
// read through a path that names it there; in her own folder what is written is made as her.
TEST_F(HomeWritesAsRoot, OutsideTheHomeRootsFolderInHersIsNotWorkedIn) {
    REQUIRE_ROOT();
    const std::string shared = profile_.Dir() + "/shared";
    const std::string area = shared + "/area";
    MakeDirs(area + "/mine");
    ::chmod(shared.c_str(), 01777);
    ::chmod(area.c_str(), 0755);
    Own(area, kUser);
    Own(area + "/mine", kUser);
    const std::string secret = area + "/rootsecret";
    const std::string prefs = secret + "/PII/com.orvex.pii.prefs";
    ASSERT_EQ(std::rename(Sentinel().c_str(), secret.c_str()), 0);
    struct Row {
        const char* name;
        std::function<bool()> act;  // true when root got through
    };
    const Row rows[] = {
        {"root's file read",
         [&] {
             std::string out;
             return OOBEUtils::ReadFileBytes(prefs, out, 4096);
         }},
        {"root's file read without a link",
         [&] {
             std::string out;
             return OOBEUtils::ReadFileBytesNoFollow(prefs, out, 4096);
         }},
        {"a new file written",
         [&] { return OOBEUtils::CreateFileWithContentAtPath(secret + "/PII/new", "x"); }},
        {"root's file replaced", [&] { return OOBEUtils::CreateFileWithContentAtPath(prefs, "x"); }},
        {"root's file removed", [&] { return OOBEUtils::RemoveEntryNoFollow(prefs); }},
        {"root's file deleted", [&] { return OOBEUtils::DeleteFile(prefs); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Watch watch({secret, secret + "/PII", secret + "/Contents"});
        EXPECT_FALSE(row.act());
        EXPECT_EQ(watch.Events(), std::vector<std::string>{});
    }
    ASSERT_EQ(std::rename(secret.c_str(), Sentinel().c_str()), 0);
    EXPECT_EQ(Entries(Sentinel()), before_);
    EXPECT_EQ(ReadFile(RootPrefs()), "root's");
    ASSERT_TRUE(OOBEUtils::CreateFileWithContentAtPath(area + "/mine/notice", "x"));
    struct stat st {};
    ASSERT_EQ(::lstat((area + "/mine/notice").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
}

namespace {

// Puts a link to target at folder's name, the folder moved aside to "<folder>.real"; and back.
void ExchangeForLink(const std::string& folder, const std::string& target) {
    ASSERT_EQ(::rename(folder.c_str(), (folder + ".real").c_str()), 0) << folder;
    ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0) << folder;
}

void PutBack(const std::string& folder) {
    struct stat st {};
    if (::lstat((folder + ".real").c_str(), &st) != 0) return;
    ASSERT_EQ(::unlink(folder.c_str()), 0) << folder;
    ASSERT_EQ(::rename((folder + ".real").c_str(), folder.c_str()), 0) << folder;
}

bool Gone(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

}  // namespace

// Between the look at what is at a name and the act on it, a folder on the way is exchanged for a link
// to root's folder, or the entry for another: a removal or copy works in the folder held (in her home
// or her folder as her) and only on the very entry looked at; root's folder is never reached.
TEST_F(HomeWritesAsRoot, RemovalsAndCopiesActOnTheFolderHeldAndTheEntryLookedAt) {
    REQUIRE_ROOT();
    const std::string shared = profile_.Dir() + "/shared";
    const std::string area = shared + "/area";  // hers, outside the home
    MakeDirs(area + "/PII");
    ::chmod(shared.c_str(), 01777);
    for (const std::string& folder : {area, area + "/PII"}) {
        ::chmod(folder.c_str(), 0755);
        Own(folder, kUser);
    }
    const std::string own = profile_.Dir() + "/own";  // root's
    MakeDirs(own);
    WriteFile(own + "/source", "root's copy");
    ::chmod((own + "/source").c_str(), 0644);
    const std::string hers = area + "/PII/com.orvex.pii.prefs";
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string target;            // the entry whose look the hook waits for ("": none)
        std::function<void()> swap;    // what happens between that look and the act
        std::function<bool()> act;
        bool result;
        std::function<void()> check;
        std::vector<std::string> exchanged;  // folders put back afterwards
    };
    const auto notice = [this] {
        WriteFile(Prefs(), "hers");
        Own(Prefs(), kUser);
    };
    const auto herFile = [&] {
        WriteFile(hers, "her words");
        Own(hers, kUser);
    };
    const Row rows[] = {
        {"the notice in her home deleted, Orvex exchanged for a link to root's folder", notice, Prefs(),
         [&] { ExchangeForLink(Orvex(), Sentinel()); }, [&] { return OOBEUtils::DeleteFile(Prefs()); }, true,
         [&] { EXPECT_TRUE(Gone(Orvex() + ".real/PII/com.orvex.pii.prefs")); }, {Orvex()}},
        {"a copy made in her home, Orvex exchanged for a link to root's folder", {}, Pii() + "/copy",
         [&] { ExchangeForLink(Orvex(), Sentinel()); },
         [&] { return OOBEUtils::CopyFile(own + "/source", Pii() + "/copy", false); }, true,
         [&] {
             EXPECT_EQ(ReadFile(Orvex() + ".real/PII/copy"), "root's copy");
             EXPECT_EQ(OwnerOf(Orvex() + ".real/PII/copy"), kUser);
         },
         {Orvex()}},
        {"her file deleted outside the home, her folder exchanged for a link to root's", herFile, hers,
         [&] { ExchangeForLink(area + "/PII", Sentinel() + "/PII"); }, [&] { return OOBEUtils::DeleteFile(hers); },
         true, [&] { EXPECT_TRUE(Gone(area + "/PII.real/com.orvex.pii.prefs")); }, {area + "/PII"}},
        {"a copy made outside the home, her folder exchanged for a link to root's", {}, area + "/PII/copy",
         [&] { ExchangeForLink(area + "/PII", Sentinel() + "/PII"); },
         [&] { return OOBEUtils::CopyFile(own + "/source", area + "/PII/copy", false); }, true,
         [&] { EXPECT_EQ(OwnerOf(area + "/PII.real/copy"), kUser); }, {area + "/PII"}},
        {"her file copied into root's folder, her folder exchanged for a link to root's", herFile,
         own + "/copied", [&] { ExchangeForLink(area + "/PII", Sentinel() + "/PII"); },
         [&] { return OOBEUtils::CopyFile(hers, own + "/copied", false); }, true,
         [&] {
             EXPECT_EQ(ReadFile(own + "/copied"), "her words");
             ::unlink((own + "/copied").c_str());
         },
         {area + "/PII"}},
        {"root's file deleted, another put at its name meanwhile", [&] { WriteFile(own + "/gone", "one"); },
         own + "/gone", [&] { WriteFile(own + "/other", "other");
                              ASSERT_EQ(::rename((own + "/other").c_str(), (own + "/gone").c_str()), 0); },
         [&] { return OOBEUtils::DeleteFile(own + "/gone"); }, false,
         [&] { EXPECT_EQ(ReadFile(own + "/gone"), "other"); }, {}},
        {"root's file removed, another put at its name meanwhile", [&] { WriteFile(own + "/gone", "one"); },
         own + "/gone", [&] { WriteFile(own + "/other", "other");
                              ASSERT_EQ(::rename((own + "/other").c_str(), (own + "/gone").c_str()), 0); },
         [&] { return OOBEUtils::RemoveEntryNoFollow(own + "/gone"); }, false,
         [&] { EXPECT_EQ(ReadFile(own + "/gone"), "other"); }, {}},
        {"her notice in a folder of hers she may not write: left, as she could not remove it",
         [&] {
             notice();
             ::chmod(Pii().c_str(), 0555);
         },
         "", {}, [&] { return OOBEUtils::DeleteFile(Prefs()); }, false,
         [&] {
             EXPECT_EQ(ReadFile(Prefs()), "hers");
             ::chmod(Pii().c_str(), 0755);
         },
         {}},
        // Controls.
        {"her notice deleted in her home", notice, "", {}, [&] { return OOBEUtils::DeleteFile(Prefs()); }, true,
         [&] { EXPECT_TRUE(Gone(Prefs())); }, {}},
        {"root's own file deleted", [&] { WriteFile(own + "/plain", "x"); }, "", {},
         [&] { return OOBEUtils::DeleteFile(own + "/plain"); }, true, [&] { EXPECT_TRUE(Gone(own + "/plain")); },
         {}},
        {"root's own file copied in root's folder", {}, "", {},
         [&] { return OOBEUtils::CopyFile(own + "/source", own + "/copy", false); }, true,
         [&] {
             EXPECT_EQ(ReadFile(own + "/copy"), "root's copy");
             EXPECT_EQ(OwnerOf(own + "/copy"), 0u);
         },
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.prepare) row.prepare();
        bool fired = false;
        OOBEUtils::testhooks::SetBetweenLookAndAct([&](const std::string& path) {
            if (path != row.target || fired) return;
            fired = true;
            row.swap();
        });
        {
            Watch watch({Sentinel(), Sentinel() + "/PII", Sentinel() + "/Contents"});
            EXPECT_EQ(row.act(), row.result);
            OOBEUtils::testhooks::SetBetweenLookAndAct({});
            EXPECT_EQ(fired, !row.target.empty());
            ExpectSentinelUntouched(watch);
        }
        if (row.check) row.check();
        for (const std::string& folder : row.exchanged)
            PutBack(folder);
    }
}

// Root's sticky folder keeps each entry for its owner: root removes or replaces another user's entry
// there only as that user, so what she could not do is refused with a line naming the entry and both
// owners; root's own entries there, and what she may change herself, go as before.
TEST_F(HomeWritesAsRoot, InRootsStickyFolderAnotherUsersEntryIsChangedOnlyAsThem) {
    REQUIRE_ROOT();
    const std::string open = profile_.Dir() + "/tmp";       // root's, 1777
    const std::string closed = profile_.Dir() + "/closed";  // root's, 1755: she may not write it
    MakeDirs(open);
    MakeDirs(closed);
    ::chmod(open.c_str(), 01777);
    ::chmod(closed.c_str(), 01755);
    const std::string source = profile_.Dir() + "/source";
    WriteFile(source, "root's copy");
    const auto hersAt = [](const std::string& path) {
        WriteFile(path, "hers");
        Own(path, kUser);
    };
    struct Row {
        const char* name;
        std::string at;
        std::function<void()> prepare;
        std::function<bool(std::string& why)> act;
        bool result;
        std::function<void()> check;
    };
    const Row rows[] = {
        {"her file in the closed sticky folder removed", closed + "/a", [&] { hersAt(closed + "/a"); },
         [&](std::string& why) { return OOBEUtils::RemoveEntryNoFollow(closed + "/a", &why); }, false,
         [&] { EXPECT_EQ(ReadFile(closed + "/a"), "hers"); }},
        {"her file in the closed sticky folder deleted", closed + "/b", [&] { hersAt(closed + "/b"); },
         [&](std::string& why) { return OOBEUtils::DeleteFile(closed + "/b", &why); }, false,
         [&] { EXPECT_EQ(ReadFile(closed + "/b"), "hers"); }},
        {"her folder in the open sticky folder holding root's folder she moved there", open + "/d",
         [&] {
             MakeDirs(open + "/d/rootsub");
             Own(open + "/d", kUser);
             WriteFile(open + "/d/rootsub/rootfile", "root's");
             ::chmod((open + "/d/rootsub/rootfile").c_str(), 0600);
         },
         [&](std::string& why) { return OOBEUtils::RemoveEntryNoFollow(open + "/d", &why); }, false,
         [&] { EXPECT_EQ(ReadFile(open + "/d/rootsub/rootfile"), "root's"); }},
        {"her file in the open sticky folder replaced", "", [&] { hersAt(open + "/c"); },
         [&](std::string&) { return OOBEUtils::CreateFileWithContentAtPath(open + "/c", "new"); }, true,
         [&] {
             EXPECT_EQ(ReadFile(open + "/c"), "new");
             EXPECT_EQ(OwnerOf(open + "/c"), kUser);
         }},
        {"her file in the closed sticky folder replaced", "", [&] { hersAt(closed + "/e"); },
         [&](std::string&) { return OOBEUtils::CreateFileWithContentAtPath(closed + "/e", "new"); }, false,
         [&] {
             EXPECT_EQ(ReadFile(closed + "/e"), "hers");
             EXPECT_EQ(OwnerOf(closed + "/e"), kUser);
         }},
        {"her file in the closed sticky folder copied over", "", [&] { hersAt(closed + "/f"); },
         [&](std::string&) { return OOBEUtils::CopyFile(source, closed + "/f", true); }, false,
         [&] { EXPECT_EQ(ReadFile(closed + "/f"), "hers"); }},
        // Controls.
        {"her file in the open sticky folder removed, as she may", "", [&] { hersAt(open + "/g"); },
         [&](std::string& why) { return OOBEUtils::RemoveEntryNoFollow(open + "/g", &why); }, true,
         [&] { EXPECT_TRUE(Gone(open + "/g")); }},
        {"root's file in the open sticky folder removed", "", [&] { WriteFile(open + "/h", "root's"); },
         [&](std::string& why) { return OOBEUtils::RemoveEntryNoFollow(open + "/h", &why); }, true,
         [&] { EXPECT_TRUE(Gone(open + "/h")); }},
        {"root's file in the open sticky folder replaced", "", [&] { WriteFile(open + "/i", "root's"); },
         [&](std::string&) { return OOBEUtils::CreateFileWithContentAtPath(open + "/i", "new"); }, true,
         [&] {
             EXPECT_EQ(ReadFile(open + "/i"), "new");
             EXPECT_EQ(OwnerOf(open + "/i"), 0u);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        std::string why;
        EXPECT_EQ(row.act(why), row.result);
        row.check();
        if (!row.at.empty()) {
            // The refusal names the entry and both owners.
            EXPECT_NE(why.find(row.at), std::string::npos) << why;
            EXPECT_NE(why.find("uid 1000's"), std::string::npos) << why;
            EXPECT_NE(why.find("root's"), std::string::npos) << why;
        }
    }
}

// Root's folder in a folder of hers (outside her home, or in it), where the work is hers: what she
// may not remove stays, and the line names the entry refused, its owner, its folder's owner and her.
TEST_F(HomeWritesAsRoot, WhatStaysInRootsFolderInHersIsSaidWithBothOwners) {
    REQUIRE_ROOT();
    const std::string hers = profile_.Dir() + "/hers";
    MakeDirs(hers);
    Own(hers, kUser);
    const std::string home = profile_.Home();
    const auto rootsFolderIn = [](const std::string& folder) {
        MakeDirs(folder + "/r/s");
        WriteFile(folder + "/r/s/f", "root's");
    };
    const std::string hersRefused = "a file of root's in a folder of root's, which uid 1000, whom the run acts "
                                    "as there, may not remove";
    struct Row {
        const char* name;
        std::string in;  // the folder root's folder r is put in
        std::string remove;
        std::string stays;
        std::string said;  // the line: where, then why
    };
    const Row rows[] = {
        {"root's folder in her folder", hers, hers + "/r", hers + "/r/s/f", hers + "/r/s/f: " + hersRefused},
        {"an entry below root's folder in her folder", hers, hers + "/r/s/f", hers + "/r/s/f",
         hers + "/r: a folder of root's in a folder of uid 1000's, who may have put it there"},
        {"root's folder in her home", home, home + "/r", home + "/r/s/f", home + "/r/s/f: " + hersRefused},
        {"an entry below root's folder in her home", home, home + "/r/s/f", home + "/r/s/f",
         home + "/r/s/f: " + hersRefused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rootsFolderIn(row.in);
        std::string why;
        EXPECT_FALSE(OOBEUtils::RemoveEntryNoFollow(row.remove, &why));
        EXPECT_EQ(ReadFile(row.stays), "root's");
        EXPECT_EQ(why.rfind(row.said, 0), 0u) << why;
        EXPECT_EQ(why.find("uid 0"), std::string::npos) << why;
    }
    // Control: her own empty folder there goes.
    MakeDirs(hers + "/e");
    Own(hers + "/e", kUser);
    std::string why;
    EXPECT_TRUE(OOBEUtils::RemoveEntryNoFollow(hers + "/e", &why)) << why;
    EXPECT_TRUE(Gone(hers + "/e"));
}
