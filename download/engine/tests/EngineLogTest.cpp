/*
 * Tests the engine log at two levels. The folder tests call prepareEngineLogFolder directly on
 * temporary homes and inspect what it made or refused with lstat, while the log tests go through
 * logInfo and its siblings under a ProfileScope that supplies the home. The open log is state of
 * the whole process, so these tests close it first and the next line logged opens it again under
 * the current profile. One test starts this same program as a child to see what a process leaves
 * behind when it ends without closing the log.
 */
#include "download/engine/EngineLog.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "download/engine/EngineLogFolder.h"
#include "download/GdeLib.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/SemaphoreKey.h"
#include "testing/support/TempDir.h"
#include "testing/support/FifoGuard.h"

namespace gde {
namespace {

using lumaris::testing::TempDir;

// Matches may overlap, because the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Uses lstat so that a link planted in a path shows up as a link and not as its target. On failure
// the test is marked failed but goes on with a zeroed record, whose mode is neither a folder nor a
// regular file.
struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

constexpr const char* kEndHelperProfile = "LUMARIS_ENGINE_LOG_END_PROFILE";

// Started by the test of a process that ends with its log open: with the variable set, this program
// logs one line under that profile and ends (std::exit) without closing the log, before any test.
// Its first exit handler ends it once the handlers registered after it (the log's) have run.
[[maybe_unused]] const bool gEndHelper = [] {
    // This runs while the program's globals are initialised, before main, so the child never
    // reaches the test runner. In an ordinary run the variable is unset and the initialiser just
    // yields false.
    const char* profile = std::getenv(kEndHelperProfile);
    if (profile == nullptr) return false;
    ::setenv("LUMARIS_PLATFORM_PROFILE", profile, 1);
    // Exit handlers run in reverse order of registration, so this has to be registered before the
    // first log line. The log's own handlers then run first, and _Exit skips whatever was
    // registered earlier, with exit code 0 for the parent to check.
    std::atexit([] { std::_Exit(0); });
    logInfo("the last line of a process");
    std::exit(0);
}();

TEST(EngineLogFolder, CreatesOwnerOnlyFolders) {
    TempDir home;
    std::string folder;
    ASSERT_TRUE(prepareEngineLogFolder(home.Path(), std::nullopt, folder));
    EXPECT_EQ(folder, home.Path() + "/Library/Logs/Lumaris/OQW/OrvexDownload");
    for (const char* sub : {"/Library", "/Library/Logs", "/Library/Logs/Lumaris", "/Library/Logs/Lumaris/OQW",
                            "/Library/Logs/Lumaris/OQW/OrvexDownload"}) {
        // The mask 07777 also covers the setuid, setgid and sticky bits, so a folder with one of
        // those set would fail too.
        struct stat st = lstatOf(home.Path() + sub);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
    }
    struct stat log = lstatOf(folder + "/DLM.log");
    EXPECT_TRUE(S_ISREG(log.st_mode));
    // For the file only the group and other bits are checked; the owner's bits are left open.
    EXPECT_EQ(log.st_mode & 0077, 0u);
}

// A folder found on the way is never given a mode: only the one made here is owner-only.
TEST(EngineLogFolder, ExistingFoldersOfTheLogKeepTheirMode) {
    TempDir home;
    // The modes are set by chmod afterwards because those given by create_directories depend on
    // the umask. OrvexDownload is left out on purpose: it is the one folder that the call has to
    // make, with mode 0700.
    std::filesystem::create_directories(home.Path() + "/Library/Logs/Lumaris/OQW");
    ::chmod((home.Path() + "/Library").c_str(), 0755);
    ::chmod((home.Path() + "/Library/Logs/Lumaris").c_str(), 0751);
    ::chmod((home.Path() + "/Library/Logs/Lumaris/OQW").c_str(), 0751);
    std::string folder;
    ASSERT_TRUE(prepareEngineLogFolder(home.Path(), std::nullopt, folder));
    EXPECT_EQ(lstatOf(home.Path() + "/Library/Logs/Lumaris").st_mode & 07777, 0751u);
    EXPECT_EQ(lstatOf(home.Path() + "/Library/Logs/Lumaris/OQW").st_mode & 07777, 0751u);
    EXPECT_EQ(lstatOf(home.Path() + "/Library").st_mode & 07777, 0755u);
    EXPECT_EQ(lstatOf(home.Path() + "/Library/Logs/Lumaris/OQW/OrvexDownload").st_mode & 07777, 0700u);
}

TEST(EngineLogFolder, GivenToTheConsoleUserWhenRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    TempDir home;
    // The owner's home: root works in it as the owner, so what it makes is the owner's.
    ASSERT_EQ(::chown(home.Path().c_str(), 1234, 4321), 0);
    std::string folder;
    ASSERT_TRUE(prepareEngineLogFolder(home.Path(), LogFolderOwner{1234, 4321}, folder));
    for (const char* sub :
         {"/Library", "/Library/Logs", "/Library/Logs/Lumaris", "/Library/Logs/Lumaris/OQW",
          "/Library/Logs/Lumaris/OQW/OrvexDownload", "/Library/Logs/Lumaris/OQW/OrvexDownload/DLM.log"}) {
        // The user and group ids differ, 1234 and 4321, so swapping them in a chown would be
        // noticed.
        struct stat st = lstatOf(home.Path() + sub);
        EXPECT_EQ(st.st_uid, 1234u) << sub;
        EXPECT_EQ(st.st_gid, 4321u) << sub;
    }
}

TEST(EngineLogFolder, NeverFollowsALink) {
    // The link stands in turn for the first, a middle and the last folder of the path, so checking
    // just the final component would not pass.
    for (const char* linked : {"Library", "Library/Logs/Lumaris", "Library/Logs/Lumaris/OQW/OrvexDownload"}) {
        TempDir home;
        TempDir elsewhere;
        const std::string link = home.Path() + "/" + linked;
        // For "Library" the parent is the home itself, which exists already, and nothing is
        // created.
        std::filesystem::create_directories(std::filesystem::path(link).parent_path());
        ASSERT_EQ(::symlink(elsewhere.Path().c_str(), link.c_str()), 0);
        std::string folder;
        // An owner is passed so that a followed link would also show as a changed owner on the
        // target. The two checks below look for both kinds of damage: entries made in the target,
        // and a chown of it.
        EXPECT_FALSE(prepareEngineLogFolder(home.Path(), LogFolderOwner{1234, 4321}, folder)) << linked;
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path())) << linked;
        EXPECT_EQ(lstatOf(elsewhere.Path()).st_uid, geteuid()) << linked;
    }
}

TEST(EngineLogFolder, RefusesALinkedOrSharedLogFile) {
    TempDir home;
    std::string folder;
    // The first call succeeds and leaves a proper folder and log, so each refusal below is due to
    // the replaced log file alone.
    ASSERT_TRUE(prepareEngineLogFolder(home.Path(), std::nullopt, folder));
    const std::string log = folder + "/DLM.log";
    TempDir elsewhere;
    const std::string victim = elsewhere / "victim";
    testing::writeWholeFile(victim, "keep");

    ASSERT_EQ(::unlink(log.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
    EXPECT_FALSE(prepareEngineLogFolder(home.Path(), std::nullopt, folder));

    ASSERT_EQ(::unlink(log.c_str()), 0);
    // A hard link is a regular file and passes a check of the type. What sets it apart is its link
    // count of 2, since the victim's own name still refers to the same inode.
    ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0);
    EXPECT_FALSE(prepareEngineLogFolder(home.Path(), std::nullopt, folder));

    ASSERT_EQ(::unlink(log.c_str()), 0);
    // Opening a FIFO for writing normally waits until a reader appears, which would hang the
    // caller. The call has to come back with a refusal instead, and the guard tells whether it had
    // to wait.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    lumaris::testing::FifoGuard fifo(log);
    EXPECT_FALSE(prepareEngineLogFolder(home.Path(), std::nullopt, folder));
    fifo.Stop();
    EXPECT_FALSE(fifo.Waited()) << "the log was opened blocking";
    // Read once at the end, this covers both the symbolic and the hard link: neither refused call
    // may have truncated or appended to the victim.
    EXPECT_EQ(testing::readWholeFile(victim), "keep");
}

TEST(EngineLogFolder, MissingHomeFails) {
    TempDir dir;
    std::string folder;
    EXPECT_FALSE(prepareEngineLogFolder(dir / "nobody", std::nullopt, folder));
    // An empty home must fail as well; joined with "/Library" it would otherwise point at the
    // system's own folder.
    EXPECT_FALSE(prepareEngineLogFolder("", std::nullopt, folder));
}

TEST(EngineLog, WritesDlmLogInTheConsoleUsersLibrary) {
    lumaris::testing::ProfileScope profile;
    closeEngineLog();
    const std::string folder = profile.Home() + "/Library/Logs/Lumaris/OQW/OrvexDownload";
    // The folder is known while the log is still closed, so asking for it does not depend on an
    // earlier log line.
    EXPECT_EQ(engineLogFolder(), folder);
    logInfo("first line %d sets the log up", 1);
    logTrace("below the threshold");
    logWarn("someFunction", "a warning");
    EXPECT_TRUE(engineLogIsOpen());
    // The log is closed before the file is read, so the text below is what a finished log holds.
    closeEngineLog();
    EXPECT_FALSE(engineLogIsOpen());

    const std::string text = testing::readWholeFile(folder + "/DLM.log");
    EXPECT_NE(text.find(" | [INFO] | "), std::string::npos) << text;
    EXPECT_NE(text.find("first line 1 sets the log up"), std::string::npos) << text;
    EXPECT_NE(text.find("someFunction"), std::string::npos) << text;
    EXPECT_NE(text.find("a warning"), std::string::npos) << text;
    EXPECT_EQ(text.find("below the threshold"), std::string::npos) << text;
    EXPECT_EQ(lstatOf(folder).st_mode & 07777, 0700u);
    if (geteuid() == 0) {
        EXPECT_EQ(lstatOf(folder).st_uid, 1000u);  // the profile's console user
        EXPECT_EQ(lstatOf(folder + "/DLM.log").st_uid, 1000u);
    }
}

TEST(EngineLog, AProcessThatEndsWithTheLogOpenLeavesNoLockBehind) {
    lumaris::testing::ProfileScope profile;
    closeEngineLog();
    const std::string folder = profile.Home() + "/Library/Logs/Lumaris/OQW/OrvexDownload";
    // The folder and the log file must exist before the child starts, because ftok derives its key
    // from the file's inode and device and fails on a missing file.
    profile.MakeHomeDirs(folder);
    const std::string log = folder + "/DLM.log";
    // Different files can share an ftok key, as it keeps only some of the inode's bits. Starting
    // from a key that nobody uses means that a semaphore set found at the end was left by the
    // child.
    ASSERT_TRUE(lumaris::testing::WriteFileWithUnusedSemaphoreKey(log, "", 11));
    if (geteuid() == 0) {
        ASSERT_EQ(::chown(log.c_str(), 1000, 1000), 0);  // the console user's log
    }
    // In the child, /proc/self/exe still names this test program, so the helper at the top runs
    // with the variable set.
    const auto result = lumaris::testing::RunProcess({"/proc/self/exe"}, {{kEndHelperProfile, profile.ProfilePath()}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(testing::readWholeFile(log).find("the last line of a process"), std::string::npos);
    // With a count of 0 and no IPC_CREAT, semget only looks a set up. A result of -1 means that no
    // set exists for the log's key.
    EXPECT_EQ(::semget(::ftok(log.c_str(), 11), 0, 0), -1);
}

TEST(EngineLog, PlantedLinkKeepsTheLogClosed) {
    lumaris::testing::ProfileScope profile;
    closeEngineLog();
    TempDir elsewhere;
    const std::string victim = elsewhere / "victim";
    testing::writeWholeFile(victim, "keep");
    const std::string folder = profile.Home() + "/Library/Logs/Lumaris/OQW/OrvexDownload";
    // The folders are in place, so the link at DLM.log is the one thing that can stop the log from
    // opening.
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::symlink(victim.c_str(), (folder + "/DLM.log").c_str()), 0);
    logInfo("must not reach the victim");
    logError(__func__, "nor this");
    EXPECT_FALSE(engineLogIsOpen());
    EXPECT_EQ(testing::readWholeFile(victim), "keep");
    closeEngineLog();
}

TEST(EngineLog, LibraryReferenceWritesStartAndEndLines) {
    lumaris::testing::ProfileScope profile;
    closeEngineLog();
    testing::EngineLogLines log;
    GdeLibRef ref = nullptr;
    EXPECT_EQ(initGdeLib(&ref), 0);
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(engineLogIsOpen());
    EXPECT_TRUE(log.has(kEngineInfo, "*******************start of Download****************"));
    EXPECT_TRUE(log.has(kEngineInfo, "GDE Version is 6.0.0.13"));

    GdeLibRef same = ref;
    // A reference that is already set comes back unchanged with result 30. The start banner is
    // nevertheless written again, hence the count of two below.
    EXPECT_EQ(initGdeLib(&same), 30);
    EXPECT_EQ(same, ref);
    EXPECT_EQ(log.countOf(kEngineInfo, "*******************start of Download****************"), 2u);
    EXPECT_TRUE(log.has(kEngineTrace, "lib ref already initialized"));

    // One close ends the log although init was called twice: calls are not counted. It also sets
    // the reference to null, which is why the next close returns -3.
    EXPECT_EQ(closeGdeLib(&ref), 0);
    EXPECT_EQ(ref, nullptr);
    EXPECT_FALSE(engineLogIsOpen());
    EXPECT_TRUE(log.has(kEngineInfo, "*******************End****************\n\n"));
    EXPECT_EQ(closeGdeLib(&ref), -3);
    EXPECT_EQ(closeGdeLib(nullptr), -3);

    const std::string text = testing::readWholeFile(engineLogFolder() + "/DLM.log");
    EXPECT_EQ(count(text, "*******************start of Download****************"), 2u) << text;
    EXPECT_EQ(count(text, "GDE Version is 6.0.0.13"), 2u) << text;
    EXPECT_EQ(count(text, "*******************End****************"), 1u) << text;
    // The banner's own line feeds are written as they are: two empty lines after it.
    EXPECT_EQ(count(text, " | *******************End****************\n\n\n"), 1u) << text;
    // The recorded lines above include this trace message, but the file leaves out lines below its
    // threshold.
    EXPECT_EQ(count(text, "lib ref already initialized"), 0u) << text;  // trace
}

}  // namespace
}  // namespace gde
