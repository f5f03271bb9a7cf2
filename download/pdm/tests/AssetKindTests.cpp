/*
 * Runs the extract actions of package assets, and the folder copy beneath them, against real
 * files, and checks both what ends up on disk and what the log says. The asset tests build an
 * asset with one extract action, give it a source and a destination, run it, and compare the
 * result code, the destination's content and the log captured meanwhile. The folder-copy tests
 * call copyAssetFolder directly on a small source tree, and the disk-image tests build an image
 * with the image tool and also check that no mount outlives the asset that made it. Hooks set
 * through the testhooks functions stay in force after the call that sets them, so they are cleared
 * once the copy under test is over or in TearDown. Rows that need another user's files, folders or
 * locks run only as root and are passed over otherwise.
 */
#include <gtest/gtest.h>
#include <json/value.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/pdm/Asset.h"
#include "download/pdm/Assets.h"
#include "download/pdm/tests/AssetTestSupport.h"
#include "download/unzip/UnzipHandler.h"
#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/diskimage/MountFolder.h"
#include "platform/homefiles/MadeFolder.h"
#include "platform/diskimage/MountInfo.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/process/Spawn.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"
#include "testing/zip/ZipWriter.h"

namespace fs = std::filesystem;
namespace pdm = orvex::PackageDownloadManager;
namespace di = lumaris::platform::diskimage;
using lumaris::platform::homefiles::HeldFolder;
using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using pdmtest::AssetXml;
using pdmtest::Element;
using pdmtest::ExtractActionXml;
using pdmtest::PdmLogCapture;
using pdmtest::PlainAssetInner;

namespace {

// Builds the asset from XML through the factory, as a manifest would, with a single action in it.
// localPath is the file to extract and operationLocation the folder it goes to; both are set
// afterwards, since the XML does not carry them.
std::unique_ptr<pdm::AssetBase> AssetWithExtract(const std::string& type, const std::string& localPath,
                                                 const std::string& operationLocation) {
    pdm::AssetFactory factory;
    auto asset =
        factory.create(AssetXml(type, PlainAssetInner("10", ExtractActionXml("1"))), "https://b.test/");
    // A null asset is handed on as it is, so callers assert on the pointer before they use it.
    if (asset) asset->setLocations(localPath, operationLocation);
    return asset;
}

// Looks at the entry itself, since lstat does not follow a link. The mask drops the file type and
// keeps the set-id and sticky bits, so 0100755 comes back as 0755 and a sticky folder as 01755.
// When lstat fails the expectation reports it and the result is 0, because st starts zeroed.
uint32_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// ZIP assets.

TEST(ZipAsset, ExtractActionUnpacksIntoTheOperationLocation) {
    TempDir dir;
    const std::string zip = dir / "package.zip";
    ASSERT_TRUE(lumaris::testing::WriteZip(
        zip, {lumaris::testing::FolderEntry("App/"), lumaris::testing::FolderEntry("App/bin/"),
              lumaris::testing::FileEntry("App/readme.txt", "hello"),
              lumaris::testing::FileEntry("App/bin/tool", "#!/bin/sh\n", 0100755)}));
    const std::string destination = dir / "out";
    auto asset = AssetWithExtract("ZIP", zip, destination);
    ASSERT_TRUE(asset);
    // Opened before the action runs, so that the lines the action writes are caught.
    PdmLogCapture log;
    uint32_t type = 0;
    // Starts at -1, so the 0 expected below can only have been written by executeActions.
    int64_t value = -1;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionDone);
    EXPECT_EQ(type, static_cast<uint32_t>(pdm::kActionExtract));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(ReadFile(destination + "/App/readme.txt"), "hello");
    EXPECT_EQ(ReadFile(destination + "/App/bin/tool"), "#!/bin/sh\n");
    // The archive holds 0100755, a regular file's type with 0755. Finding 0755 here shows that the
    // execute bits came through the unpacking instead of being lost to a default mode.
    EXPECT_EQ(Mode(destination + "/App/bin/tool"), 0755u);
    EXPECT_TRUE(log.Problems().empty());
}

// A file that is no archive fails at every attempt, which makes the number of attempts and the
// number of log lines countable. Two captures are open because the handler's lines per attempt and
// the manager's summary are counted apart.
TEST(ZipAsset, ThreeFailedAttemptsAreLoggedOnce) {
    TempDir dir;
    const std::string notZip = dir / "package.zip";
    WriteFile(notZip, "this is not an archive");
    auto asset = AssetWithExtract("ZIP", notZip, dir / "out");
    ASSERT_TRUE(asset);
    PdmLogCapture log;
    lumaris::testing::LogCapture unzipLog;
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionFailed);
    EXPECT_EQ(type, static_cast<uint32_t>(pdm::kActionExtract));

    // rfind with position 0 matches only at the very start of the message, and a match adds 1 to
    // the sum, so the sum is the number of times the handler tried to open the file. The path is
    // part of the text so that lines about some other file do not count.
    size_t attempts = 0;
    for (const auto& line : unzipLog.Lines())
        attempts += line.className == "UnzipHandler" &&
                    line.message.rfind("Could not open zip File: " + notZip, 0) == 0;
    EXPECT_EQ(attempts, 3u);
    EXPECT_EQ(log.Count(40, "ZIPAsset",
                        "Error in unZip even after 3 attempts. Source Package to unzip was: " + notZip),
              1u);
    EXPECT_EQ(log.Count(40, "ZIPAsset", "Error in creating the process for extraction."), 1u);
    // Why, once, in the manager's own log (the handler's lines go to the installer's log only).
    EXPECT_EQ(log.WithText("Cannot extract " + notZip + " into " + dir / "out" +
                           ": it is not a readable zip archive")
                  .size(),
              1u);
    // The two ZIPAsset lines and the one reason checked above are all there may be. A higher
    // number would mean that single attempts, too, report to this log.
    EXPECT_EQ(log.Problems().size(), 3u);
}

// Calls the retry helper directly, without an asset or an action around it. The same handler
// serves both calls, so it must be usable again after a successful unzip.
TEST(ZipAsset, UnzipWithRetriesStopsAtTheFirstSuccess) {
    TempDir dir;
    const std::string zip = dir / "a.zip";
    ASSERT_TRUE(lumaris::testing::WriteZip(zip, {lumaris::testing::FileEntry("a.txt", "a")}));
    orvex::UnzipHandler handler;
    PdmLogCapture log;
    EXPECT_TRUE(pdm::ZIPAsset::unzipWithRetries(handler, zip, dir / "out", 3));
    EXPECT_EQ(ReadFile(dir / "out/a.txt"), "a");
    // Success writes nothing to this log, so the line counted further down can only come from the
    // second call.
    EXPECT_TRUE(log.Lines().empty());
    // No attempt at all is a failure, reported with the count.
    EXPECT_FALSE(pdm::ZIPAsset::unzipWithRetries(handler, zip, dir / "out2", 0));
    EXPECT_EQ(log.Count(40, "ZIPAsset",
                        "Error in unZip even after 0 attempts. Source Package to unzip was: " + zip),
              1u);
}

// Each row is an archive with an entry that would land outside the destination if it were simply
// written. The action must fail and the outside path must stay absent.
TEST(ZipAsset, HostileEntriesAreRefused) {
    TempDir dir;
    struct Row {
        const char* name;
        std::vector<lumaris::testing::ZipEntrySpec> entries;
        std::string outside;  // must not exist afterwards
    };
    // With the destination at dir/out, "../escape.txt" resolves to dir/escape.txt. In the last row
    // no single name looks wrong: the link at out/link points to "..", that is to dir, so a file
    // written as link/through.txt would arrive at dir/through.txt.
    const std::vector<Row> rows = {
        {"parent folder", {lumaris::testing::FileEntry("../escape.txt", "x")}, dir / "escape.txt"},
        {"absolute", {lumaris::testing::FileEntry(dir / "absolute.txt", "x")}, dir / "absolute.txt"},
        {"link out and write through it",
         {lumaris::testing::LinkEntry("link", ".."), lumaris::testing::FileEntry("link/through.txt", "x")},
         dir / "through.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string zip = dir / "hostile.zip";
        ASSERT_TRUE(lumaris::testing::WriteZip(zip, row.entries));
        const std::string destination = dir / "out";
        auto asset = AssetWithExtract("ZIP", zip, destination);
        ASSERT_TRUE(asset);
        lumaris::testing::LogCapture quiet;
        uint32_t type = 0;
        int64_t value = 0;
        EXPECT_EQ(asset->executeActions(type, value), pdm::kActionFailed);
        // symlink_status looks at the name itself, so even a dangling link left there would count
        // as existing; plain exists would follow it and miss it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(row.outside)));
        // The rows share one destination, so a link or file that one row unpacked must not be
        // there for the next.
        fs::remove_all(destination);
    }
}

// The action is found and reported as an extract even though a binary asset has nothing to unpack.
// What must fail is its execution, and it must do so before the destination folder is made.
TEST(ExtractAction, FailsForABinaryAssetAndForNoAsset) {
    TempDir dir;
    WriteFile(dir / "file.bin", "bytes");
    auto asset = AssetWithExtract("BINARY", dir / "file.bin", dir / "out");
    ASSERT_TRUE(asset);
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionFailed);
    EXPECT_EQ(type, static_cast<uint32_t>(pdm::kActionExtract));
    EXPECT_FALSE(fs::exists(dir / "out"));

    // Without an asset the action has neither source nor destination, and has to answer with the
    // failure code instead of reaching through the null pointer.
    pdm::ExtractAction action;
    EXPECT_EQ(action.execute(nullptr), pdm::kActionFailed);
}

// Folder copies.

class CopyAssetFolder : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = dir_ / "source";
        MakeDirs(source_ + "/sub");
        WriteFile(source_ + "/top.txt", "top");
        WriteFile(source_ + "/sub/inner.txt", "inner");
        // The target is relative, so it means the same file inside a copy. ExpectCopy compares the
        // link's text, which shows that the link was copied as a link and not as the file behind
        // it.
        fs::create_symlink("sub/inner.txt", source_ + "/link");
    }
    void ExpectCopy(const std::string& destination) {
        EXPECT_EQ(ReadFile(destination + "/top.txt"), "top");
        EXPECT_EQ(ReadFile(destination + "/sub/inner.txt"), "inner");
        // This has to stop the helper, because read_symlink throws for an entry that is not a
        // link. An assertion here ends only ExpectCopy; the calling test goes on.
        ASSERT_TRUE(fs::is_symlink(destination + "/link"));
        EXPECT_EQ(fs::read_symlink(destination + "/link"), "sub/inner.txt");
    }
    TempDir dir_;
    std::string source_;
};

// The copy brings the source's entries into the destination: nothing at a name the source does not
// hold is touched, the run's own earlier entry at a name it holds is replaced, and anything else there
// is left and fails the copy before anything is made.
TEST_F(CopyAssetFolder, ReplacesOnlyTheRunsOwnEntriesAndLeavesEverythingElse) {
    // plant gets a destination that does not exist yet and makes whatever the row needs there.
    // check runs after the copy in either case, so for a refused row it shows that the entry in
    // the way survived.
    struct Row {
        const char* name;
        bool needsRoot;
        std::function<void(const std::string& destination)> plant;
        bool copied;
        const char* inTheWay;  // the name the message names, when the copy is refused
        std::function<void(const std::string& destination)> check;
    };
    // Any uid other than the run's own will do, and the number needs no account, since lchown
    // takes it as it is. Giving files away needs root, hence the rows with needsRoot.
    constexpr uid_t kOther = 3002;
    const std::vector<Row> rows = {
        {"a missing destination is made", false, [](const std::string&) {}, true, nullptr,
         [](const std::string&) {}},
        {"the caller's files beside the copy stay", false,
         [](const std::string& d) {
             MakeDirs(d);
             WriteFile(d + "/keep.txt", "keep");
             WriteFile(d + "/package.dmg", "image");
         },
         true, nullptr,
         [](const std::string& d) {
             EXPECT_EQ(ReadFile(d + "/keep.txt"), "keep");
             EXPECT_EQ(ReadFile(d + "/package.dmg"), "image");
         }},
        {"an earlier copy is replaced", false,
         [](const std::string& d) {
             MakeDirs(d + "/sub");
             WriteFile(d + "/top.txt", "old");
             WriteFile(d + "/sub/old.txt", "old");
             fs::create_symlink("elsewhere", d + "/link");
             WriteFile(d + "/keep.txt", "keep");
         },
         true, nullptr,
         [](const std::string& d) {
             // An entry of the copy's is replaced whole, not merged: old.txt is missing from the
             // source's sub, so it goes with the earlier folder. keep.txt lies at a name the
             // source does not hold and stays.
             EXPECT_FALSE(fs::exists(d + "/sub/old.txt"));
             EXPECT_EQ(ReadFile(d + "/keep.txt"), "keep");
         }},
        {"a FIFO at a name", false,
         [](const std::string& d) {
             MakeDirs(d);
             WriteFile(d + "/keep.txt", "keep");
             ASSERT_EQ(::mkfifo((d + "/top.txt").c_str(), 0600), 0);
         },
         false, "top.txt",
         [](const std::string& d) {
             EXPECT_TRUE(fs::is_fifo(d + "/top.txt"));
             EXPECT_EQ(ReadFile(d + "/keep.txt"), "keep");
         }},
        {"a file with a second link at a name", false,
         [](const std::string& d) {
             MakeDirs(d);
             WriteFile(d + "/top.txt", "linked");
             // The file now has two names for one inode. Such a file is not taken for the copy's
             // own earlier entry, so the copy is refused and the content stays reachable as
             // second.
             ASSERT_EQ(::link((d + "/top.txt").c_str(), (d + "/second").c_str()), 0);
         },
         false, "top.txt", [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/second"), "linked"); }},
        {"a folder at a name holding a FIFO", false,
         [](const std::string& d) {
             MakeDirs(d + "/sub");
             // The FIFO lies one level down, which makes the copy look through the whole folder
             // before it replaces it. The message still names sub, the entry at the top that is in
             // the way.
             ASSERT_EQ(::mkfifo((d + "/sub/pipe").c_str(), 0600), 0);
         },
         false, "sub", [](const std::string& d) { EXPECT_TRUE(fs::is_fifo(d + "/sub/pipe")); }},
        {"another user's file at a name", true,
         [](const std::string& d) {
             MakeDirs(d);
             WriteFile(d + "/top.txt", "theirs");
             ASSERT_EQ(::lchown((d + "/top.txt").c_str(), kOther, kOther), 0);
         },
         false, "top.txt", [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/top.txt"), "theirs"); }},
        {"a folder at a name holding another user's file", true,
         [](const std::string& d) {
             MakeDirs(d + "/sub");
             WriteFile(d + "/sub/theirs.txt", "theirs");
             ASSERT_EQ(::lchown((d + "/sub/theirs.txt").c_str(), kOther, kOther), 0);
         },
         false, "sub", [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/sub/theirs.txt"), "theirs"); }},
        {"another user's link at a name", true,
         [](const std::string& d) {
             MakeDirs(d);
             fs::create_symlink("/", d + "/link");
             // lchown changes the link itself. chown would follow it and change the owner of the
             // root folder.
             ASSERT_EQ(::lchown((d + "/link").c_str(), kOther, kOther), 0);
         },
         false, "link", [](const std::string& d) { EXPECT_EQ(fs::read_symlink(d + "/link"), "/"); }},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0) continue;  // gives files to another user
        // The counter moves on only for rows that run, and a separate folder for each keeps one
        // row's entries out of the next.
        const std::string destination = dir_ / ("d" + std::to_string(index++));
        row.plant(destination);
        std::set<std::string> before;
        // The first row leaves the destination missing, and directory_iterator throws on a missing
        // folder. before then stays empty, which does no harm, as it is compared only for refused
        // rows, and those plant a folder.
        if (fs::exists(destination))
            for (const auto& e : fs::directory_iterator(destination)) before.insert(e.path().filename());
        PdmLogCapture log;
        EXPECT_EQ(pdm::copyAssetFolder(source_, destination, false), row.copied);
        if (row.copied) {
            ExpectCopy(destination);
            EXPECT_TRUE(log.Problems().empty());
        } else {
            // Refused at once, before anything was made: the same names as before.
            std::set<std::string> after;
            for (const auto& e : fs::directory_iterator(destination)) after.insert(e.path().filename());
            EXPECT_EQ(after, before);
            const auto problems = log.Problems();
            // Guards the access to problems[0], and the 1 also tells a refusal from a copy that
            // breaks off midway, which logs a line for each of its four attempts.
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_NE(problems[0].message.find(destination + "/" + row.inTheWay + " is in the way"), std::string::npos)
                << problems[0].message;
        }
        row.check(destination);
        // No fresh name of the copy is left behind.
        for (const auto& e : fs::directory_iterator(destination))
            EXPECT_EQ(e.path().filename().string().rfind(".lumaris-copy-", 0), std::string::npos) << e.path();
    }
}

// A link at the destination's own name is the caller's: the copy neither follows nor removes it,
// and says so.
TEST_F(CopyAssetFolder, ALinkAtTheDestinationIsLeftAndSaid) {
    const std::string target = dir_ / "target";
    MakeDirs(target);
    const std::string destination = dir_ / "dest";
    WriteFile(target + "/precious.txt", "precious");
    fs::create_directory_symlink(target, destination);
    PdmLogCapture log;
    EXPECT_FALSE(pdm::copyAssetFolder(source_, destination, false));
    EXPECT_TRUE(fs::is_symlink(destination));
    EXPECT_EQ(ReadFile(target + "/precious.txt"), "precious");
    // Had the copy followed the link, the source's files would now lie in the target.
    EXPECT_FALSE(fs::exists(target + "/top.txt"));
    bool said = false;
    // The text ends before the uid because that number depends on who runs the test. Only the
    // presence of such a line is checked, not how many lines there are.
    for (const auto& problem : log.Problems())
        said = said || problem.message.find(destination + " is a link of uid ") != std::string::npos;
    EXPECT_TRUE(said) << "no line says the link is left";
}

// A copy that fails part way removes what it made, and only that: the caller's files stay.
TEST_F(CopyAssetFolder, AFailedAttemptRemovesOnlyWhatItMade) {
    // The FIFO sits inside sub, so the attempt breaks while it fills a folder, and there is
    // something half made to take back. The destination's own top.txt is the run user's plain
    // file, so it may be replaced and does not stop the copy beforehand.
    ASSERT_EQ(::mkfifo((source_ + "/sub/pipe").c_str(), 0600), 0);  // is not copied
    const std::string destination = dir_ / "dest";
    MakeDirs(destination + "/keep");
    WriteFile(destination + "/keep/mine.txt", "mine");
    WriteFile(destination + "/top.txt", "earlier");
    PdmLogCapture log;
    EXPECT_FALSE(pdm::copyAssetFolder(source_, destination, false));
    // One line for each of the four attempts. The obstacle is in the source, so trying again
    // cannot get past it.
    EXPECT_EQ(log.Problems().size(), 4u);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(destination)) names.insert(e.path().filename());
    // top.txt may be the newer copy (a replaced entry stays replaced); nothing else was added.
    EXPECT_EQ(names, std::set<std::string>({"keep", "top.txt"}));
    EXPECT_FALSE(fs::exists(destination + "/sub"));
    EXPECT_EQ(ReadFile(destination + "/keep/mine.txt"), "mine");
}

// A failed attempt removes what it made only while its name still holds that very entry: once the
// copy named an entry, the person moves it away and puts their other entry at that name, and the
// attempt then fails (a FIFO at another name the source holds, which also refuses every later
// attempt); that other entry stays.
TEST_F(CopyAssetFolder, AFailedAttemptLeavesTheUsersOtherEntryAtANameItMade) {
    // make puts the person's own entry at the path the copy has just named, and check shows that
    // it is still that entry. A file, a folder and a link are tried because they are removed in
    // different ways.
    struct Row {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::function<void(const std::string& path)> check;
    };
    const std::vector<Row> rows = {
        {"a file", [](const std::string& p) { WriteFile(p, "mine"); },
         [](const std::string& p) { EXPECT_EQ(ReadFile(p), "mine"); }},
        {"a folder",
         [](const std::string& p) {
             MakeDirs(p);
             WriteFile(p + "/mine.txt", "mine");
         },
         [](const std::string& p) { EXPECT_EQ(ReadFile(p + "/mine.txt"), "mine"); }},
        {"a link", [](const std::string& p) { fs::create_symlink("mine", p); },
         [](const std::string& p) {
             ASSERT_TRUE(fs::is_symlink(p));
             EXPECT_EQ(fs::read_symlink(p), "mine");
         }},
    };
    // The names at the top of the fixture's source. The hook compares against them to tell a final
    // name from the fresh names the copy works under.
    const std::set<std::string> sourceNames = {"top.txt", "sub", "link"};
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string destination = dir_ / ("m" + std::to_string(index++));
        MakeDirs(destination);
        std::string named;
        std::string blocked;
        // Called with the name an entry was moved to. Everything the row needs happens inside this
        // one call, between the naming of the first entry and the copy's next step, so no timing
        // is involved.
        lumaris::platform::homefiles::testhooks::SetAfterMovingAnEntry([&](const std::string& to) {
            // Acts once, on the first of the source's names. As named stays set, later entries and
            // later attempts pass through without a change.
            if (!named.empty() || sourceNames.count(to) == 0) return;
            named = to;
            const std::string at = destination + "/" + to;
            ASSERT_EQ(::rename(at.c_str(), (destination + "/moved-away").c_str()), 0);
            row.make(at);
            // Blocks one further name of the source so that this attempt fails. The set is sorted
            // as link, sub, top.txt, so the FIFO goes to link, or to sub when link was the entry
            // named. The name is still free, because the entry just named was the first.
            for (const std::string& other : sourceNames) {
                if (other == to) continue;
                blocked = other;
                ASSERT_EQ(::mkfifo((destination + "/" + other).c_str(), 0600), 0);
                break;
            }
        });
        PdmLogCapture log;
        const bool copied = pdm::copyAssetFolder(source_, destination, false);
        // The hook holds references to this loop's variables, so it must be gone before they are.
        lumaris::platform::homefiles::testhooks::SetAfterMovingAnEntry(nullptr);
        EXPECT_FALSE(copied);
        // With named empty, the check below would look at the destination folder itself and say
        // nothing about the copy.
        ASSERT_FALSE(named.empty()) << "the copy named no entry";
        row.check(destination + "/" + named);
        EXPECT_TRUE(fs::is_fifo(destination + "/" + blocked));
    }
}

// Here the third argument is true, which makes an existing destination a failure in itself. The
// same folder would be accepted with false, as the row about the caller's files beside the copy
// shows.
TEST_F(CopyAssetFolder, FailIfExistsLeavesTheFolderAlone) {
    const std::string existing = dir_ / "existing";
    MakeDirs(existing);
    WriteFile(existing + "/keep.txt", "keep");
    EXPECT_FALSE(pdm::copyAssetFolder(source_, existing, true));
    EXPECT_EQ(ReadFile(existing + "/keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(existing + "/top.txt"));
}

// A missing source and a source that is a plain file are both turned down before the destination
// is made and before an attempt begins, so no line is logged, unlike for a copy that starts and
// fails.
TEST_F(CopyAssetFolder, ASourceThatIsNoFolderFails) {
    PdmLogCapture log;
    WriteFile(dir_ / "file", "x");
    EXPECT_FALSE(pdm::copyAssetFolder(dir_ / "missing", dir_ / "d1", false));
    EXPECT_FALSE(pdm::copyAssetFolder(dir_ / "file", dir_ / "d2", false));
    EXPECT_FALSE(fs::exists(dir_ / "d1"));
    EXPECT_FALSE(fs::exists(dir_ / "d2"));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CopyAssetFolder, AFailingCopyIsTriedFourTimes) {
    // The destination is reached; what fails is the copy of the source's FIFO, at every attempt.
    const std::string source = dir_ / "with-fifo";
    MakeDirs(source);
    WriteFile(source + "/a.txt", "a");
    ASSERT_EQ(::mkfifo((source + "/pipe").c_str(), 0600), 0);
    const std::string destination = dir_ / "dest";
    PdmLogCapture log;
    EXPECT_FALSE(pdm::copyAssetFolder(source, destination, false));
    const auto problems = log.Problems();
    ASSERT_EQ(problems.size(), 4u);
    // The logged line is matched letter for letter from its start, spelling included, so a change
    // of the message has to be made here as well.
    const std::string prefix = "Failed to copy assests from:" + source + " to:" + destination + " with error:";
    for (const auto& line : problems) {
        EXPECT_EQ(line.level, 50);
        EXPECT_EQ(line.function, "Action");
        EXPECT_EQ(line.message.rfind(prefix, 0), 0u) << line.message;
        // Something has to follow the prefix: the line must carry the error and not stop at the
        // colon.
        EXPECT_GT(line.message.size(), prefix.size());
    }
}

// A destination that the first attempt cannot reach fails the copy at once: no later attempt looks
// its name up again and works in whatever is there by then.
TEST_F(CopyAssetFolder, ADestinationNotReachedFailsAtOnce) {
    WriteFile(dir_ / "file", "x");
    const std::string below = dir_ / "file/below";
    {
        // The block ends this capture before the second part of the test opens its own, so each
        // count covers a single copy.
        PdmLogCapture log;
        EXPECT_FALSE(pdm::copyAssetFolder(source_, below, false));
        EXPECT_EQ(log.Problems().size(), 1u) << "the parent that is a file was tried again";
    }
    // A file at the name, replaced by a folder with content once the first attempt failed.
    const std::string destination = dir_ / "op";
    const std::string other = dir_ / "other";
    WriteFile(destination, "in the way");
    MakeDirs(other);
    WriteFile(other + "/precious.txt", "precious");
    PdmLogCapture log;
    // The hook gets the number of the attempt about to start. If a second one came, the plain file
    // would by then be a folder with content, which a copy could enter; the expected course is
    // that the body after the return does not run at all.
    pdm::testhooks::SetBeforeCopyAttempt([&](int attempt) {
        if (attempt != 2) return;
        fs::remove(destination);
        fs::rename(other, destination);
    });
    EXPECT_FALSE(pdm::copyAssetFolder(source_, destination, false));
    pdm::testhooks::SetBeforeCopyAttempt(nullptr);
    EXPECT_EQ(log.Problems().size(), 1u);
    EXPECT_FALSE(fs::exists(destination + "/top.txt")) << "a later attempt copied into what was put at the name";
}

// What a copy killed part way left under a fresh name goes with the next copy into that folder when
// it is the run user's own, as the very entry looked at (a link is removed, never followed); anything
// else at such a name stays and is named.
TEST_F(CopyAssetFolder, AnEarlierCopysLeftoversOfTheRunUsersOwnGo) {
    // plant gets the destination and the exact path the leftover must have, so the checks know its
    // name. why is the reason expected in the log for an entry that stays, and is null for one
    // that goes.
    struct Row {
        const char* name;
        bool needsRoot;
        std::function<void(const std::string& destination, const std::string& leftover)> plant;
        bool removed;
        const char* why;  // what the warning says of an entry left, else nullptr
        std::function<void()> check;
    };
    constexpr uid_t kOther = 3002;
    const std::string outside = dir_ / "outside";
    const std::vector<Row> rows = {
        {"the run user's folder with content", false,
         [](const std::string&, const std::string& l) {
             MakeDirs(l + "/sub/deeper");
             WriteFile(l + "/sub/deeper/half.txt", "half");
             // The link inside the folder points to the root folder, so a removal that followed
             // links would leave the leftover's own tree.
             fs::create_symlink("/", l + "/sub/root");
         },
         true, nullptr, [] {}},
        {"the run user's plain file", false,
         [](const std::string&, const std::string& l) { WriteFile(l, "half"); }, true, nullptr, [] {}},
        {"the run user's link to a folder with content", false,
         [&](const std::string&, const std::string& l) {
             MakeDirs(outside);
             WriteFile(outside + "/precious.txt", "precious");
             fs::create_directory_symlink(outside, l);
         },
         true, nullptr, [&] { EXPECT_EQ(ReadFile(outside + "/precious.txt"), "precious"); }},
        {"what a copy killed with SIGKILL left", false,
         [&](const std::string& d, const std::string& l) {
             // The copy runs in a child so that it can die without running its own cleanup. The
             // hook kills the child as soon as a folder with a fresh name exists, which leaves
             // that folder behind for the parent to plant.
             const pid_t child = ::fork();
             if (child == 0) {
                 lumaris::platform::homefiles::testhooks::SetAfterFolderMade(
                     [](int, const std::string& name) {
                         if (name.rfind(".lumaris-copy-", 0) == 0) ::raise(SIGKILL);
                     });
                 // Returns only if the hook never saw a fresh folder. The child then exits
                 // normally, and the parent's check for SIGKILL fails the row. _exit keeps the
                 // child from running the parent's test code and destructors.
                 pdm::copyAssetFolder(source_, d, false);
                 ::_exit(0);
             }
             ASSERT_GT(child, 0);
             int status = 0;
             pid_t ended = 0;
             // Up to 1000 waits of 10 ms, 10 seconds in all. WNOHANG lets a child that hangs be
             // noticed, killed and reaped below instead of blocking the test.
             for (int waited = 0; waited < 1000 && ended == 0; ++waited) {
                 ended = ::waitpid(child, &status, WNOHANG);
                 if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             if (ended == 0) {
                 ::kill(child, SIGKILL);
                 ::waitpid(child, &status, 0);
             }
             ASSERT_EQ(ended, child) << "the copy to be killed did not end within 10 s";
             // Only the death by SIGKILL proves that the copy was cut off; a copy that ended in
             // some other way would have left nothing worth testing.
             ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
             std::vector<std::string> left;
             for (const auto& e : fs::directory_iterator(d))
                 if (e.path().filename().string().rfind(".lumaris-copy-", 0) == 0 &&
                     e.path().filename() != ".lumaris-copy-notes.txt")
                     left.push_back(e.path());
             ASSERT_EQ(left.size(), 1u) << "the killed copy left no fresh name";
             // The killed copy chose its own fresh name. Moving the folder to the fixed one lets
             // the checks shared by the rows find it; its inode and content stay as the copy left
             // them.
             fs::rename(left[0], l);
         },
         true, nullptr, [] {}},
        {"another user's folder", true,
         [](const std::string&, const std::string& l) {
             MakeDirs(l);
             WriteFile(l + "/theirs.txt", "theirs");
             ASSERT_EQ(::lchown(l.c_str(), kOther, kOther), 0);
         },
         false, "another user's entry", [] {}},
        {"the run user's folder holding another user's file", true,
         [](const std::string&, const std::string& l) {
             MakeDirs(l);
             WriteFile(l + "/theirs.txt", "theirs");
             ASSERT_EQ(::lchown((l + "/theirs.txt").c_str(), kOther, kOther), 0);
         },
         false, "a folder holding .lumaris-copy-0A1B2C3D-4E5F/theirs.txt, another user's entry", [] {}},
        {"the run user's FIFO", false,
         [](const std::string&, const std::string& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }, false,
         "a FIFO", [] {}},
    };
    int index = 0;
    // The same whether the copy reaches its folder by path or is handed a folder held for it.
    for (const bool held : {false, true})
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (held ? ", into a held folder" : ", by path"));
        if (row.needsRoot && ::geteuid() != 0) continue;  // gives files to another user
        const std::string destination = dir_ / ("left" + std::to_string(index++));
        // This name has the form a copy gives its fresh entries, while the notes file planted
        // below shares only the prefix. The cleanup therefore has to match the whole form, not
        // just the start.
        const std::string leftover = destination + "/.lumaris-copy-0A1B2C3D-4E5F";
        MakeDirs(destination);
        WriteFile(destination + "/keep.txt", "keep");
        WriteFile(destination + "/.lumaris-copy-notes.txt", "not a copy's");  // not a name a copy makes
        row.plant(destination, leftover);
        struct stat before {};
        // An assertion that fails inside plant ends only the lambda, so the loop has to see for
        // itself whether there is a leftover. Without one, a row that expects removal would pass
        // for nothing.
        if (::lstat(leftover.c_str(), &before) != 0) {
            ADD_FAILURE() << "no leftover was planted";
            continue;
        }
        PdmLogCapture log;
        if (held) {
            std::string why;
            const HeldFolder into = HeldFolder::Open(destination, HeldFolder::Options(), &why);
            ASSERT_TRUE(into.ok()) << why;
            EXPECT_TRUE(pdm::copyAssetFolder(source_, into));
        } else {
            EXPECT_TRUE(pdm::copyAssetFolder(source_, destination, false));
        }
        ExpectCopy(destination);
        EXPECT_EQ(ReadFile(destination + "/keep.txt"), "keep");
        EXPECT_EQ(ReadFile(destination + "/.lumaris-copy-notes.txt"), "not a copy's");
        struct stat after {};
        const bool there = ::lstat(leftover.c_str(), &after) == 0;
        const auto problems = log.Problems();
        if (row.removed) {
            EXPECT_FALSE(there) << "the leftover stays";
            EXPECT_TRUE(problems.empty());
        } else {
            // The inode is compared as well, so that a leftover removed and made anew under the
            // same name would not pass for one left alone.
            EXPECT_TRUE(there && after.st_ino == before.st_ino) << "the leftover was removed";
            // One warning and still a successful copy: a leftover that may not be taken is
            // reported but does not stand in the way.
            EXPECT_EQ(problems.size(), 1u);
            bool named = false;
            for (const auto& line : problems)
                named = named ||
                        line.message.find(leftover + " is left as it is: " + row.why) != std::string::npos;
            EXPECT_TRUE(named) << "no line names the entry left and why";
        }
        row.check();
        for (const auto& e : fs::directory_iterator(destination)) {
            const std::string name = e.path().filename();
            if (name.rfind(".lumaris-copy-", 0) == 0 && e.path() != leftover)
                EXPECT_EQ(name, ".lumaris-copy-notes.txt") << "a fresh name of this copy is left";
        }
    }
}

// A flock (how) on path, held until Release: by a process of user when one is given, else through a
// descriptor of this process's own (a lock apart from any the copy takes).
class HeldLock {
public:
    // Takes the lock before it returns, or reports a test failure. Without a user the lock sits on
    // a descriptor opened here. With one, a child process turns into that user, takes the lock,
    // writes a byte to say so and then waits. Release copes with a holder that was only partly set
    // up, because the members start at -1.
    HeldLock(const std::string& path, int how, std::optional<uid_t> user = std::nullopt) : path_(path) {
        if (!user) {
            fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            // LOCK_NB makes a lock that is already taken a reported failure instead of a wait
            // without end.
            EXPECT_TRUE(fd_ >= 0 && ::flock(fd_, how | LOCK_NB) == 0)
                << "no lock on " << path << ": " << std::strerror(errno);
            return;
        }
        // ready carries one byte from the child to say that it has the lock. release carries no
        // data: its closing tells the child to end. O_CLOEXEC keeps programs started later from
        // inheriting an end and so holding the pipe open.
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes for the holder of " << path;
            return;
        }
        pid_ = ::fork();
        // The child must drop its copy of release's write end, or its read below would never see
        // the end of the pipe. It also drops descriptors inherited from other holders, whose
        // release pipes or locks it would otherwise keep alive after they were let go.
        if (pid_ == 0) {
            // Holds nothing of the test's but its two pipe ends.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != release[0]) ::close(fd);
            // The group goes first, because once the uid is given up the process may no longer
            // change its gid. The separate exit codes tell which step failed.
            if (::setresgid(*user, *user, *user) != 0 || ::setresuid(*user, *user, *user) != 0) ::_exit(3);
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
            if (fd < 0 || ::flock(fd, how | LOCK_NB) != 0) ::_exit(4);
            char c = 'y';
            if (::write(ready[1], &c, 1) != 1) ::_exit(5);
            // Blocks until the test closes its end, when read returns 0 and the loop ends. A
            // signal only makes it read again. The lock goes when the process exits.
            while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // The parent keeps just this end; closing it is what Release does to end the child.
        release_ = release[1];
        pollfd wait{ready[0], POLLIN, 0};
        char c = 0;
        // Needs the byte itself. If the child exits early, poll wakes for the closed pipe but read
        // returns 0, so taken is false. The test on pid_ covers a failed fork.
        const bool taken = pid_ > 0 && ::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        EXPECT_TRUE(taken) << "user " << *user << " did not take the lock on " << path << " within 10 s";
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { Release(); }
    // May be called more than once: what it gives up is set back to -1, so the destructor does
    // nothing after an explicit call. It returns only when the child is reaped, and by then the
    // lock is free, which lets a test start the next copy at once.
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ <= 0) return;
        int status = 0;
        pid_t ended = 0;
        for (int waited = 0; waited < 1000 && ended == 0; ++waited) {
            ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The child ignored the closed pipe for 10 seconds. It is killed so that neither it nor
        // its lock stays for later rows, and the expectation below still fails, as ended remains
        // 0.
        if (ended == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        EXPECT_NE(ended, 0) << "the holder of the lock on " << path_ << " did not end within 10 s";
        pid_ = -1;
    }

private:
    std::string path_;
    // The descriptor that carries a lock taken by this process, else -1.
    int fd_ = -1;
    pid_t pid_ = -1;
    // The write end of the pipe the child waits on. As long as it is open, the child keeps its
    // lock.
    int release_ = -1;
};

// A live copy holds each entry it makes under a fresh name with a lock of its own until it is named;
// the next copy's cleanup takes only an entry whose lock it gets (a killed copy's lock went with it).
// A lock on the destination folder, whoever holds it, changes nothing; what is left is named a few at
// a time.
TEST_F(CopyAssetFolder, FreshNamesAreTakenOnlyWhenTheirLockIsFree) {
    constexpr uid_t kOther = 3002;
    constexpr const char* kFresh = ".lumaris-copy-";
    const std::string source = dir_ / "app";
    // Two levels of folders, so that a hook can fire on Inner while the fresh folder that becomes
    // App is still being filled.
    MakeDirs(source + "/App/Inner");
    WriteFile(source + "/App/one.txt", "one");
    WriteFile(source + "/App/Inner/two.txt", "two");
    WriteFile(source + "/top.txt", "top");
    const std::string other = dir_ / "other";
    MakeDirs(other);
    WriteFile(other + "/other.txt", "other");
    if (::geteuid() == 0) ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);  // another user reaches in

    // What one row plants and expects. plant fills it, and the hooks it stores may refer back to
    // it, so they must be cleared before the scene goes out of scope at the end of the loop's
    // turn.
    struct Scene {
        std::string destination;
        // stays must outlive the first copy with the same inode, goes must be gone after it, and
        // goLater must go with a second copy made after the locks are released.
        std::vector<std::string> stays, goes, goLater;  // planted entries and what becomes of them
        std::vector<std::shared_ptr<HeldLock>> locks;
        std::function<void(int, const std::string&)> hook;  // for each folder the copies make
        std::function<void(const std::string&)> naming;     // before each fresh entry is named
        std::function<void()> check;
    };
    struct Row {
        const char* name;
        bool needsRoot;
        std::function<void(Scene&)> plant;
        size_t problems;
        const char* said;  // what one of them says
    };
    const std::vector<Row> rows = {
        {"a killed copy's folder while another user holds the destination shared", true,
         [&](Scene& s) {
             const std::string left = s.destination + "/" + kFresh + "0A1B2C3D-4E5F";
             MakeDirs(left + "/App");
             WriteFile(left + "/App/half.txt", "half");
             s.goes.push_back(left);
             s.locks.push_back(std::make_shared<HeldLock>(s.destination, LOCK_SH, kOther));
         },
         0, nullptr},
        {"a second copy while the first fills its fresh folder, the destination held by another user", true,
         [&](Scene& s) {
             auto third = std::make_shared<HeldLock>(s.destination, LOCK_EX, kOther);
             s.locks.push_back(third);
             // Shared pointers, because the hook and the check each hold copies of what they
             // capture and outlive plant. Through the pointers both see the same values.
             auto live = std::make_shared<std::string>();
             auto survived = std::make_shared<bool>(false);
             auto secondCopied = std::make_shared<bool>(false);
             auto fired = std::make_shared<bool>(false);
             // Called for each folder a copy makes. The first fresh name is remembered as the live
             // one; when Inner appears, the first copy is in the middle of filling it, and that is
             // the moment the second copy runs, from inside the first.
             s.hook = [=, &s](int, const std::string& name) {
                 if (live->empty() && name.rfind(kFresh, 0) == 0) *live = s.destination + "/" + name;
                 if (name != "Inner" || *fired || live->empty()) return;
                 *fired = true;
                 third->Release();  // the first copy goes on; the second comes now
                 struct stat before {};
                 struct stat after {};
                 const bool there = ::lstat(live->c_str(), &before) == 0;
                 // The folder keeps group and others out while it is being filled, so nobody else
                 // can look into or change a half-made copy.
                 EXPECT_EQ(before.st_mode & 077, 0u) << "the live copy's " << *live << " is open to others";
                 *secondCopied = pdm::copyAssetFolder(other, s.destination, false);
                 *survived = there && ::lstat(live->c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                             fs::exists(*live + "/Inner");
             };
             s.check = [=, &s] {
                 ASSERT_TRUE(*fired) << "the first copy made no folder inside its fresh one";
                 EXPECT_TRUE(*survived) << "the second copy took the live copy's " << *live;
                 EXPECT_TRUE(*secondCopied);
                 EXPECT_EQ(ReadFile(s.destination + "/other.txt"), "other");
             };
         },
         0, nullptr},
        {"a second copy each time the first is about to name a fresh file or folder, the destination held "
         "exclusively when the first began",
         false,
         [&](Scene& s) {
             auto held = std::make_shared<HeldLock>(s.destination, LOCK_EX);
             s.locks.push_back(held);
             auto seen = std::make_shared<std::vector<std::string>>();
             auto taken = std::make_shared<std::vector<std::string>>();
             auto inSecond = std::make_shared<bool>(false);
             // Runs the second copy at the last moment before an entry gets its final name, when
             // that entry lies complete under its fresh name and only its lock tells it from a
             // leftover.
             s.naming = [=, &s](const std::string& fresh) {
                 // The second copy names fresh entries too and so calls this hook again. Without
                 // the flag each call would start yet another copy.
                 if (*inSecond) return;
                 const std::string live = s.destination + "/" + fresh;
                 struct stat before {};
                 struct stat after {};
                 // Links are passed over, so what is counted below are files and folders.
                 if (::lstat(live.c_str(), &before) != 0 || S_ISLNK(before.st_mode)) return;
                 seen->push_back(live);
                 held->Release();
                 *inSecond = true;
                 EXPECT_TRUE(pdm::copyAssetFolder(other, s.destination, false));
                 *inSecond = false;
                 // A different inode means that the second copy removed the entry and something
                 // else has taken its name, which is as bad as its being gone.
                 if (::lstat(live.c_str(), &after) != 0 || after.st_ino != before.st_ino) taken->push_back(live);
             };
             s.check = [=, &s] {
                 // The source holds App and top.txt at its top. What lies inside App is filled in
                 // under App's fresh name, so two entries are named: one folder and one file.
                 EXPECT_EQ(seen->size(), 2u) << "the copy named not one fresh file and one fresh folder";
                 // The message is built only when the expectation fails, and then taken has a
                 // first element.
                 EXPECT_TRUE(taken->empty()) << "the second copy took the live copy's " << taken->front();
                 EXPECT_EQ(ReadFile(s.destination + "/other.txt"), "other");
             };
         },
         0, nullptr},
        {"the copy's fresh file swapped for another just before it is named", false,
         [&](Scene& s) {
             auto swapped = std::make_shared<std::vector<std::string>>();
             s.naming = [=, &s](const std::string& fresh) {
                 const std::string live = s.destination + "/" + fresh;
                 struct stat st {};
                 // Acts once, on the first regular file about to be named; App's fresh folder
                 // passes through unchanged.
                 if (!swapped->empty() || ::lstat(live.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
                 ASSERT_EQ(::rename(live.c_str(), (live + ".away").c_str()), 0);
                 WriteFile(live, "swapped in");
                 *swapped = {live, live + ".away"};
             };
             // The copy must notice that the name no longer holds its own file, leave the stranger
             // alone and still finish. Both files are removed here because their names begin with
             // the fresh prefix, which the scan at the end of the row would report.
             s.check = [=] {
                 ASSERT_EQ(swapped->size(), 2u) << "the copy named no fresh file";
                 EXPECT_EQ(ReadFile(swapped->front()), "swapped in") << "what was swapped in was taken";
                 for (const std::string& path : *swapped)
                     fs::remove(path);
             };
         },
         1, "was moved or swapped meanwhile"},
        {"other copies' fresh folder and file, each held", false,
         [&](Scene& s) {
             const std::string folder = s.destination + "/" + kFresh + "0A1B2C3D-0001";
             const std::string file = s.destination + "/" + kFresh + "0A1B2C3D-0002";
             MakeDirs(folder);
             WriteFile(folder + "/part.txt", "part");
             WriteFile(file, "part");
             s.locks.push_back(std::make_shared<HeldLock>(folder, LOCK_EX));
             s.locks.push_back(std::make_shared<HeldLock>(file, LOCK_EX));
             // The two stand for the work of copies still running: left alone and without a
             // warning while their locks are held, taken by the next copy once they are free.
             s.stays = s.goLater = {folder, file};
         },
         0, nullptr},
        {"the copy's fresh folder locked by someone else before the copy locks it", false,
         [&](Scene& s) {
             auto fired = std::make_shared<bool>(false);
             // The hook runs after the fresh folder is made and before the copy locks it, so the
             // copy finds the lock taken. It says so once, and the copy as a whole still has to
             // succeed.
             s.hook = [=, &s](int, const std::string& name) {
                 if (*fired || name.rfind(kFresh, 0) != 0) return;
                 *fired = true;
                 s.locks.push_back(std::make_shared<HeldLock>(s.destination + "/" + name, LOCK_EX));
             };
             s.check = [=] { EXPECT_TRUE(*fired) << "the copy made no fresh folder"; };
         },
         1, "cannot lock"},
        {"a flood of fresh names the copy may not take", false,
         [&](Scene& s) {
             char name[64];
             // The 40 FIFOs are expected to give 6 lines: five that name one entry each and a last
             // one that counts the other 35. This keeps a folder full of such names from flooding
             // the log.
             for (int i = 0; i < 40; ++i) {
                 std::snprintf(name, sizeof name, "%s%08X", kFresh, i);
                 const std::string path = s.destination + "/" + name;
                 ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                 s.stays.push_back(path);
             }
         },
         6, "35 more entries at fresh names"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0) continue;  // another user holds a lock
        Scene scene;
        scene.destination = dir_ / ("locks" + std::to_string(index++));
        MakeDirs(scene.destination);
        // Opens the folder for reading to everyone, whatever the umask, because a holder running
        // as another user must open it to lock it.
        ASSERT_EQ(::chmod(scene.destination.c_str(), 0755), 0);
        row.plant(scene);
        std::map<std::string, ino_t> planted;
        for (const std::string& path : scene.stays) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            planted[path] = st.st_ino;
        }
        // The wrapper refers to this turn's scene. Both hooks are cleared straight after the copy,
        // so neither the second copy below nor the next row runs into them.
        if (scene.hook)
            lumaris::platform::homefiles::testhooks::SetAfterFolderMade(
                [&](int dirFd, const std::string& name) { scene.hook(dirFd, name); });
        if (scene.naming) pdm::testhooks::SetBeforeFreshNamed(scene.naming);
        PdmLogCapture log;
        // Whatever the scene plants, the copy itself has to succeed; the rows differ only in what
        // stays and what is logged.
        EXPECT_TRUE(pdm::copyAssetFolder(source, scene.destination, false));
        lumaris::platform::homefiles::testhooks::SetAfterFolderMade({});
        pdm::testhooks::SetBeforeFreshNamed({});
        EXPECT_EQ(ReadFile(scene.destination + "/App/one.txt"), "one");
        EXPECT_EQ(ReadFile(scene.destination + "/App/Inner/two.txt"), "two");
        EXPECT_EQ(ReadFile(scene.destination + "/top.txt"), "top");
        for (const auto& [path, inode] : planted) {
            struct stat st {};
            EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) << path << " was taken";
        }
        for (const std::string& path : scene.goes)
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " stays";
        const auto problems = log.Problems();
        EXPECT_EQ(problems.size(), row.problems);
        if (row.said != nullptr) {
            bool said = false;
            for (const auto& line : problems)
                said = said || line.message.find(row.said) != std::string::npos;
            EXPECT_TRUE(said) << "no line says \"" << row.said << "\"";
        }
        if (scene.check) scene.check();
        // Released, what the holders kept goes with the next copy.
        for (const auto& lock : scene.locks)
            lock->Release();
        if (!scene.goLater.empty()) {
            EXPECT_TRUE(pdm::copyAssetFolder(source, scene.destination, false));
            for (const std::string& path : scene.goLater)
                EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " stays once released";
        }
        // What may remain under the fresh prefix is what the row planted or allowed for. Anything
        // else was left by one of the copies.
        for (const auto& e : fs::directory_iterator(scene.destination)) {
            const std::string path = e.path();
            if (e.path().filename().string().rfind(kFresh, 0) == 0 && planted.count(path) == 0 &&
                std::find(scene.goLater.begin(), scene.goLater.end(), path) == scene.goLater.end())
                ADD_FAILURE() << "a fresh name of a copy is left: " << path;
        }
    }
}

// Modes of a volume's entries and what the copy gives them: never write for group or others, never a
// set-user-id or set-group-id bit; a folder keeps its sticky bit.
struct ModeRow {
    const char* name;
    bool folder;
    mode_t source;
    mode_t copied;
};
// The list is shared by planting and checking, so the two cannot drift apart. As an example, a
// folder with 07777 loses 06000 for the set-id bits and 0022 for write by group and others, which
// leaves 01755, and a file with 0666 becomes 0644. Nothing is added: 0600 stays 0600.
const std::vector<ModeRow>& ModeRows() {
    static const std::vector<ModeRow> rows = {
        {"open file", false, 0777, 0755},         {"shared file", false, 0666, 0644},
        {"sticky folder", true, 01777, 01755},    {"group-id folder", true, 02777, 0755},
        {"every-bit folder", true, 07777, 01755}, {"set-id file", false, 06777, 0755},
        {"program", false, 0755, 0755},           {"plain file", false, 0644, 0644},
        {"plain folder", true, 0755, 0755},       {"private file", false, 0600, 0600},
    };
    return rows;
}
// Puts every row's entry in folder (a folder's holds a file).
void PlantModeRows(const std::string& folder) {
    for (const ModeRow& row : ModeRows()) {
        const std::string path = folder + "/" + row.name;
        if (row.folder) {
            MakeDirs(path);
            WriteFile(path + "/inside.txt", "inside");
        } else {
            // The file holds its own row's name, so content that ended up under another name would
            // show.
            WriteFile(path, row.name);
        }
        // Set after the entry is made, because the umask would take bits away from a creation
        // mode. The mode is then read back, as a bit the system dropped would make the row test
        // something else than it says.
        ASSERT_EQ(::chmod(path.c_str(), row.source), 0) << path;
        ASSERT_EQ(Mode(path), row.source) << path;
    }
}
void ExpectModeRows(const std::string& folder) {
    for (const ModeRow& row : ModeRows()) {
        SCOPED_TRACE(row.name);
        const std::string path = folder + "/" + row.name;
        EXPECT_EQ(Mode(path), row.copied) << std::oct << "0" << Mode(path) << " for 0" << row.source;
        EXPECT_EQ(row.folder ? ReadFile(path + "/inside.txt") : ReadFile(path),
                  row.folder ? "inside" : row.name);
    }
}

TEST_F(CopyAssetFolder, NothingCopiedIsWritableByGroupOrOthers) {
    PlantModeRows(source_);
    // The destination folder made from it too (root's group, which holds no one else: a folder others
    // may change is copied from nowhere).
    ASSERT_EQ(::chmod(source_.c_str(), 0775), 0);
    // The destination does not exist, so the copy makes it and derives its mode from the source's:
    // 0775 loses write for the group and becomes 0755.
    const std::string destination = dir_ / "modes";
    ASSERT_TRUE(pdm::copyAssetFolder(source_, destination, false));
    ExpectModeRows(destination);
    EXPECT_EQ(Mode(destination), 0755u);
}

// Disk-image assets, through the image tool: an image made from a folder carries it as a volume,
// which attach mounts read-only and detach takes down.
class DmgAsset : public ::testing::Test {
protected:
    // Skips before anything is made if volumes cannot be mounted here or the squashfs tools are
    // missing. Otherwise it builds the folder the image is made from, with the modes and the link
    // ExpectVolumeAt looks for, makes the image and names the image tool in the profile. TearDown
    // runs even after a skip.
    void SetUp() override {
        if (::geteuid() != 0 && ::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "mounting an image's volume needs root or a /dev/fuse this user may open";
        if (::access("/usr/bin/squashfuse", X_OK) != 0 || ::access("/usr/bin/mksquashfs", X_OK) != 0)
            GTEST_SKIP() << "needs squashfuse and squashfs-tools (scripts/install-deps.sh)";
        content_ = profile_.Dir() + "/volume";
        MakeDirs(content_ + "/App.app/Contents");
        WriteFile(content_ + "/App.app/Contents/Info.plist", "<plist/>");
        WriteFile(content_ + "/read me.txt", "volume");
        WriteFile(content_ + "/tool", "#!/bin/sh\n");
        ::chmod((content_ + "/tool").c_str(), 0755);
        WriteFile(content_ + "/secret", std::string(200000, 's'));
        ::chmod((content_ + "/secret").c_str(), 0600);
        fs::create_symlink("read me.txt", content_ + "/link");
        image_ = profile_.Dir() + "/package.dmg";
        MakeImage(content_, image_);
        UseTool(lumaris::testing::HdiutilTool());
        // The asset makes its mount folder in here, so the tests can tell from this folder's
        // entries whether one was left.
        MakeDirs(TempFolder());
    }
    // Hooks and the stall bound go first, so that they do not act on the detaching that follows.
    // The registry's images are detached with the tool, and whatever the kernel still shows below
    // the profile's folder is then taken down directly.
    void TearDown() override {
        pdm::testhooks::SetAfterAttach({});
        pdm::testhooks::SetVolumeStallBound(std::chrono::milliseconds(0));
        for (const auto& image : Attached()) {
            // A test may have stopped the server with SIGSTOP. It has to run again before the
            // detach, since a stopped process does not answer.
            if (image.serverPid > 0) ::kill(image.serverPid, SIGCONT);
            lumaris::platform::RunTool({lumaris::testing::HdiutilTool(), "detach", image.mountPoint, "-quiet"});
        }
        UnmountLeftovers();
    }
    // A volume a failed row left behind (dead) would hold the profile's folder and the next rows.
    void UnmountLeftovers() const {
        // MNT_DETACH, and -z for fusermount3, take the mount out of the tree at once even if it is
        // busy or its server is dead. Only root may call umount2, so other users go through the
        // helper program.
        for (const std::string& left : Mounted()) {
            if (::geteuid() == 0)
                ::umount2(left.c_str(), MNT_DETACH);
            else
                lumaris::platform::RunTool({"/usr/bin/fusermount3", "-u", "-z", left});
        }
    }

    // Removes an older image first, so the new one is a new file: a descriptor opened on the
    // earlier image keeps showing the earlier content. An assertion that fails here ends only this
    // helper.
    static void MakeImage(const std::string& folder, const std::string& image) {
        ::unlink(image.c_str());
        const auto made = lumaris::platform::RunTool({lumaris::testing::HdiutilTool(), "create", "-srcfolder", folder, image});
        ASSERT_TRUE(made.started && made.exitStatus == 0) << made.output;
    }
    // Attaches the image at mountPoint; from then on attaching it again fails, as the system tool does.
    void AttachElsewhere(const std::string& mountPoint) {
        MakeDirs(mountPoint);
        const auto attach = lumaris::platform::RunTool(
            {lumaris::testing::HdiutilTool(), "attach", image_, "-readonly", "-quiet", "-mountpoint", mountPoint});
        ASSERT_TRUE(attach.started && attach.exitStatus == 0) << attach.output;
        // The attach above ran the real tool directly. From here on the library finds the wrapper
        // in the profile, whose attach exits with 1 while its other commands still work.
        UseTool(Wrapper("attach-fails", "  exit 1\n"));
    }
    // A tool that runs attachBody for "attach" and the image tool for everything else.
    std::string Wrapper(const std::string& name, const std::string& attachBody) {
        const std::string path = profile_.Dir() + "/" + name + ".sh";
        // The body runs only when the first argument is attach. If it does not exit, the script
        // goes on to exec the real tool with the same arguments, so a body can also just add a
        // step before a normal attach.
        WriteFile(path, "#!/bin/sh\nif [ \"$1\" = attach ]; then\n" + attachBody + "fi\nexec \"" +
                            lumaris::testing::HdiutilTool() + "\" \"$@\"\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    void UseTool(const std::string& tool) {
        Json::Value tools(Json::objectValue);
        tools["hdiutil"] = tool;
        Json::Value extra(Json::objectValue);
        extra["tools"] = tools;
        profile_.Update(extra);
    }
    std::vector<di::AttachedImage> Attached() {
        std::vector<di::AttachedImage> images;
        std::string error;
        EXPECT_TRUE(di::ListAttachedImages(images, error)) << error;
        return images;
    }
    // Anything the kernel shows mounted at or below the profile's folder.
    std::vector<std::string> Mounted() const {
        // Reads the kernel's mount table, where Attached asks the image registry. Tests compare
        // both, as a volume could stay mounted although the registry has forgotten it, or the
        // other way round.
        std::vector<std::string> out;
        for (const auto& entry : di::ParseMountInfo(di::ReadMountInfo()))
            if (entry.mountPoint.rfind(profile_.Dir(), 0) == 0) out.push_back(entry.mountPoint);
        return out;
    }
    std::string TempFolder() const { return profile_.Root() + "/tmp"; }
    std::vector<std::string> TempEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(TempFolder()))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // The volume's files byte for byte, with their modes.
    void ExpectVolumeAt(const std::string& folder, const std::string& readMe = "volume") {
        EXPECT_EQ(ReadFile(folder + "/read me.txt"), readMe);
        EXPECT_EQ(ReadFile(folder + "/App.app/Contents/Info.plist"), "<plist/>");
        EXPECT_EQ(ReadFile(folder + "/tool"), "#!/bin/sh\n");
        EXPECT_EQ(Mode(folder + "/tool"), 0755u);
        // Compared inside EXPECT_TRUE so that a failure prints one short line and not 200000
        // characters twice.
        EXPECT_TRUE(ReadFile(folder + "/secret") == std::string(200000, 's')) << "the secret differs";
        EXPECT_EQ(Mode(folder + "/secret"), 0600u);
        EXPECT_EQ(fs::read_symlink(folder + "/link"), "read me.txt");
    }
    int32_t Extract(pdm::AssetBase& asset) {
        uint32_t type = 0;
        int64_t value = 0;
        return asset.executeActions(type, value);
    }

    lumaris::testing::ProfileScope profile_;
    std::string content_;
    std::string image_;
};

// The image's volume is copied into the operation location beside what is there; a rerun with a
// newer image updates what the first copied; something in the way fails the copy and is left. Each
// time, the image is mounted only while the asset holds it, and nothing stays mounted.
TEST_F(DmgAsset, CopiesTheVolumeBesideWhatIsThereAndLeavesNothingMounted) {
    const std::string work = profile_.Dir() + "/work";
    MakeDirs(work);
    WriteFile(work + "/keep.txt", "keep");
    struct Row {
        const char* name;
        std::function<void()> before;
        bool copied;
        const char* readMe;
    };
    // The rows build on one another and must keep their order: they share the work folder, the
    // second overwrites what the first copied, and the third expects the second's content to be
    // still there.
    const std::vector<Row> rows = {
        {"into the work folder beside the caller's files", [] {}, true, "volume"},
        {"a newer image over the first copy",
         [&] {
             WriteFile(content_ + "/read me.txt", "newer");
             // Left out of the newer image and written back to the content folder afterwards.
             // App.app is replaced whole, so after this row the file must be gone from the work
             // folder as well.
             fs::remove(content_ + "/App.app/Contents/Info.plist");
             MakeImage(content_, image_);
             WriteFile(content_ + "/App.app/Contents/Info.plist", "<plist/>");
         },
         true, "newer"},
        {"a FIFO at a name the volume holds",
         [&] {
             // The earlier copy's tool makes way for a FIFO, which the copy may not replace. The
             // refusal comes before anything is copied, so the read me stays at the second row's
             // "newer".
             fs::remove(work + "/tool");
             ASSERT_EQ(::mkfifo((work + "/tool").c_str(), 0600), 0);
         },
         false, "newer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.before();
        auto asset = AssetWithExtract("DMG", image_, work);
        ASSERT_TRUE(asset);
        auto* dmg = dynamic_cast<pdm::DMGAsset*>(asset.get());
        lumaris::testing::LogCapture all;
        PdmLogCapture log;
        EXPECT_EQ(Extract(*asset), row.copied ? pdm::kActionDone : pdm::kActionFailed);
        EXPECT_EQ(dmg->isCopied(), row.copied);
        // On a mismatch the complete log is turned into failures, as the reason may stand in a
        // line of the tool or the registry.
        if (dmg->isCopied() != row.copied)
            for (const auto& line : all.Lines()) ADD_FAILURE() << line.className << " " << line.message;

        EXPECT_EQ(ReadFile(work + "/keep.txt"), "keep");
        EXPECT_EQ(ReadFile(work + "/read me.txt"), row.readMe);
        if (row.copied) {
            EXPECT_EQ(ReadFile(work + "/read me.txt"), row.readMe);
            EXPECT_EQ(ReadFile(work + "/tool"), "#!/bin/sh\n");
            EXPECT_EQ(Mode(work + "/tool"), 0755u);
            EXPECT_TRUE(ReadFile(work + "/secret") == std::string(200000, 's')) << "the secret differs";
            EXPECT_EQ(Mode(work + "/secret"), 0600u);
            EXPECT_EQ(fs::read_symlink(work + "/link"), "read me.txt");
            EXPECT_EQ(fs::exists(work + "/App.app/Contents/Info.plist"), std::string(row.readMe) == "volume");
            EXPECT_TRUE(log.Problems().empty());
            // Mounted in a new folder of the temporary folder while the asset lives.
            EXPECT_TRUE(dmg->holdsAttachedImage());
            EXPECT_EQ(fs::path(dmg->getMountPoint()).parent_path(), fs::path(TempFolder()));
            EXPECT_EQ(Mounted().size(), 1u);
            ASSERT_EQ(Attached().size(), 1u);
        } else {
            EXPECT_TRUE(fs::is_fifo(work + "/tool"));
            ASSERT_FALSE(log.Problems().empty());
            EXPECT_NE(log.Problems()[0].message.find(work + "/tool is in the way"), std::string::npos);
            // A failed copy detaches at once.
            EXPECT_FALSE(dmg->holdsAttachedImage());
            EXPECT_TRUE(Mounted().empty());
        }
        // The volume is mounted as long as the asset lives, and its destructor detaches it. The
        // three checks cover the kernel's table, the registry and the mount folder.
        asset.reset();
        EXPECT_TRUE(Mounted().empty());
        EXPECT_TRUE(Attached().empty());
        EXPECT_TRUE(TempEntries().empty());
    }
}

// The run hands the asset its own checked image through a descriptor: that very file's volume is
// copied, whatever is at the image's name by then.
TEST_F(DmgAsset, AHandedOverImageIsAttachedThroughItsDescriptorWhateverIsAtItsName) {
    const std::string theirsFolder = profile_.Dir() + "/their-volume";
    MakeDirs(theirsFolder);
    WriteFile(theirsFolder + "/theirs.txt", "theirs");
    const std::string theirsPath = profile_.Dir() + "/theirs.dmg";
    struct Row {
        const char* name;
        std::function<void(const std::string& name, const std::string& theirs)> plant;
    };
    const std::vector<Row> rows = {
        {"nothing else at the name", [](const std::string&, const std::string&) {}},
        {"another image moved to the name",
         [](const std::string& name, const std::string& theirs) { ASSERT_EQ(::rename(theirs.c_str(), name.c_str()), 0); }},
        {"a link at the name to another image",
         [](const std::string& name, const std::string& theirs) {
             ASSERT_EQ(::unlink(name.c_str()), 0);
             ASSERT_EQ(::symlink(theirs.c_str(), name.c_str()), 0);
         }},
        {"the name removed", [](const std::string& name, const std::string&) { ASSERT_EQ(::unlink(name.c_str()), 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both images are built anew for each row, because the rows move or unlink them.
        MakeImage(content_, image_);
        MakeImage(theirsFolder, theirsPath);
        const std::string destination = profile_.Dir() + "/install";
        fs::remove_all(destination);
        auto asset = AssetWithExtract("DMG", image_, destination);
        ASSERT_TRUE(asset);
        // Opened before plant changes the name, so the descriptor stays on this file whether the
        // name is later moved over, relinked or removed.
        const int held = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        asset->setLocalFile(held, std::nullopt);
        row.plant(image_, theirsPath);
        PdmLogCapture log;
        EXPECT_EQ(Extract(*asset), pdm::kActionDone);
        ExpectVolumeAt(destination);
        EXPECT_FALSE(fs::exists(destination + "/theirs.txt")) << "their image was attached";
        EXPECT_TRUE(log.Problems().empty());
        asset.reset();
        EXPECT_TRUE(Mounted().empty());
        EXPECT_TRUE(Attached().empty());
        ::unlink(image_.c_str());
        ::unlink(theirsPath.c_str());
    }
}

// An image already attached elsewhere is used there and left attached, also when the copy fails.
TEST_F(DmgAsset, AnImageAttachedElsewhereIsUsedThereAndLeftAttached) {
    const std::string elsewhere = profile_.Dir() + "/Volumes/Package";
    AttachElsewhere(elsewhere);
    lumaris::testing::LogCapture quiet;

    const std::string destination = profile_.Dir() + "/install";
    auto asset = AssetWithExtract("DMG", image_, destination);
    ASSERT_TRUE(asset);
    auto* dmg = dynamic_cast<pdm::DMGAsset*>(asset.get());
    EXPECT_EQ(Extract(*asset), pdm::kActionDone);
    ExpectVolumeAt(destination);
    // The volume was found already mounted, so the asset owns nothing: it holds no attachment,
    // made no mount folder, and must leave the volume there when it goes.
    EXPECT_FALSE(dmg->isMountedByThisAsset());
    EXPECT_FALSE(dmg->holdsAttachedImage());
    EXPECT_EQ(dmg->getMountPoint(), elsewhere);
    EXPECT_TRUE(TempEntries().empty());
    asset.reset();
    ASSERT_EQ(Attached().size(), 1u);
    EXPECT_EQ(Mounted(), std::vector<std::string>{elsewhere});

    WriteFile(profile_.Dir() + "/file", "x");
    // The destination lies below a plain file and can never be reached, so the failure comes from
    // the copy and not from finding the volume. Even then the attachment that belongs to someone
    // else must stay.
    auto failing = AssetWithExtract("DMG", image_, profile_.Dir() + "/file/install");
    ASSERT_TRUE(failing);
    PdmLogCapture log;
    EXPECT_EQ(Extract(*failing), pdm::kActionFailed);
    failing.reset();
    EXPECT_EQ(Mounted(), std::vector<std::string>{elsewhere});
}

// A volume whose server stops answering fails the copy within a bound and is taken down.
TEST_F(DmgAsset, AVolumeThatStopsAnsweringFailsTheCopyWithinABound) {
    // Cut down to 1.5 seconds so that the test need not wait long; TearDown sets it back.
    pdm::testhooks::SetVolumeStallBound(std::chrono::milliseconds(1500));
    pid_t stopped = 0;
    // Runs between the attach and the copy. A server stopped here leaves the volume mounted while
    // reads from it get no answer, which is what the bound has to end.
    pdm::testhooks::SetAfterAttach([&](const std::string&) {
        for (const auto& image : Attached())
            if (image.serverPid > 0 && ::kill(image.serverPid, SIGSTOP) == 0) stopped = image.serverPid;
    });
    const std::string destination = profile_.Dir() + "/install";
    auto asset = AssetWithExtract("DMG", image_, destination);
    ASSERT_TRUE(asset);
    PdmLogCapture log;
    EXPECT_EQ(Extract(*asset), pdm::kActionFailed);
    // If no server had been stopped, the failure above would have some other cause and prove
    // nothing about the bound.
    EXPECT_NE(stopped, 0) << "no server was found to stop";
    EXPECT_FALSE(fs::exists(destination + "/read me.txt"));
    asset.reset();
    EXPECT_TRUE(Mounted().empty());
    EXPECT_TRUE(Attached().empty());
}

// A handed-over image the tool cannot attach fails: no image attached elsewhere is taken for it by
// its name.
TEST_F(DmgAsset, AHandedOverImageThatCannotBeAttachedIsNeverLookedUpByName) {
    const std::string elsewhere = profile_.Dir() + "/Volumes/Package";
    AttachElsewhere(elsewhere);
    lumaris::testing::LogCapture quiet;

    const std::string destination = profile_.Dir() + "/install";
    auto asset = AssetWithExtract("DMG", image_, destination);
    ASSERT_TRUE(asset);
    const int held = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // This is all that differs from AnImageAttachedElsewhereIsUsedThereAndLeftAttached. Given a
    // path alone, the volume mounted elsewhere is used; given a descriptor, the asset must fail,
    // because a match by name would not prove that it is the same file.
    asset->setLocalFile(held, std::nullopt);
    EXPECT_EQ(Extract(*asset), pdm::kActionFailed);
    EXPECT_FALSE(dynamic_cast<pdm::DMGAsset*>(asset.get())->isCopied());
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(TempEntries().empty());
    asset.reset();
    ASSERT_EQ(Attached().size(), 1u);
}

// An image whose volume's entries are writable by anyone: copied without write for group and others.
TEST_F(DmgAsset, TheVolumesEntriesAreCopiedWithoutWriteForGroupOrOthers) {
    PlantModeRows(content_);
    // The volume's own folder writable by its group (which holds no one else: an image is made from no
    // folder others may change).
    ASSERT_EQ(::chmod(content_.c_str(), 0775), 0);
    // SetUp built the image before the mode rows were planted, so it has to be made again to hold
    // them.
    MakeImage(content_, image_);
    const std::string install = profile_.Dir() + "/install";
    auto asset = AssetWithExtract("DMG", image_, install);
    ASSERT_TRUE(asset);
    PdmLogCapture log;
    ASSERT_EQ(Extract(*asset), pdm::kActionDone);
    EXPECT_TRUE(log.Problems().empty());
    ExpectModeRows(install);
    EXPECT_EQ(Mode(install), 0755u);
    ExpectVolumeAt(install);
}

// The attach fails, so there is no volume to copy from: no attachment, no mount folder and not
// even an empty destination may be left.
TEST_F(DmgAsset, AFileThatIsNoImageFails) {
    const std::string notImage = profile_.Dir() + "/plain.dmg";
    WriteFile(notImage, "not an image");
    auto asset = AssetWithExtract("DMG", notImage, profile_.Dir() + "/install");
    ASSERT_TRUE(asset);
    lumaris::testing::LogCapture quiet;
    EXPECT_EQ(Extract(*asset), pdm::kActionFailed);
    EXPECT_FALSE(dynamic_cast<pdm::DMGAsset*>(asset.get())->isCopied());
    EXPECT_TRUE(Attached().empty());
    EXPECT_TRUE(TempEntries().empty());
    EXPECT_FALSE(fs::exists(profile_.Dir() + "/install"));
}

// The mount folder is made only in a temporary folder no one but root (this user) may change: any
// other is refused with a clear reason before anything is made, and a link the person puts at the
// fresh name is never followed.
TEST_F(DmgAsset, TheMountFolderIsMadeOnlyWhereNoOneElseMayChangeIt) {
    constexpr uid_t kPerson = 1000;
    const bool root = ::geteuid() == 0;
    // Stands for a file of root's that a link planted at the mount folder's name would lead to. If
    // the code followed the link while setting up its folder, this file's mode would change.
    const std::string secret = profile_.Dir() + "/secret.key";
    WriteFile(secret, "root's");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string destination = profile_.Dir() + "/install";
    struct Row {
        const char* name;
        bool needsRoot;
        // Makes the temporary folder; the folder that holds its entries.
        std::function<std::string()> make;
        const char* reason;
        const char* refused = "is refused for a mount folder";  // how the line says it
    };
    const std::string theirs = profile_.Dir() + "/persons-tmp";
    const std::vector<Row> rows = {
        {"the person's tmp folder", true,
         [&] {
             EXPECT_EQ(::chown(TempFolder().c_str(), kPerson, kPerson), 0);
             return TempFolder();
         },
         "user 1000's folder"},
        {"a tmp folder open to all, not sticky", false,
         [&] {
             EXPECT_EQ(::chmod(TempFolder().c_str(), 0777), 0);
             return TempFolder();
         },
         "that every user (mode 0777, not sticky) may change",
         "cannot reach the temporary folder"},
        {"tmp a link to the person's folder", true,
         [&] {
             MakeDirs(theirs);
             EXPECT_EQ(::chown(theirs.c_str(), kPerson, kPerson), 0);
             fs::remove_all(TempFolder());
             EXPECT_EQ(::symlink(theirs.c_str(), TempFolder().c_str()), 0);
             return theirs;
         },
         "user 1000's folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !root) continue;  // another user's folder needs root to make
        const std::string holder = row.make();
        bool planted = false;
        // Would run just after the mount folder is made and put a link to the secret in its place.
        // The refusal has to come earlier, so planted staying false shows that no folder was made
        // at all.
        lumaris::platform::homefiles::testhooks::SetAfterOwnFolderMade([&](const std::string& made) {
            planted = ::rename(made.c_str(), (made + ".away").c_str()) == 0 &&
                      ::symlink(secret.c_str(), made.c_str()) == 0;
        });
        auto asset = AssetWithExtract("DMG", image_, destination);
        ASSERT_TRUE(asset);
        PdmLogCapture log;
        EXPECT_EQ(Extract(*asset), pdm::kActionFailed);
        asset.reset();
        lumaris::platform::homefiles::testhooks::SetAfterOwnFolderMade({});
        EXPECT_FALSE(planted) << "the mount folder was made in a temporary folder another user may change";
        EXPECT_EQ(Mode(secret), 0600u) << "root's file was given the mount folder's mode";
        EXPECT_EQ(ReadFile(secret), "root's");
        bool said = false;
        // One and the same line has to carry all three parts: what could not be made, that the
        // folder is refused, and why.
        for (const auto& line : log.Problems())
            said = said || (line.message.find("Cannot make the disk image's mount folder") != std::string::npos &&
                            line.message.find(row.refused) != std::string::npos &&
                            line.message.find(row.reason) != std::string::npos);
        EXPECT_TRUE(said) << "no line says why the temporary folder was refused";
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(holder)) left.push_back(entry.path().string());
        EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << left[0];
        EXPECT_TRUE(Mounted().empty());
        EXPECT_TRUE(Attached().empty());
        EXPECT_FALSE(fs::exists(destination));
        // Back to a temporary folder of this user's own for the next row.
        fs::remove_all(TempFolder());
        // In the link row TempFolder is only a link and removing it leaves the person's folder
        // standing, so that one is removed by its own path. In the other rows it does not exist,
        // and remove_all accepts that.
        fs::remove_all(theirs);
        MakeDirs(TempFolder());
    }
}

// A system root without its temporary folder gets a sticky one, as a manifest run's does, and the
// image's volume is copied.
TEST_F(DmgAsset, AMissingTemporaryFolderIsMadeStickyAsAManifestRunsIs) {
    fs::remove_all(TempFolder());
    const std::string work = profile_.Dir() + "/work";
    MakeDirs(work);
    auto asset = AssetWithExtract("DMG", image_, work);
    ASSERT_TRUE(asset);
    PdmLogCapture log;
    EXPECT_EQ(Extract(*asset), pdm::kActionDone);
    for (const auto& line : log.Problems())
        ADD_FAILURE() << line.message;
    ExpectVolumeAt(work);
    asset.reset();
    struct stat st {};
    ASSERT_EQ(::lstat(TempFolder().c_str(), &st), 0);
    // The sticky bit makes the folder usable by everyone while an entry can be renamed or removed
    // only by its owner, the folder's owner or root. That is why this 01777 is accepted where a
    // plain 0777 is refused.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(TempEntries().empty());
    EXPECT_TRUE(Mounted().empty());
}

// A mount folder moved with a folder above it (its temporary folder lies in a folder someone else
// may change): the volume is still unmounted by its identity, nothing stays mounted, and the folder
// made goes from where it was moved to.
TEST_F(DmgAsset, AMovedMountFolderIsUnmountedByItsIdentityAndRemoved) {
    struct Row {
        const char* name;
        bool beforeTheCopy;  // moved once the volume is attached; else once it was copied
    };
    int index = 0;
    for (const Row& row : {Row{"moved once attached", true}, Row{"moved once copied", false}}) {
        SCOPED_TRACE(row.name);
        const std::string above = profile_.Dir() + "/above" + std::to_string(index++);
        MakeDirs(above + "/tmp");
        ASSERT_EQ(::chmod((above + "/tmp").c_str(), 0755), 0);
        fs::remove_all(TempFolder());
        // The temporary folder is reached through a link into above, so renaming above moves the
        // mount folder, with the volume on it, while the path the asset remembers stops leading
        // there.
        ASSERT_EQ(::symlink((above + "/tmp").c_str(), TempFolder().c_str()), 0);
        const std::string moved = above + ".moved";
        const auto move = [&] { ASSERT_EQ(::rename(above.c_str(), moved.c_str()), 0); };
        if (row.beforeTheCopy) pdm::testhooks::SetAfterAttach([&](const std::string&) { move(); });
        // index has already moved on, so the first row pairs above0 with install1. The numbers
        // only need to differ between rows.
        const std::string destination = profile_.Dir() + "/install" + std::to_string(index);
        auto asset = AssetWithExtract("DMG", image_, destination);
        ASSERT_TRUE(asset);
        lumaris::testing::LogCapture quiet;
        PdmLogCapture log;
        const int32_t result = Extract(*asset);
        pdm::testhooks::SetAfterAttach({});
        // Only the row that moves the folder after the copy fixes the result. For the other, the
        // copy may succeed or fail; what counts is that the volume is unmounted and the folder
        // removed.
        if (!row.beforeTheCopy) {
            EXPECT_EQ(result, pdm::kActionDone);
            ASSERT_EQ(Mounted().size(), 1u);
            move();
        }
        // Proves that the move took place. In the first row it happens inside the hook, which
        // would not have run if the attach had failed.
        ASSERT_FALSE(fs::exists(above));
        asset.reset();
        EXPECT_TRUE(Mounted().empty()) << "left mounted: " << (Mounted().empty() ? "" : Mounted()[0]);
        EXPECT_TRUE(Attached().empty());
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(moved + "/tmp")) left.push_back(entry.path().string());
        EXPECT_TRUE(left.empty()) << "the mount folder stays: " << left[0];
        // Takes down whatever a failed row left mounted, which would otherwise also spoil the next
        // row's checks.
        UnmountLeftovers();
        fs::remove(TempFolder());
        MakeDirs(TempFolder());
    }
}

// A failed attach or copy of the volume says why, in the run's log.
TEST_F(DmgAsset, AFailedAttachOrCopySaysWhy) {
    struct Row {
        const char* name;
        std::function<std::string()> image;
        std::vector<const char*> says;
    };
    const std::vector<Row> rows = {
        {"a file that is no image",
         [&] {
             const std::string path = profile_.Dir() + "/plain.dmg";
             WriteFile(path, "not an image");
             return path;
         },
         {"Cannot attach the disk image", "not recognized", "shorter than an image's trailer"}},
        {"a volume whose folders go deeper than the copy goes",
         [&] {
             std::string deep = profile_.Dir() + "/deep";
             // 130 nested folders are two more than the 128 the copy goes down, so the image is
             // valid and attaches, and the copy is what fails.
             for (int level = 0; level < 130; ++level) deep += "/d";
             MakeDirs(deep);
             const std::string path = profile_.Dir() + "/deep.dmg";
             MakeImage(profile_.Dir() + "/deep", path);
             return path;
         },
         {"more than 128 deep"}},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string destination = profile_.Dir() + "/install-why" + std::to_string(index++);
        auto asset = AssetWithExtract("DMG", row.image(), destination);
        ASSERT_TRUE(asset);
        lumaris::testing::LogCapture quiet;
        PdmLogCapture log;
        EXPECT_EQ(Extract(*asset), pdm::kActionFailed);
        asset.reset();
        // The expected words may stand in different lines, so the messages are joined before the
        // search.
        std::string all;
        for (const auto& line : log.Problems()) all += line.message + "\n";
        for (const char* words : row.says) EXPECT_NE(all.find(words), std::string::npos) << all;
        // This is the system's text for ELOOP. The depth limit has to be reported in words of its
        // own and not as a problem with links, of which this volume has none.
        EXPECT_EQ(all.find("Too many levels of symbolic links"), std::string::npos) << all;
        EXPECT_TRUE(Mounted().empty());
    }
}

}  // namespace

namespace {

// The person (uid 1000) swaps a folder of theirs above the temporary folder for one of their own
// that holds a folder at the mount folder's name (or a link there), in a process of their own.
// Whether a line says root's temporary folder is refused in the person's folder.
bool Refused(const PdmLogCapture& log) {
    for (const auto& line : log.Lines())
        if (line.message.find("a folder of root's in a folder of uid 1000's") != std::string::npos) return true;
    return false;
}

// Forks, becomes uid 1000 in the child and runs plant there; the caller gets the pid and has to
// wait for it. plant reports a failed step by exiting with a code of its own, while coming back
// from it means exit code 0. Needs root, since the child gives up root's ids.
pid_t PersonSwapsAbove(const std::string& above, const std::function<void()>& plant) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: dropping the supplementary groups and changing the gid need the
        // rights that setresuid gives away, so the uid goes last.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0)
            ::_exit(3);
        plant();
        ::_exit(0);
    }
    return child;
}

}  // namespace

// The temporary folder is root's (0755) but lies in a folder of the person's: she may move it, so it is
// refused before anything is mounted (the action fails and says why). Were the volume attached, she
// would move root's folder away and put one of theirs at its name, with a folder (or a link to root's
// closed folder) at the mount folder's name: nothing of hers or of root's closed folder is copied.
TEST_F(DmgAsset, APersonsFolderAboveTheTemporaryFolderIsNeverCopiedFrom) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(profile_.Dir().c_str(), 0755), 0);
    const std::string rootsecret = profile_.Dir() + "/rootsecret";
    MakeDirs(rootsecret);
    ASSERT_EQ(::chmod(rootsecret.c_str(), 0700), 0);
    WriteFile(rootsecret + "/secret.key", "root's key");
    ASSERT_EQ(::chmod((rootsecret + "/secret.key").c_str(), 0600), 0);
    struct Row {
        const char* name;
        bool link;
    };
    int index = 0;
    for (const Row& row : {Row{"a folder of the person's", false}, Row{"a link to root's closed folder", true}}) {
        SCOPED_TRACE(row.name);
        const std::string above = profile_.Dir() + "/above" + std::to_string(index++);
        MakeDirs(above + "/tmp");
        ASSERT_EQ(::chmod((above + "/tmp").c_str(), 0755), 0);
        ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
        // The tmp folder inside stays root's with mode 0755, so the person cannot change what is
        // in it. Owning the folder above is enough, though, to rename tmp as a whole.
        ASSERT_EQ(::chown(above.c_str(), 1000, 1000), 0);
        fs::remove_all(TempFolder());
        ASSERT_EQ(::symlink((above + "/tmp").c_str(), TempFolder().c_str()), 0);
        pid_t person = 0;
        // Expected not to run, as the refusal comes before the attach. It plays out what the
        // person could do if it did run, so that the checks on the destination would then show
        // root copying the wrong folder.
        pdm::testhooks::SetAfterAttach([&](const std::string& mountPoint) {
            // The last part of the mount point's path, which is the name the planted folder or
            // link must have to be found in place of the real one.
            const std::string guid = mountPoint.substr(mountPoint.find_last_of('/') + 1);
            person = PersonSwapsAbove(above, [&] {
                // Root's temporary folder is an entry of the person's folder: renamed away.
                if (::rename((above + "/tmp").c_str(), (above + "/tmp.away").c_str()) != 0) ::_exit(4);
                if (::mkdir((above + "/tmp").c_str(), 0755) != 0) ::_exit(5);
                const std::string planted = above + "/tmp/" + guid;
                if (row.link) {
                    if (::symlink(rootsecret.c_str(), planted.c_str()) != 0) ::_exit(6);
                } else {
                    if (::mkdir(planted.c_str(), 0755) != 0) ::_exit(6);
                    const int fd = ::open((planted + "/evil.sh").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
                    if (fd < 0 || ::write(fd, "#!/bin/sh\nid\n", 13) != 13) ::_exit(7);
                    ::close(fd);
                }
            });
            int status = 0;
            ::waitpid(person, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the person's swap failed: " << status;
        });
        const std::string destination = profile_.Dir() + "/install" + std::to_string(index);
        auto asset = AssetWithExtract("DMG", image_, destination);
        ASSERT_TRUE(asset);
        lumaris::testing::LogCapture quiet;
        PdmLogCapture log;
        const int32_t result = Extract(*asset);
        pdm::testhooks::SetAfterAttach({});
        asset.reset();
        // Checked before the result code, because this is the harm itself: content of the
        // person's, or of root's closed folder, in a destination that root filled.
        EXPECT_FALSE(fs::exists(destination + "/evil.sh")) << "root copied the person's folder (result " << result << ")";
        EXPECT_FALSE(fs::exists(destination + "/secret.key")) << "root copied its closed folder through the person's link";
        EXPECT_NE(result, pdm::kActionDone);
        EXPECT_TRUE(Refused(log)) << "no line says the temporary folder is refused";
        // person is set only inside the hook, so 0 means that no volume was attached.
        EXPECT_EQ(person, 0) << "the volume was attached";
        EXPECT_TRUE(Mounted().empty());
        UnmountLeftovers();
        fs::remove(TempFolder());
        MakeDirs(TempFolder());
    }
}

// No hook: the person's own process watches root's temporary folder in their folder and,
// once a volume shows mounted on a new folder there, swaps the temporary folder for theirs.
TEST_F(DmgAsset, ARacingPersonNeverHasTheirFolderCopied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(profile_.Dir().c_str(), 0755), 0);
    int won = 0;
    constexpr int kRuns = 3;
    for (int run = 0; run < kRuns; ++run) {
        const std::string above = profile_.Dir() + "/race" + std::to_string(run);
        MakeDirs(above + "/tmp");
        ASSERT_EQ(::chmod((above + "/tmp").c_str(), 0755), 0);
        ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
        ASSERT_EQ(::chown(above.c_str(), 1000, 1000), 0);
        fs::remove_all(TempFolder());
        ASSERT_EQ(::symlink((above + "/tmp").c_str(), TempFolder().c_str()), 0);
        // Root's side runs at the same time as this child, so the outcome depends on real timing.
        // The child looks for the mounted folder for up to 20 seconds and exits with 9 if none
        // turns up; its other codes mark the step that failed.
        const pid_t person = PersonSwapsAbove(above, [&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < end) {
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(above + "/tmp", ec)) {
                    const std::string at = entry.path().string();
                    bool mounted = false;
                    // The folder alone is not enough. Only when the kernel shows a volume on it is
                    // the swap worth making, because by then root is about to read from that path.
                    for (const auto& m : di::ParseMountInfo(di::ReadMountInfo())) mounted = mounted || m.mountPoint == at;
                    if (!mounted) continue;
                    const std::string guid = entry.path().filename().string();
                    // Ready beforehand: a folder of theirs holding one at the mount folder's name.
                    const std::string prep = above + "/prep";
                    if (::mkdir(prep.c_str(), 0755) != 0 || ::mkdir((prep + "/" + guid).c_str(), 0755) != 0) ::_exit(6);
                    const int fd = ::open((prep + "/" + guid + "/evil.sh").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
                    if (fd < 0 || ::write(fd, "#!/bin/sh\nid\n", 13) != 13) ::_exit(7);
                    ::close(fd);
                    // The image tool's attach (its command line names the folder): found, then waited for.
                    std::string tool;
                    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
                        const std::string cmd = ReadFile(proc.path().string() + "/cmdline");
                        // The keeper (a session of its own) has the same command line: the tool is not a session leader.
                        const std::string st = ReadFile(proc.path().string() + "/stat");
                        // In /proc's stat the command name stands in parentheses and may itself
                        // hold spaces or a closing parenthesis, so the fields are read from after
                        // the last one. There come the state, the parent, the process group and
                        // the session, of which only the session is used.
                        const size_t close = st.rfind(')');
                        int pid = 0, sid = 0, ppid = 0, pgrp = 0;
                        char state = 0;
                        if (close == std::string::npos ||
                            std::sscanf(st.c_str(), "%d", &pid) != 1 ||
                            std::sscanf(st.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4)
                            continue;
                        if (cmd.find("attach") != std::string::npos && cmd.find(guid) != std::string::npos && sid != pid)
                            tool = proc.path().string();
                    }
                    struct stat gone {};
                    // Spins without a pause until the tool's entry in /proc is gone, so that the
                    // swap follows the end of the attach as closely as possible. It is passed over
                    // if no tool was found, and the 20-second limit holds here too.
                    while (!tool.empty() && ::stat(tool.c_str(), &gone) == 0 && std::chrono::steady_clock::now() < end) {
                    }
                    // With the replacement prepared beforehand, the swap is just two renames, and
                    // the time in which the name is missing is very short.
                    if (::rename((above + "/tmp").c_str(), (above + "/tmp.away").c_str()) != 0) ::_exit(4);
                    if (::rename(prep.c_str(), (above + "/tmp").c_str()) != 0) ::_exit(5);
                    ::_exit(0);
                }
            }
            ::_exit(9);
        });
        const std::string destination = profile_.Dir() + "/rinstall" + std::to_string(run);
        auto asset = AssetWithExtract("DMG", image_, destination);
        ASSERT_TRUE(asset);
        lumaris::testing::LogCapture quiet;
        PdmLogCapture log;
        const int32_t result = Extract(*asset);
        asset.reset();
        int status = 0;
        ::kill(person, SIGKILL);
        ::waitpid(person, &status, 0);
        const bool copiedTheirs = fs::exists(destination + "/evil.sh");
        won += copiedTheirs ? 1 : 0;
        // Root's temporary folder in hers is refused before anything is mounted.
        EXPECT_NE(result, pdm::kActionDone) << "run " << run;
        EXPECT_TRUE(Refused(log)) << "run " << run << ": no line says the temporary folder is refused";
        // Two ends are good: killed while still watching, or exit code 0 after a completed swap.
        // Any other code means that the person's side broke down and the run tested nothing.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "run " << run << ": the person's process failed: " << status;
        EXPECT_TRUE(Mounted().empty());
        UnmountLeftovers();
        fs::remove(TempFolder());
        MakeDirs(TempFolder());
    }
    // Counted over the runs so that the message tells how often the race was lost, and not just
    // that it happened.
    EXPECT_EQ(won, 0) << "root copied the person's folder in " << won << " of " << kRuns << " runs";
}
