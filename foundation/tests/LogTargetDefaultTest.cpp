/*
 * Checks a target on a real file: which lines reach it, who owns the file and its folders, which
 * paths are refused and how the lock shared between processes is joined and released. The usual
 * path is to open a target, register it and log through a Logger of the same name, then read the
 * file back. A target that refuses its file stays disabled and cannot be registered. The threaded
 * tests number their lines per thread, so a lost, torn or reordered line shows up.
 */
#include "foundation/LogTargetDefault.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

#include "foundation/tests/LogTestSupport.h"
#include "testing/support/SemaphoreKey.h"
#include "testing/support/ProfileScope.h"

using logtest::Message;
using logtest::ReadLines;
using logtest::ScopedRegistration;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

// Uses lstat, so a link is reported as a link and not as the file it points to. On failure the
// test is marked as failed but goes on with a zeroed record.
struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// folder_ is passed to Open by the tests that name a folder. UserLogs is where a target puts its
// file when given none, and where it looks for marker files.
class FileTargetTest : public ::testing::Test {
protected:
    void SetUp() override { MakeDirs(folder_); }
    std::string UserLogs() const { return profile_.Home() + "/Library/Logs"; }
    std::string LogPath() const { return folder_ + "/YVM.log"; }

    ProfileScope profile_;
    std::string folder_ = profile_.Dir() + "/logs";
};

// A foreign semaphore set squatting on the log file's key.
class SquattingSet {
public:
    // ftok builds the key from the file's inode, so the file must exist already and must not be
    // replaced before the target opens it. The id 11 is the one the log's own lock uses. IPC_EXCL
    // makes the call fail if the key is taken, and Valid then returns false.
    SquattingSet(const std::string& path, int semaphores, int usersValue) {
        key_t key = ftok(path.c_str(), 11);
        id_ = semget(key, semaphores, IPC_CREAT | IPC_EXCL | 0600);
        if (id_ >= 0 && usersValue > 0) semctl(id_, 0, SETVAL, usersValue);
    }
    ~SquattingSet() {
        // A semaphore set outlives the process that made it, so it has to be removed here or it
        // would keep the key occupied for later tests.
        if (id_ >= 0) semctl(id_, 0, IPC_RMID);
    }
    bool Valid() const { return id_ >= 0; }

private:
    int id_ = -1;
};

// Each thread has its own Logger under the shared name and fills its lines with its own letter,
// "a" for thread 0, "b" for thread 1, so pieces of two threads' lines cannot pass for one. Returns
// only after all the threads have ended.
void LogFromThreads(const char* targetName, int threads, int perThread) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Captures by value: the thread may start after the loop has moved t on.
        workers.emplace_back([=] {
            oobe::Logger logger(targetName, "", "Setup", "YVMB", "Worker");
            for (int i = 0; i < perThread; ++i)
                logger.Info("thread %d line %d %s", t, i, std::string(300, 'a' + t).c_str());
        });
    }
    for (auto& w : workers)
        w.join();
}

// Every line is whole and each thread's lines are all there, in order.
void ExpectAllThreadLines(const std::vector<std::string>& lines, int threads, int perThread) {
    // Holds the number each thread's next line must have, starting at 0. A lost, doubled or
    // swapped line breaks the sequence at once.
    std::map<int, int> next;
    const std::regex shape(R"(thread (\d+) line (\d+) ([a-z]+))");
    for (const std::string& line : lines) {
        std::smatch m;
        std::string message = Message(line);
        ASSERT_TRUE(std::regex_match(message, m, shape)) << line.substr(0, 200);
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        EXPECT_EQ(m[3].str(), std::string(300, 'a' + t));
    }
    // Lines missing at the end leave no gap in the sequence, so the totals are compared as well.
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(next[t], perThread) << "thread " << t;
}

}  // namespace

TEST_F(FileTargetTest, EveryLoggerOfTheNameWritesToTheFile) {
    oobe::LogTargetDefault target("File.Every");
    ASSERT_TRUE(target.Open("YVM.log", folder_.c_str()));
    target.SetLogLevel(30);
    ScopedRegistration registration(target);
    ASSERT_TRUE(registration.Added());
    oobe::Logger setup("File.Every", "", "Setup", "YVMB", "ApplicationContext");
    oobe::Logger other("File.Every");
    // Has a different name, so its error must not appear and the file holds two lines, not three.
    oobe::Logger elsewhere("File.Elsewhere");
    setup.Log(30, "", "YVMB", "Starting %s", "workflow");
    other.ErrorEx("Main", "InitError", "code %d", 701);
    elsewhere.Error("x", "not here");

    auto lines = ReadLines(LogPath());
    ASSERT_EQ(lines.size(), 2u);
    // The logging call runs on this thread, so its thread id is the one expected in the line.
    const std::string ids = std::to_string(gettid()) + " \\| " + std::to_string(geteuid());
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} \| \[INFO\] \|  \| Setup \| YVMB \| )"
                             R"(ApplicationContext \|  \| YVMB \| )" +
                             ids + R"( \| Starting workflow)")))
        << lines[0];
    // A logger made with a name alone leaves its fields empty, but the separators remain. ErrorEx
    // fills the two fields that hold "Main" and "InitError".
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(R"(.* \| \[ERROR\] \|  \|  \|  \| Main \| InitError \|  \| )" + ids + R"( \| code 701)")))
        << lines[1];

    LogFromThreads("File.Every", 4, 200);
    // The two lines above stay first; the threads' lines follow whole.
    auto all = ReadLines(LogPath());
    // The 2 lines from above and 4 times 200 from the threads.
    ASSERT_EQ(all.size(), 802u);
    all.erase(all.begin(), all.begin() + 2);
    ExpectAllThreadLines(all, 4, 200);
}

TEST_F(FileTargetTest, ThresholdDropsLowerLevels) {
    oobe::LogTargetDefault target("File.Threshold");
    ASSERT_TRUE(target.Open("YVM.log", folder_.c_str()));
    target.SetLogLevel(40);
    ScopedRegistration registration(target);
    ASSERT_TRUE(registration.Added());
    oobe::Logger logger("File.Threshold");
    logger.Info("below");
    logger.Warn("", "equal");
    // 45 is above the threshold of 40 and is written, but it has no name of its own and appears as
    // [ALL].
    logger.Log(45, "", "", "above");
    auto lines = ReadLines(LogPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), "equal");
    EXPECT_EQ(Message(lines[1]), "above");
    EXPECT_NE(lines[1].find("[ALL]"), std::string::npos);
}

TEST_F(FileTargetTest, MarkerFilesLowerTheThreshold) {
    struct Row {
        std::vector<std::string> markers;
        int32_t level;
        int32_t expected;
    };
    // A marker can only lower the threshold: YVM.debug turns 30 into 20 but leaves 10 alone. YVM
    // markers go before kzu ones, which is why kzu.trace with YVM.debug gives 20 and not 10.
    // OOBE.trace has no effect.
    const Row rows[] = {
        {{}, 30, 30},
        {{"YVM.debug"}, 30, 20},
        {{"YVM.debug"}, 10, 10},
        {{"YVM.trace"}, 30, 10},
        {{"kzu.trace", "YVM.debug"}, 30, 20},
        {{"kzu.trace"}, 30, 10},
        {{"kzu.debug"}, 30, 20},
        {{"kzu.debug"}, 20, 20},
        {{"OOBE.trace"}, 30, 30},
        {{"YVM.trace/"}, 30, 30},  // a folder is no marker
    };
    for (const Row& row : rows) {
        // A new profile for each row, so the markers of one row do not act on the next.
        ProfileScope profile;
        const std::string logs = profile.Home() + "/Library/Logs/";
        profile.MakeHomeDirs(logs);  // the person's own, as in a real home
        std::string names;
        for (const auto& m : row.markers) {
            names += m + " ";
            // A slash at the end of a name in the table asks for a folder instead of a file.
            if (m.back() == '/') {
                MakeDirs(logs + m);
            } else {
                WriteFile(logs + m, "");
            }
        }
        SCOPED_TRACE(names + std::to_string(row.level));
        oobe::LogTargetDefault target("File.Markers");
        ASSERT_TRUE(target.Open("YVM.log", (profile.Dir()).c_str()));
        target.SetLogLevel(row.level);
        EXPECT_EQ(target.GetLogLevel(), row.expected);
    }
}

TEST_F(FileTargetTest, DebugMarkerLetsDebugLinesThrough) {
    profile_.MakeHomeDirs(UserLogs());
    WriteFile(UserLogs() + "/YVM.debug", "");
    oobe::LogTargetDefault target("File.DebugMarker");
    ASSERT_TRUE(target.Open("YVM.log", folder_.c_str()));
    target.SetLogLevel(30);
    ScopedRegistration registration(target);
    ASSERT_TRUE(registration.Added());
    oobe::Logger logger("File.DebugMarker");
    // The marker lowers the threshold from 30 to 20, so the trace line at 10 is still dropped and
    // the debug line at 20 just passes.
    logger.Trace("trace");
    logger.Debug("debug");
    auto lines = ReadLines(LogPath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), "debug");
}

TEST_F(FileTargetTest, DefaultFolderAndFileBelongToTheConsoleUserAndAreNotWorldWritable) {
    // With no mask, the modes found below are the ones the target asked for. A usual mask of 022
    // would turn 0777 into 0755 and hide a folder made too open.
    const mode_t previous = umask(0);
    oobe::LogTargetDefault target("File.Owner");
    bool opened = target.Open("YVM.log", nullptr);
    // Put back before the first assertion that can leave the test, because the mask belongs to the
    // whole process.
    umask(previous);
    ASSERT_TRUE(opened);
    const std::string lumaris = UserLogs() + "/Lumaris";
    EXPECT_EQ(target.GetPath(), lumaris + "/OQW/YVM.log");
    // Run as root, the files must belong to the console user, expected here as 1000, and not to
    // root. Otherwise they belong to the user running the test.
    const uid_t consoleUid = getuid() == 0 ? 1000 : getuid();
    for (const std::string& folder : {lumaris, lumaris + "/OQW"}) {
        struct stat st = StatOf(folder);
        // The mask 07777 takes in the set-id and sticky bits, so none of these may be set either.
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
        EXPECT_EQ(st.st_uid, consoleUid) << folder;
    }
    struct stat file = StatOf(target.GetPath());
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(file.st_uid, consoleUid);
}

TEST_F(FileTargetTest, DefaultFolderBelowALinkIsRefused) {
    const std::string elsewhere = profile_.Dir() + "/elsewhere";
    MakeDirs(elsewhere);
    profile_.MakeHomeDirs(UserLogs());
    // Puts a link where the target would make its first folder.
    ASSERT_EQ(symlink(elsewhere.c_str(), (UserLogs() + "/Lumaris").c_str()), 0);
    oobe::LogTargetDefault target("File.LinkedFolder");
    EXPECT_FALSE(target.Open("YVM.log", nullptr));
    EXPECT_FALSE(target.IsEnabled());
    struct stat st {};
    // Nothing may have been created at the far end of the link, even though opening failed.
    EXPECT_NE(lstat((elsewhere + "/OQW").c_str(), &st), 0);
}

TEST_F(FileTargetTest, LinkAtTheLogPathIsReplacedByAFile) {
    const std::string victim = profile_.Dir() + "/victim";
    WriteFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), LogPath().c_str()), 0);
    oobe::LogTargetDefault target("File.Link");
    ASSERT_TRUE(target.Open("YVM.log", folder_.c_str()));
    ScopedRegistration registration(target);
    ASSERT_TRUE(registration.Added());
    oobe::Logger("File.Link").Info("line");
    // StatOf does not follow links, so a regular file here means that the link itself is gone.
    struct stat st = StatOf(LogPath());
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The line must not have been written through the link, and the link's target must not have
    // been emptied on opening.
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_EQ(ReadLines(LogPath()).size(), 1u);
}

TEST_F(FileTargetTest, RefusedFilesDisableTheTarget) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        const char* fileName;
        std::string folder;
    };
    const std::string linked = profile_.Dir() + "/linked";
    // The rows share one folder and run in this order. The hard-linked row comes last because it
    // leaves a file at the log path, which is read after the loop.
    const Row rows[] = {
        {"name with a folder part", [] {}, "sub/YVM.log", folder_},
        // The walk follows only root's or this process's user's link.
        {"folder that is another user's link",
         [&] {
             ASSERT_EQ(symlink(folder_.c_str(), linked.c_str()), 0);
             // Giving the link to another user needs root, so this row can be set up only in a run
             // with that right.
             ASSERT_EQ(lchown(linked.c_str(), 2001, 2001), 0);
         },
         "Other.log", linked},
        {"missing folder", [] {}, "YVM.log", profile_.Dir() + "/missing"},
        {"hard-linked file",
         [&] {
             WriteFile(LogPath(), "x\n");
             // The second name raises the file's link count to 2, which is the reason for the
             // refusal.
             ASSERT_EQ(link(LogPath().c_str(), (folder_ + "/second").c_str()), 0);
         },
         "YVM.log", folder_},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        oobe::LogTargetDefault target("File.Refused");
        EXPECT_FALSE(target.Open(row.fileName, row.folder.c_str()));
        EXPECT_FALSE(target.IsEnabled());
        // A disabled target is not accepted by the registry, so the error logged next has nowhere
        // to go.
        EXPECT_FALSE(oobe::LogTargetRegistry::Instance().AddTarget(&target));
        oobe::Logger("File.Refused").Error("", "nothing");
    }
    // The refused file keeps its content: it was neither emptied nor written to.
    EXPECT_EQ(ReadFile(LogPath()), "x\n");
    struct stat st {};
    EXPECT_NE(lstat((folder_ + "/Other.log").c_str(), &st), 0);
}

TEST_F(FileTargetTest, LongMessagesAreCut) {
    oobe::LogTargetDefault target("File.Long");
    ASSERT_TRUE(target.Open("YVM.log", folder_.c_str()));
    ScopedRegistration registration(target);
    ASSERT_TRUE(registration.Added());
    oobe::Logger logger("File.Long");
    const std::string longText(5000, 'x');
    logger.Info("%s", longText.c_str());
    // 4094 characters are the longest message that is kept whole. The 5000 above are cut to that
    // length, so both lines end up the same.
    logger.Info("%s", longText.substr(0, 4094).c_str());
    auto lines = ReadLines(LogPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), std::string(4094, 'x'));
    EXPECT_EQ(Message(lines[1]), std::string(4094, 'x'));
}

TEST_F(FileTargetTest, LinesAreWrittenWhenTheSharedLockIsUnavailable) {
    struct Row {
        const char* name;
        int semaphores;
        int users;
        bool joins;
    };
    // In the first row the user count cannot go up any further; in the second there is no
    // semaphore that could be locked.
    const Row rows[] = {
        // Semaphore 0 at its maximum: no process can join the set.
        {"set cannot be joined", 2, 32767, false},
        // A set of one semaphore: joining works, locking (semaphore 1) fails.
        {"lock cannot be taken", 1, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(lumaris::testing::WriteFileWithUnusedSemaphoreKey(LogPath(), "", 11));
        // The set must hold the key before the target opens the file, so that the target meets it
        // instead of making its own.
        SquattingSet squatter(LogPath(), row.semaphores, row.users);
        ASSERT_TRUE(squatter.Valid());
        oobe::LogTargetDefault target("File.NoLock");
        // A lock that cannot be joined does not make opening fail; the target goes on without it.
        ASSERT_TRUE(target.Open("YVM.log", folder_.c_str()));
        ScopedRegistration registration(target);
        ASSERT_TRUE(registration.Added());
        ASSERT_NE(target.FileLock(), nullptr);
        EXPECT_EQ(target.FileLock()->IsOpen(), row.joins);
        // The threads share one target, so their lines must stay whole and in order even with no
        // help from the semaphore set.
        LogFromThreads("File.NoLock", 4, 250);
        ExpectAllThreadLines(ReadLines(LogPath()), 4, 250);
    }
}

TEST_F(FileTargetTest, CloseReleasesTheSharedLock) {
    ASSERT_TRUE(lumaris::testing::WriteFileWithUnusedSemaphoreKey(LogPath(), "", 11));
    oobe::LogTargetDefault target("File.Close");
    ASSERT_TRUE(target.Open("YVM.log", folder_.c_str()));
    ASSERT_TRUE(target.Initialize());
    ASSERT_TRUE(target.FileLock()->IsOpen());
    // Read before Close, after which FileLock returns null.
    const int id = target.FileLock()->Id();
    // Semaphore 0 counts the processes using the set. Semaphore 1 is the lock itself, at 1 while
    // nobody holds it.
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);  // one user
    EXPECT_EQ(semctl(id, 1, GETVAL), 1);  // free
    EXPECT_TRUE(target.Close());
    EXPECT_FALSE(target.IsInitialized());
    EXPECT_EQ(target.FileLock(), nullptr);
    // The last user removed the set.
    EXPECT_EQ(semget(ftok(LogPath().c_str(), 11), 0, 0), -1);
}
