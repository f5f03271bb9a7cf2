#include "signin/http/ZolSSOHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "signin/base/ZolFileWatcher.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/tests/SsoTestSupport.h"
#include "signin/platform/NotificationFiles.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace sso_tests {
namespace {

namespace zi = orvex::zol::internal;

TEST_F(SsoTest, PathsLieInTheConsoleUsersOrvexFolder) {
    handler_ = ZolSSOHandler::Initialize({}, {});
    EXPECT_EQ(handler_->FlagFilePath(), Folder() + "/" + zi::kSignOnNotificationFileName);
    EXPECT_EQ(handler_->StatusFilePath(), Folder() + "/.orvexstatusnotification");
    struct stat st {};
    ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

struct ContentCase {
    bool statusFile;
    const char* content;
    std::vector<int> triggers;
    int statusCalls;
    bool acted;
};

const ContentCase kContentCases[] = {
    {false, "SIGNIN", {3}, 0, true},
    {false, "SIGNOUT", {2}, 0, true},
    {true, "NEWDT", {4}, 1, true},
    {true, "TAV_ACTIVE", {}, 1, true},
    {false, "SIGNIN\n", {}, 0, false},
    {false, "signin", {}, 0, false},
    {false, "", {}, 0, false},
};

// Each content, written in place and replaced by rename, after a quiet period: delivered at once.
TEST_F(SsoTest, EachContentGivesItsCallsTable) {
    for (bool byRename : {false, true}) {
        for (const auto& c : kContentCases) {
            SCOPED_TRACE(std::string(byRename ? "rename " : "in place ") + "'" + c.content + "'");
            hooks::ResetDebounce();
            rec_.Clear();
            Start();
            const std::string& path = c.statusFile ? handler_->StatusFilePath() : handler_->FlagFilePath();
            if (byRename)
                WriteByRename(path, c.content);
            else
                WriteInPlace(path, c.content);
            ASSERT_TRUE(rec_.WaitChange(c.content));
            ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
            EXPECT_EQ(rec_.Triggers(), c.triggers);
            EXPECT_EQ(rec_.StatusCalls(), c.statusCalls);
            bool acted = false;
            for (auto& change : rec_.Changes()) acted = acted || change.acted;
            EXPECT_EQ(acted, c.acted);
            handler_->Stop();
        }
    }
    // Unknown contents leave an error line with the content.
    auto lines = signin_tests::LinesWith(scope_.DefaultLog(), "ProcessSSOFileData: Unknown ZOLU flag content: signin");
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(SsoTest, UnknownContentIsLookedAtAgainAtTheNextEvent) {
    MakeFolder();
    WriteInPlace(Folder() + "/" + zi::kSignOnNotificationFileName, "");  // no create event later
    Start();
    WriteInPlace(handler_->FlagFilePath(), "SIGNIN\n");
    ASSERT_TRUE(rec_.WaitChange("SIGNIN\n"));
    size_t seen = rec_.Changes().size();
    ASSERT_EQ(::chmod(handler_->FlagFilePath().c_str(), 0640), 0);  // same time stamp, same content
    ASSERT_TRUE(rec_.WaitChange("SIGNIN\n", seen));
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_TRUE(rec_.Triggers().empty());
    EXPECT_EQ(signin_tests::LinesWith(scope_.DefaultLog(), "Unknown ZOLU flag content: SIGNIN").size(), 2u);
}

TEST_F(SsoTest, HandledContentIsNotActedOnTwice) {
    MakeFolder();
    WriteInPlace(Folder() + "/" + zi::kSignOnNotificationFileName, "");
    Start();
    WriteInPlace(handler_->FlagFilePath(), "SIGNIN");
    ASSERT_TRUE(rec_.WaitTriggers(1));
    ASSERT_TRUE(rec_.WaitActed(1));
    size_t seen = rec_.Changes().size();
    ASSERT_EQ(::chmod(handler_->FlagFilePath().c_str(), 0640), 0);
    ASSERT_TRUE(rec_.WaitChange("SIGNIN", seen));
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    const auto changes = rec_.Changes();
    for (size_t i = seen; i < changes.size(); ++i) EXPECT_FALSE(changes[i].acted) << i;
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{3});
}

// Other files of the folder and a vanished file: nothing. The status file's change that follows
// is the first thing looked at.
TEST_F(SsoTest, OtherFilesAndVanishedFilesDoNothing) {
    MakeFolder();
    WriteInPlace(Folder() + "/" + zi::kSignOnNotificationFileName, "SIGNOUT");
    Start();
    WriteInPlace(Folder() + "/other", "SIGNIN");
    WriteInPlace(Folder() + "/" + zi::kSignOnNotificationFileNameV2, "SIGNIN");
    ASSERT_EQ(::unlink(handler_->FlagFilePath().c_str()), 0);
    WriteInPlace(handler_->StatusFilePath(), "TAV_ACTIVE");
    ASSERT_TRUE(rec_.WaitChange("TAV_ACTIVE"));
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    for (auto& change : rec_.Changes()) EXPECT_EQ(change.content, "TAV_ACTIVE");
    EXPECT_TRUE(rec_.Triggers().empty());
    EXPECT_EQ(rec_.StatusCalls(), 1);
    // Once it is back, its next change is handled.
    WriteInPlace(handler_->FlagFilePath(), "SIGNIN");
    ASSERT_TRUE(rec_.WaitTriggers(1));
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{3});
}

// Writes whose time stamps share a second (set by hand, files renamed into place): each later
// stamp is acted on; an equal stamp with another content is a later write; an older one is not.
TEST_F(SsoTest, NanosecondTimeStampsTable) {
    Start();
    const int64_t base = (static_cast<int64_t>(::time(nullptr)) + 30) * 1000000000;  // after the start
    const struct {
        const char* content;
        int64_t offset;  // nanoseconds after base
        bool acted;
    } steps[] = {
        {"SIGNIN", 100, true},
        {"SIGNOUT", 200, true},  // same second
        {"SIGNIN", 200, true},   // same stamp, other content
        {"SIGNIN", 200, false},  // nothing new
        {"SIGNOUT", 150, false}, // older
        {"SIGNOUT", 999999999, true},
    };
    std::string path = handler_->FlagFilePath();
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.content) + " +" + std::to_string(s.offset));
        size_t seen = rec_.Changes().size();
        std::string temp = path + ".tmp";
        WriteInPlace(temp, s.content);
        int64_t stamp = base + s.offset;
        timespec times[2] = {{stamp / 1000000000, stamp % 1000000000}, {stamp / 1000000000, stamp % 1000000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
        ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
        ASSERT_TRUE(rec_.WaitChange(s.content, seen));
        EXPECT_EQ(rec_.Changes().back().acted, s.acted);
    }
}

TEST_F(SsoTest, LinkInPlaceOfTheFlagFileIsIgnored) {
    Start();
    WriteInPlace(Folder() + "/target", "SIGNIN");
    ASSERT_EQ(::symlink((Folder() + "/target").c_str(), handler_->FlagFilePath().c_str()), 0);
    ASSERT_EQ(::chmod((Folder() + "/target").c_str(), 0640), 0);  // through the link: an event for it
    WriteInPlace(handler_->StatusFilePath(), "NEWDT");
    ASSERT_TRUE(rec_.WaitChange("NEWDT"));
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    for (auto& change : rec_.Changes()) EXPECT_EQ(change.content, "NEWDT");
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{4});
}

// The flag file's time is looked at on the name itself: a link put at the name after the file was
// read never has its target's time taken (root would learn when a file it alone reaches changed).
TEST_F(SsoTest, ALinkPutAtTheNameAfterTheReadLendsNoTime) {
    MakeFolder();
    const std::string target = Folder() + "/target";
    WriteInPlace(target, "SIGNIN");
    const int64_t later = (static_cast<int64_t>(::time(nullptr)) + 60);
    const timespec newer[2] = {{later, 0}, {later, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), newer, 0), 0);
    Start();
    const std::string flag = handler_->FlagFilePath();
    bool swapped = false;
    hooks::SetBeforeChangeHook([&] {
        if (swapped) return;
        swapped = true;
        const std::string link = flag + ".link";
        ::symlink(target.c_str(), link.c_str());
        ::rename(link.c_str(), flag.c_str());
    });
    // An old write: read as it is, then the name becomes a link to the newer file.
    const std::string temp = flag + ".tmp";
    WriteInPlace(temp, "SIGNIN");
    const timespec old[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), old, 0), 0);
    ASSERT_EQ(::rename(temp.c_str(), flag.c_str()), 0);
    ASSERT_TRUE(rec_.WaitChange("SIGNIN"));
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    hooks::SetBeforeChangeHook({});
    EXPECT_TRUE(swapped);
    for (auto& change : rec_.Changes()) EXPECT_FALSE(change.acted);
    EXPECT_TRUE(rec_.Triggers().empty());
}

// Debounce with a period that never comes due by itself: after a delivery, later events wait; the
// latest trigger is the one delivered.
TEST_F(SsoTest, EventsAfterADeliveryWaitAndTheLatestWins) {
    Start();
    WriteInPlace(handler_->FlagFilePath(), "SIGNIN");
    ASSERT_TRUE(rec_.WaitTriggers(1));
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    WriteInPlace(handler_->FlagFilePath(), "SIGNOUT");
    ASSERT_TRUE(rec_.WaitChange("SIGNOUT"));
    size_t seen = rec_.Changes().size();
    WriteInPlace(handler_->FlagFilePath(), "SIGNIN");
    ASSERT_TRUE(rec_.WaitChange("SIGNIN", seen));
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{3});  // both still waiting
    hooks::FireDebounceNow();
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_EQ(rec_.Triggers(), (std::vector<int>{3, 3}));
}

TEST_F(SsoTest, NewDeviceTokenRunsStatusCallbackThenTrigger4) {
    Start();
    WriteByRename(handler_->StatusFilePath(), "NEWDT");
    ASSERT_TRUE(rec_.WaitTriggers(1));
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_EQ(rec_.StatusCalls(), 1);
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{4});
}

// The real period: after a delivery, "SIGNOUT" comes once the 5 s have passed.
TEST_F(SsoTest, RealFiveSecondDebounce) {
    hooks::SetDebouncePeriod(std::chrono::milliseconds(5000));
    Start();
    WriteInPlace(handler_->FlagFilePath(), "SIGNIN");
    ASSERT_TRUE(rec_.WaitTriggers(1));
    WriteInPlace(handler_->FlagFilePath(), "SIGNOUT");
    ASSERT_TRUE(rec_.WaitTriggers(2));
    EXPECT_EQ(rec_.Triggers(), (std::vector<int>{3, 2}));
}

// Stop while a debounced call waits: it is never made. Repeated.
TEST_F(SsoTest, StopDuringDebounceWaitDropsTheCallRepeated) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        hooks::ResetDebounce();
        rec_.Clear();
        Start();
        WriteInPlace(handler_->FlagFilePath(), round % 2 ? "SIGNIN" : "SIGNOUT");
        ASSERT_TRUE(rec_.WaitTriggers(1));
        WriteInPlace(handler_->FlagFilePath(), round % 2 ? "SIGNOUT" : "SIGNIN");
        ASSERT_TRUE(rec_.WaitChange(round % 2 ? "SIGNOUT" : "SIGNIN"));
        handler_->Stop();
        ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
        EXPECT_EQ(rec_.Triggers().size(), 1u);
    }
}

// Stop right after (or racing with) the start returns at once; repeated.
TEST_F(SsoTest, StopRightAfterStartReturnsRepeated) {
    for (int round = 0; round < 200; ++round) {
        auto handler = ZolSSOHandler::Initialize(rec_.Auth(), rec_.Status());
        auto done = std::async(std::launch::async, [&] {
            handler->StartWatching();
            handler->Stop();
        });
        ASSERT_EQ(done.wait_for(kHang), std::future_status::ready) << "round " << round;
        EXPECT_FALSE(handler->IsWatching());
    }
}

TEST_F(SsoTest, StopFromAnotherThreadWhileStartingRepeated) {
    for (int round = 0; round < 100; ++round) {
        auto handler = ZolSSOHandler::Initialize(rec_.Auth(), rec_.Status());
        handler->StartWatching();
        auto stop = std::async(std::launch::async, [&] { handler->Stop(); });
        ASSERT_EQ(stop.wait_for(kHang), std::future_status::ready) << "round " << round;
    }
}

TEST_F(SsoTest, SecondInitializeStopsTheHandlerInUse) {
    Start();
    auto first = handler_;
    Recorder other;
    handler_ = ZolSSOHandler::Initialize(other.Auth(), other.Status());
    EXPECT_FALSE(first->IsWatching());
    EXPECT_NE(first, handler_);
    ++starts_;
    handler_->StartWatching();
    ASSERT_TRUE(rec_.WaitWatching(starts_));
    WriteInPlace(handler_->FlagFilePath(), "SIGNIN");
    ASSERT_TRUE(other.WaitTriggers(1));
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_TRUE(rec_.Triggers().empty());
    EXPECT_EQ(other.Triggers(), std::vector<int>{3});
    handler_->Stop();
}

// A handler stopped while its debounced call waits leaves no stuck state: the next one delivers.
TEST_F(SsoTest, NextHandlerDeliversAfterAStoppedOnesWait) {
    Start();
    WriteInPlace(handler_->FlagFilePath(), "SIGNIN");
    ASSERT_TRUE(rec_.WaitTriggers(1));
    WriteInPlace(handler_->FlagFilePath(), "SIGNOUT");
    ASSERT_TRUE(rec_.WaitChange("SIGNOUT"));
    Start();  // stops the first
    size_t seen = rec_.Changes().size();
    WriteInPlace(handler_->FlagFilePath(), "SIGNIN");
    ASSERT_TRUE(rec_.WaitChange("SIGNIN", seen));
    hooks::FireDebounceNow();
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_EQ(rec_.Triggers(), (std::vector<int>{3, 3}));
}

TEST_F(SsoTest, NoCallbacksSetChangesAreLoggedOnly) {
    handler_ = ZolSSOHandler::Initialize({}, {});
    ++starts_;
    handler_->StartWatching();
    ASSERT_TRUE(rec_.WaitWatching(starts_));
    WriteInPlace(handler_->StatusFilePath(), "NEWDT");
    ASSERT_TRUE(rec_.WaitChange("NEWDT"));
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_EQ(signin_tests::LinesWith(scope_.DefaultLog(), "ZOLU new device token detected").size(), 1u);
}

// A sandboxed declaration: the container's flag file is watched; the user folder's status file is not.
TEST_F(SsoTest, SandboxedDeclarationWatchesTheContainersFlagFile) {
    struct Declared {
        Declared() { zi::ZolLibFactory::GetInstance()->SetAppSandboxed(true); }
        ~Declared() { zi::ZolLibFactory::GetInstance()->SetAppSandboxed(false); }
    } declared;
    Json::Value processHome(Json::objectValue);
    processHome["processHome"] = scope_.Profile().Dir() + "/process-home";
    lumaris::testing::MakeDirs(processHome["processHome"].asString());
    scope_.Profile().Update(processHome);
    std::string container;
    ASSERT_EQ(zi::OSUtils::GetSandboxedNotificationFilePath(container), 0);
    Start();
    EXPECT_EQ(handler_->FlagFilePath(), container);
    WriteInPlace(handler_->StatusFilePath(), "NEWDT");
    WriteInPlace(container, "SIGNIN");
    ASSERT_TRUE(rec_.WaitTriggers(1));
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{3});
    EXPECT_EQ(rec_.StatusCalls(), 0);
    for (auto& change : rec_.Changes()) EXPECT_EQ(change.content, "SIGNIN");
}

// The files' folder removed and made again (or moved away and made again): the new folder is the
// one watched, and a change in it is acted on.
TEST_F(SsoTest, AFolderMadeAgainIsWatched) {
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved away" : "removed");
        hooks::ResetDebounce();
        rec_.Clear();
        MakeFolder();
        Start();
        if (moved)
            ASSERT_EQ(::rename(Folder().c_str(), (Folder() + ".old").c_str()), 0);
        else
            std::filesystem::remove_all(Folder());
        MakeFolder();
        WriteInPlace(handler_->FlagFilePath(), "SIGNIN");
        ASSERT_TRUE(rec_.WaitTriggers(1));
        ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
        EXPECT_EQ(rec_.Triggers(), std::vector<int>{3});
        handler_->Stop();
        std::filesystem::remove_all(Folder() + ".old");
    }
}

// The library's log lines with text, wherever the log file is now (a folder moved away takes it along).
std::vector<std::string> LogLinesAnywhere(const std::string& root, const std::string& text) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename() != "ZOLClient_default.log") continue;
        for (auto& line : signin_tests::LinesWith(it->path().string(), text)) found.push_back(line);
    }
    return found;
}

struct AboveRow {
    const char* id;
    const char* what;
    const char* below;  // the folder moved away, below the home ("" the home itself)
};

const AboveRow kAboveRows[] = {
    {"Home", "the home", ""},
    {"Library", "Library", "/Library"},
    {"ApplicationSupport", "Application Support", "/Library/Application Support"},
    {"Orvex", "Orvex", "/Library/Application Support/Orvex"},
};

void PrintTo(const AboveRow& row, std::ostream* os) { *os << row.what; }

class SsoAboveTest : public SsoTest, public ::testing::WithParamInterface<AboveRow> {};

// A folder from the home down to the files' folder moved away: the watcher logs that the folder is no
// longer at its path; a flag written in the folder moved away is not acted on; once the folders are
// made again, a flag written in the new folder is.
TEST_P(SsoAboveTest, MovedAwayAndMadeAgainTable) {
    // A change made is seen at once; a loaded machine takes far less than this.
    constexpr auto kEventBound = std::chrono::seconds(15);
    const AboveRow& row = GetParam();
    SCOPED_TRACE(std::string(row.what) + " moved away and made again");
    const std::string home = scope_.Profile().Home();
    MakeFolder();
    Start();
    const std::string moved = home + row.below, away = moved + ".away";
    const std::string gone = "StartWatching: " + Folder() + " is no longer at its path";
    // The log file is open before the move (and goes along with the home or Library).
    zi::WithLibraryLogger("Test", [](zi::Logger& log) { log.LogError("", "%s", "before the move"); });
    ASSERT_FALSE(signin_tests::LinesWith(scope_.DefaultLog(), "before the move").empty());
    ASSERT_EQ(::rename(moved.c_str(), away.c_str()), 0);
    lumaris::testing::WaitUntil([&] { return !LogLinesAnywhere(scope_.Profile().Dir(), gone).empty(); },
                                "the log line that " + Folder() + " is no longer at its path", kEventBound);
    WriteInPlace(away + Folder().substr(moved.size()) + "/" + zi::kSignOnNotificationFileName, "SIGNOUT");
    if (!*row.below) {
        ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
        const auto& user = lumaris::platform::Profile::Current()->GetConsoleUser();
        if (::geteuid() == 0 && user) ASSERT_EQ(::chown(home.c_str(), user->uid, user->gid), 0);
    }
    MakeFolder();
    WriteInPlace(handler_->FlagFilePath(), "SIGNIN");
    lumaris::testing::WaitUntil([&] { return !rec_.Triggers().empty(); },
                                "the sign-in call of the flag written in the new folder", kEventBound);
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{3});
    for (auto& change : rec_.Changes()) EXPECT_NE(change.content, "SIGNOUT") << "the folder moved away was read";
    EXPECT_TRUE(LogLinesAnywhere(scope_.Profile().Dir(), "open to other users").empty());
}

INSTANTIATE_TEST_SUITE_P(SsoTest, SsoAboveTest, ::testing::ValuesIn(kAboveRows),
                         [](const ::testing::TestParamInfo<AboveRow>& info) { return info.param.id; });

// Runs the calling test as the person, as a program of theirs would run the watcher: here when this
// process is not root's; run by root, this test program runs the very test again as the console user
// (uid 1000, no other group), whose result is the caller's. True when the caller is to run the test's
// body here.
bool RunHereAsThePerson() {
    if (::geteuid() != 0) return true;
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        ADD_FAILURE() << "/usr/bin/setpriv is missing: the test cannot run as the person";
        return false;
    }
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        ADD_FAILURE() << "cannot tell where this test program is";
        return false;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const auto run =
        lumaris::testing::RunProcess({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
                                      std::string(self, static_cast<size_t>(n)), "--gtest_filter=" + name},
                                     {{"TMPDIR", "/tmp"}}, std::chrono::seconds(120));
    EXPECT_EQ(run.exitCode, 0) << "the test as the person failed:\n" << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos)
        << "the test did not run as the person:\n"
        << run.out << run.err;
    return false;
}

// The watcher run as the person: a folder from the home down given mode 000 (the flag written once
// it has its mode back), or Library given a mode that lets it be passed through but not read (0100,
// 0300; the flag moved in meanwhile is acted on at once: passing through is not reading).
const ModeRow kModeRows[] = {
    {"Library", "/Library", 0, FlagComes::OnceReadable},
    {"ApplicationSupport", "/Library/Application Support", 0, FlagComes::OnceReadable},
    {"LibraryMode0100", "/Library", 0100, FlagComes::MovedInMeanwhile},
    {"LibraryMode0300", "/Library", 0300, FlagComes::MovedInMeanwhile},
};

class SsoModeChangeTest : public SsoTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(SsoModeChangeTest, FlagActedOnOnceTheFolderMayBeReadTable) {
    if (!RunHereAsThePerson()) return;
    FlagActedOnOnceTheFolderMayBeRead(GetParam());
}

INSTANTIATE_TEST_SUITE_P(SsoTest, SsoModeChangeTest, ::testing::ValuesIn(kModeRows), ModeRowName);

// The files' folder goes, comes back and goes again: the watcher's last line about it says that it is
// gone. The folder above the home is a link, taken once as the watch starts and then pointed at a
// folder without the home: the folder made again is no longer at its path by the time it is looked at
// (as one gone again at once is), deterministically.
TEST_F(SsoTest, AFolderGoneAgainIsLoggedAgain) {
    constexpr auto kEventBound = std::chrono::seconds(15);
    const std::string root = scope_.Profile().Root();
    ASSERT_EQ(::rename((root + "/Users").c_str(), (root + "/RealUsers").c_str()), 0);
    ASSERT_EQ(::symlink("RealUsers", (root + "/Users").c_str()), 0);
    MakeFolder();
    Start();
    ASSERT_EQ(::unlink((root + "/Users").c_str()), 0);
    ASSERT_EQ(::mkdir((root + "/NoUsers").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("NoUsers", (root + "/Users").c_str()), 0);
    const std::string real = root + "/RealUsers" + Folder().substr((root + "/Users").size());
    const std::string about = "StartWatching: " + Folder() + " ";
    const std::string gone = about + "is no longer at its path", back = about + "is at its path again";
    auto lastLine = [&] {
        const auto lines = LogLinesAnywhere(scope_.Profile().Dir(), about);
        return lines.empty() ? std::string() : lines.back();
    };
    auto lastSays = [&](const std::string& text) { return lastLine().find(text) != std::string::npos; };
    ASSERT_EQ(::rename(real.c_str(), (real + ".a").c_str()), 0);
    lumaris::testing::WaitUntil([&] { return lastSays(gone); }, "the log line that " + Folder() + " is gone",
                                kEventBound);
    // Made again as the person's own folder (root's watch walks the home as the person).
    ASSERT_EQ(::mkdir((real + ".new").c_str(), 0700), 0);
    ASSERT_EQ(::chown((real + ".new").c_str(), ::getuid() == 0 ? 1000 : ::getuid(),
                      ::getgid() == 0 ? 1000 : ::getgid()),
              0);
    ASSERT_EQ(::rename((real + ".new").c_str(), real.c_str()), 0);
    lumaris::testing::WaitUntil(
        [&] { return !LogLinesAnywhere(scope_.Profile().Dir(), back).empty(); },
        "the log line that " + Folder() + " is back", kEventBound);
    ASSERT_EQ(::rename(real.c_str(), (real + ".b").c_str()), 0);
    lumaris::testing::WaitUntil([&] { return lastSays(gone); },
                                "the last log line about " + Folder() + " to say that it is gone again (it is: " +
                                    lastLine() + ")",
                                kEventBound);
    EXPECT_GE(LogLinesAnywhere(scope_.Profile().Dir(), gone).size(), 2u);
}

struct LinkRow {
    const char* id;
    const char* what;
    // Turns a folder of the home's path into a link to where it is moved.
    void (*link)(const std::string& root, const std::string& home);
    bool watched;
};

const LinkRow kLinkRows[] = {
    {"FolderAboveTheHome", "the folder above the home is a link",
     [](const std::string& root, const std::string&) {
         ASSERT_EQ(::rename((root + "/Users").c_str(), (root + "/RealUsers").c_str()), 0);
         ASSERT_EQ(::symlink("RealUsers", (root + "/Users").c_str()), 0);
     },
     true},
    {"Home", "the home is a link",
     [](const std::string&, const std::string& home) {
         ASSERT_EQ(::rename(home.c_str(), (home + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((home.substr(home.rfind('/') + 1) + ".real").c_str(), home.c_str()), 0);
     },
     false},
};

void PrintTo(const LinkRow& row, std::ostream* os) { *os << row.what; }

class SsoLinkTest : public SsoTest, public ::testing::WithParamInterface<LinkRow> {};

// A link above the home is the system's: the watch starts. The home a link: the watch does not start,
// and the log says why.
TEST_P(SsoLinkTest, WatchStartsOrSaysWhyTable) {
    constexpr auto kStartBound = std::chrono::seconds(15);
    const LinkRow& row = GetParam();
    SCOPED_TRACE(row.what);
    const std::string home = scope_.Profile().Home();
    row.link(scope_.Profile().Root(), home);
    MakeFolder();
    handler_ = ZolSSOHandler::Initialize(rec_.Auth(), rec_.Status());
    ASSERT_FALSE(handler_->FlagFilePath().empty());
    const std::string cannot = "StartWatching: " + Folder() + " cannot be watched: ";
    auto failed = [&] {
        for (auto& change : rec_.Changes())
            if (change.status == zi::ZolFileWatcher::StartFailed) return true;
        return false;
    };
    handler_->StartWatching();
    lumaris::testing::WaitUntil(
        [&] {
            return rec_.WatchStarts() > 0 || failed() || !signin_tests::LinesWith(scope_.DefaultLog(), cannot).empty();
        },
        "the watch of " + Folder() + " to start or to fail", kStartBound);
    if (row.watched) {
        EXPECT_EQ(rec_.WatchStarts(), 1) << "the watch did not start";
        EXPECT_FALSE(failed());
        EXPECT_TRUE(signin_tests::LinesWith(scope_.DefaultLog(), cannot).empty());
    } else {
        // The link is this test's user's: the home's folders are walked as the person's, without a link.
        const std::string owner = ::geteuid() == 0 ? std::string("root's") : "uid " + std::to_string(::geteuid()) + "'s";
        const std::string why = cannot + home + " is a link of " + owner + ", not followed in a person's folders";
        lumaris::testing::WaitUntil([&] { return !signin_tests::LinesWith(scope_.DefaultLog(), why).empty(); },
                                    "the log line: " + why, kStartBound);
        EXPECT_EQ(rec_.WatchStarts(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(SsoTest, SsoLinkTest, ::testing::ValuesIn(kLinkRows),
                         [](const ::testing::TestParamInfo<LinkRow>& info) { return info.param.id; });

// Without a flag-file path nothing is watched, and Stop still returns.
TEST_F(SsoTest, NoFolderForTheFilesNoWatch) {
    scope_.Profile().MakeHomeDirs(scope_.Profile().Home() + "/Library");
    lumaris::testing::WriteFile(scope_.Profile().Home() + "/Library/Application Support", "a file");
    handler_ = ZolSSOHandler::Initialize(rec_.Auth(), rec_.Status());
    EXPECT_TRUE(handler_->FlagFilePath().empty());
    EXPECT_TRUE(handler_->StatusFilePath().empty());
    handler_->StartWatching();
    EXPECT_TRUE(handler_->IsWatching());
    handler_->Stop();
    EXPECT_EQ(signin_tests::LinesWith(scope_.DefaultLog(), "ZolSSOHandler: Can't find path to SSO check file").size(), 1u);
    EXPECT_EQ(signin_tests::LinesWith(scope_.DefaultLog(), "ZolSSOHandler: Can't find path to TAV status check file").size(),
              1u);
}

// A watcher thread that does not end (held by a hook: as its task begins, with a change read and not
// yet handled, or inside the handling) holds Stop up for its bound only (and a moment more for one
// inside a change): Stop logs that it left the thread behind, and the thread, once free, never
// reaches the handler (one inside a change is let go first). The test keeps the ended handler until
// the thread has gone, so that a late call would reach its callbacks in any build.
TEST_F(SsoTest, StopLeavesAWatcherThatDoesNotEndAfterItsBound) {
    struct Row {
        const char* name;
        std::function<void(std::function<void()>)> setHook;
        const char* content;  // written to the status file (else the flag file) to reach the hook
        bool statusFile;
        bool insideChange;  // the hook runs while the change is handled
    };
    auto observeChanges = [this] {
        hooks::SetChangeObserver([this](int32_t status, const std::string& content, bool acted) {
            rec_.OnChange(status, content, acted);
        });
    };
    const Row rows[] = {
        {"held as its task begins", &hooks::SetWatcherStartHook, nullptr, false, false},
        // Acted on, this content calls the status callback even on a stopped handler.
        {"held with a change read", &hooks::SetBeforeChangeHook, "TAV_ACTIVE", true, false},
        {"held inside a change",
         [&](std::function<void()> hook) {
             if (!hook) return observeChanges();
             hooks::SetChangeObserver([hook](int32_t, const std::string&, bool) { hook(); });
         },
         "SIGNIN", false, true},
    };
    struct Restore {
        ~Restore() {
            hooks::SetWatcherStartHook({});
            hooks::SetBeforeChangeHook({});
            hooks::SetStopBound(std::chrono::milliseconds(0));
        }
    } restore;
    // Every other Stop waits as long as its watcher takes to end (a loaded machine may take long).
    hooks::SetStopBound(kHang);
    size_t leftBehind = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        struct Gate {
            std::promise<void> entered;
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            std::once_flag enteredOnce, releasedOnce;
            void Release() {
                std::call_once(releasedOnce, [this] { release.set_value(); });
            }
            ~Gate() { Release(); }
        };
        auto gate = std::make_shared<Gate>();
        row.setHook([gate] {
            std::call_once(gate->enteredOnce, [&] { gate->entered.set_value(); });
            gate->released.wait();
        });
        Recorder old;
        auto handler = ZolSSOHandler::Initialize(old.Auth(), old.Status());
        handler->StartWatching();
        if (row.content) {
            ASSERT_TRUE(rec_.WaitWatching(++starts_));
            WriteInPlace(row.statusFile ? handler->StatusFilePath() : handler->FlagFilePath(), row.content);
        }
        ASSERT_EQ(gate->entered.get_future().wait_for(kHang), std::future_status::ready);
        // The short bound is this Stop's only; the thread stays held until the test lets it go.
        hooks::SetStopBound(std::chrono::milliseconds(200));
        auto stop = std::async(std::launch::async, [h = handler.get()] { h->Stop(); });
        const bool returned = stop.wait_for(kStopReturns) == std::future_status::ready;
        EXPECT_TRUE(returned) << "Stop did not return within " << kStopReturns.count() << " ms: it waited for the thread";
        if (!returned) {
            gate->Release();
            stop.wait();
        }
        hooks::SetStopBound(kHang);
        EXPECT_FALSE(handler->IsWatching());
        EXPECT_EQ(signin_tests::LinesWith(scope_.DefaultLog(),
                                          "Stop: the watcher did not end within 200 ms: left behind")
                      .size(),
                  ++leftBehind);
        EXPECT_EQ(signin_tests::LinesWith(scope_.DefaultLog(), "left behind inside a change").size(),
                  row.insideChange ? 1u : 0u);
        if (row.insideChange) {
            // It holds the handler: let go first, and wait until it has gone.
            row.setHook({});
            gate->Release();
            ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
        }
        // The handler ends (the next one takes its place; the test keeps the object), then the
        // thread goes on.
        handler_ = ZolSSOHandler::Initialize(rec_.Auth(), rec_.Status());
        row.setHook({});
        gate->Release();
        // The new handler's watch is the one that acts; the old one never calls back.
        rec_.Clear();
        hooks::ResetDebounce();
        ++starts_;
        handler_->StartWatching();
        ASSERT_TRUE(rec_.WaitWatching(starts_));
        WriteInPlace(handler_->FlagFilePath(), "SIGNOUT");
        ASSERT_TRUE(rec_.WaitTriggers(1));
        EXPECT_EQ(rec_.Triggers(), std::vector<int>{2});
        handler_->Stop();
        // Released, the thread left behind ends by itself, and never called the ended handler.
        EXPECT_TRUE(hooks::CollectLeftBehind(kHang));
        ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
        EXPECT_TRUE(old.Triggers().empty());
        EXPECT_EQ(old.StatusCalls(), 0);
        handler.reset();
    }
}

// An auth-check call that does not return holds Stop up for its bound only (at least a moment), also
// with a change in hand on the watcher thread, which waits for the call: Stop logs that it left
// the call running. The handler ends before the call returns; the call's return and the change
// after it reach nothing more: no other call, and the handler is gone once they are done.
TEST_F(SsoTest, StopLeavesAnAuthCheckCallThatDoesNotReturnAfterItsBound) {
    constexpr auto kBound = std::chrono::milliseconds(300);
    struct Restore {
        ~Restore() {
            hooks::SetBeforeChangeHook({});
            hooks::SetStopBound(std::chrono::milliseconds(0));
        }
    } restore;
    size_t leftRunning = 0;
    for (bool changeInHand : {false, true}) {
        SCOPED_TRACE(changeInHand ? "a change in hand" : "no change in hand");
        struct Gate {
            std::promise<void> entered;
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            std::once_flag releasedOnce;
            std::atomic<int> calls{0};
            void Release() {
                std::call_once(releasedOnce, [this] { release.set_value(); });
            }
        };
        auto gate = std::make_shared<Gate>();
        struct ReleaseAtEnd {
            std::shared_ptr<Gate> gate;
            ~ReleaseAtEnd() { gate->Release(); }
        } releaseAtEnd{gate};
        hooks::ResetDebounce();
        auto handler = ZolSSOHandler::Initialize(
            [gate](orvex::zolcontroller::AuthCheckTrigger) {
                if (gate->calls++ == 0) gate->entered.set_value();
                gate->released.wait();
            },
            {});
        handler->StartWatching();
        ASSERT_TRUE(rec_.WaitWatching(++starts_));
        WriteInPlace(handler->FlagFilePath(), "SIGNIN");
        ASSERT_EQ(gate->entered.get_future().wait_for(kHang), std::future_status::ready);
        if (changeInHand) {
            // The next change is read; its handling then waits for the call.
            struct Read {
                std::promise<void> done;
                std::once_flag once;
            };
            auto read = std::make_shared<Read>();
            hooks::SetBeforeChangeHook(
                [read] { std::call_once(read->once, [&] { read->done.set_value(); }); });
            WriteInPlace(handler->FlagFilePath(), "SIGNOUT");
            ASSERT_EQ(read->done.get_future().wait_for(kHang), std::future_status::ready);
            hooks::SetBeforeChangeHook({});
        }
        // The short bound is this Stop's only; the call stays held until the test lets it go.
        hooks::SetStopBound(kBound);
        auto stop = std::async(std::launch::async, [h = handler.get()] { h->Stop(); });
        const bool returned = stop.wait_for(kStopReturns) == std::future_status::ready;
        EXPECT_TRUE(returned) << "Stop did not return within " << kStopReturns.count() << " ms: it waited for the call";
        if (!returned) {
            gate->Release();
            stop.wait();
        }
        hooks::SetStopBound(kHang);
        EXPECT_EQ(signin_tests::LinesWith(scope_.DefaultLog(),
                                          "Stop: the auth-check call did not end within 300 ms: left running")
                      .size(),
                  ++leftRunning);
        // The handler ends (the next one takes its place), then the call returns.
        std::weak_ptr<ZolSSOHandler> ended = handler;
        handler.reset();
        handler_ = ZolSSOHandler::Initialize(rec_.Auth(), rec_.Status());
        gate->Release();
        EXPECT_TRUE(hooks::CollectLeftBehind(kHang));
        ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
        EXPECT_EQ(gate->calls.load(), 1);
        EXPECT_TRUE(ended.expired());
    }
}

}  // namespace
}  // namespace sso_tests
