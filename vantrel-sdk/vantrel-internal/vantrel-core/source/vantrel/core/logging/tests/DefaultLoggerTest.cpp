/*
 * Runs the file logger against real temporary folders and checks file names, contents, modes and
 * purges. Most tests use Fixture, whose clock stands still at kNow, so each file name is known in
 * advance and further files of the same second get a number. Purges run from a queue, so a test
 * calls waitForQueuedTasks before it looks at the folder or at the recorded purge reports. The
 * last tests build a whole home folder through OwnHome and let the logger find its own folder
 * there on the real clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/folders/Profile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/filesystem/StoragePaths.h"
#include "vantrel/core/logging/DefaultLogger.h"
#include "vantrel/core/types/Log.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;
using lumaris::testing::ScopedCaptureLogger;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using testing::ElementsAre;
using vantrel::DefaultLogger;
using vantrel::LogLevel;

namespace {

// 2024-01-03T12:34:56Z
constexpr time_t kNow = 1704285296;
// In seconds, like time_t; retention is given in milliseconds, hence the factor 1000 where the two
// meet.
constexpr time_t kDay = 86400;

using Purge = std::tuple<std::string, uint64_t, uint64_t>;

// Member order matters: logger comes last, so it is destroyed first, while the mutex and the
// vector its purge callback uses, and the folder it writes to, still exist.
struct Fixture {
    TempDir dir;
    std::string folder = dir / "logs";
    std::mutex mutex;
    std::vector<Purge> purges;
    DefaultLogger logger{LogLevel::info,
                         [this](const std::string& reason, uint64_t count, uint64_t bytes) {
                             // The callback may run on another thread than the test that reads
                             // purges.
                             std::lock_guard<std::mutex> hold(mutex);
                             purges.emplace_back(reason, count, bytes);
                         },
                         folder, [] { return kNow; }};

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified; sorting lets tests compare with fixed lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // A file of size bytes, last changed at the given time.
    void place(const std::string& name, size_t size, time_t modified) {
        const std::string path = folder + "/" + name;
        WriteFile(path, std::string(size, 'x'));
        // The first entry is the access time, the second the modification time; both get the same
        // value.
        const struct timeval times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }
    // Waits for whatever the new settings queue, so that a test goes on from a settled state.
    void params(uint64_t rotation, uint64_t folderSize, uint64_t retentionMs, const std::string& prefix = "vantrel") {
        logger.setLogFileParams({prefix, rotation, folderSize, retentionMs});
        logger.waitForQueuedTasks();
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<Purge> purged() {
        std::lock_guard<std::mutex> hold(mutex);
        return purges;
    }
};

std::string Line(size_t bytes, char fill) {
    return std::string(bytes, fill);
}

// Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the test is
// marked failed and the result is 0.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

}  // namespace

// The constructor makes the folder with mode 0700 but no file; the first write opens one although
// start was never called, and the second write goes to the same file.
TEST(DefaultLogger, FirstLineOpensAnOwnerOnlyFileNamedForItsUtcSecondEvenBeforeStart) {
    Fixture f;
    EXPECT_EQ(ModeOf(f.folder), 0700u);
    EXPECT_TRUE(f.files().empty());
    f.logger.write(LogLevel::info, "api", "first");
    f.logger.write(LogLevel::info, "api", "second");
    ASSERT_THAT(f.files(), ElementsAre("vantrel-2024-01-03_12-34-56.log"));
    const std::string path = f.folder + "/vantrel-2024-01-03_12-34-56.log";
    EXPECT_EQ(ReadFile(path), "first\nsecond\n");
    EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(DefaultLogger, LogCallsAreWrittenInTheFormattedLayout) {
    Fixture f;
    f.logger.log(LogLevel::warn, "fs", "remove", "FileSystem.cpp", 42, "cannot remove %s", "x");
    // at() throws when no file was made, which fails the test instead of reading past the end.
    const std::string text = ReadFile(f.folder + "/" + f.files().at(0));
    // MatchesRegex must match the whole text, so this also proves that the file holds exactly one
    // line.
    EXPECT_THAT(text, testing::MatchesRegex("[0-9T:.-]+Z: t=[0-9a-f]+: warn: fs: cannot remove x "
                                            "\\(remove\\.FileSystem\\.cpp\\.42\\)\n"));
}

TEST(DefaultLogger, NewFilesWithinOneSecondAreNumbered) {
    Fixture f;
    // With a rotation size of 1, the two bytes of "a" and its newline already exceed the limit, so
    // each later write opens a new file. The retention of 7776000000 ms is 90 days.
    f.params(1, 1u << 30, 7776000000);
    for (const char* text : {"a", "b", "c"})
        f.logger.write(LogLevel::info, "api", text);
    EXPECT_THAT(f.files(), ElementsAre("vantrel-2024-01-03_12-34-56.log", "vantrel-2024-01-03_12-34-56_000002.log",
                                       "vantrel-2024-01-03_12-34-56_000003.log"));
    EXPECT_EQ(ReadFile(f.folder + "/vantrel-2024-01-03_12-34-56_000003.log"), "c\n");
}

// Each line takes 61 bytes with its newline. After the first the file holds 61, not above 100, so
// the second goes into it too and brings it to 122; only the third write finds the limit passed
// and opens a new file.
TEST(DefaultLogger, AFileEndsWithTheLineThatTookItPastTheRotationSize) {
    Fixture f;
    f.params(100, 1u << 30, 7776000000);
    f.logger.write(LogLevel::info, "api", Line(60, 'a'));
    f.logger.write(LogLevel::info, "api", Line(60, 'b'));
    // New settings apply from the next file: the open one keeps its name.
    f.params(100, 1u << 30, 7776000000, "next");
    f.logger.write(LogLevel::info, "api", Line(60, 'c'));
    ASSERT_THAT(f.files(), ElementsAre("next-2024-01-03_12-34-56.log", "vantrel-2024-01-03_12-34-56.log"));
    EXPECT_EQ(ReadFile(f.folder + "/vantrel-2024-01-03_12-34-56.log"), Line(60, 'a') + "\n" + Line(60, 'b') + "\n");
    EXPECT_EQ(ReadFile(f.folder + "/next-2024-01-03_12-34-56.log"), Line(60, 'c') + "\n");
}

TEST(DefaultLogger, APrefixThatIsNotAPlainFileNameIsReplacedByTheDefault) {
    for (const char* prefix : {"../escape", "a/b", ".", "..", ""}) {
        SCOPED_TRACE(prefix);
        // Installed before the settings are applied, because the warning about the prefix goes to
        // the current global logger and not to the one under test.
        ScopedCaptureLogger capture(LogLevel::warn);
        Fixture f;
        // A rotation size of 1 makes the second write open another file, which shows that
        // numbering works with the replaced prefix as well.
        f.params(1, 1u << 30, 7776000000, prefix);
        f.logger.write(LogLevel::info, "api", "a");
        f.logger.write(LogLevel::info, "api", "b");
        EXPECT_THAT(f.files(),
                    ElementsAre("vantrel-2024-01-03_12-34-56.log", "vantrel-2024-01-03_12-34-56_000002.log"));
        EXPECT_TRUE(capture->has("log file prefix is not a plain file name; using vantrel"));
        // Taken literally, "../escape" would have put the file one level above the log folder,
        // which is f.dir.
        EXPECT_FALSE(std::filesystem::exists(f.dir / "escape-2024-01-03_12-34-56.log"));
    }
}

// The token comes in through a format argument, so the check has to look at the finished text and
// not at the format string. The notice replaces the text alone: level, module and place stay, so
// the call can still be found.
TEST(DefaultLogger, ALineHoldingAWebTokenIsReplacedByANotice) {
    Fixture f;
    f.logger.log(LogLevel::info, "api", "send", "Api.cpp", 7, "token %s sent", "eyJhbGciOi.eyJzdWIiOi.c2ln");
    const std::string text = ReadFile(f.folder + "/" + f.files().at(0));
    EXPECT_THAT(text, testing::EndsWith(": info: api: Found access/device token. Log skipped. (send.Api.cpp.7)\n"));
    // No part of the token may remain either; both of its first two parts begin with these
    // letters.
    EXPECT_EQ(text.find("eyJ"), std::string::npos);
}

TEST(DefaultLogger, PurgeDeletesExpiredFilesThenTheOldestUntilTheFolderFits) {
    struct File {
        const char* name;
        size_t size;
        // Seconds before kNow at which the file was last changed.
        time_t age;
    };
    const struct {
        const char* name;
        std::vector<File> files;
        uint64_t folderSize;
        uint64_t retentionMs;
        // Each report holds the reason, the number of files deleted for it and the folder's bytes
        // before the whole purge: "Overflow" still says 950 after the expired file has gone.
        std::vector<Purge> purges;
        std::vector<std::string> left;
    } cases[] = {
        {"overflow",
         {{"old.log", 400, 300}, {"mid.log", 300, 200}, {"new.log", 200, 100}},
         600,
         7776000000,
         {Purge{"Overflow", 1, 900}},
         {"mid.log", "new.log"}},
        {"expired first, reported before overflow",
         {{"ancient.log", 50, 91 * kDay}, {"old.log", 400, 300}, {"mid.log", 300, 200}, {"new.log", 200, 100}},
         600,
         7776000000,
         {Purge{"Expire", 1, 950}, Purge{"Overflow", 1, 950}},
         {"mid.log", "new.log"}},
        {"expired in a small folder",
         {{"ancient.log", 50, 2 * kDay}, {"recent.log", 50, kDay / 2}},
         1u << 30,
         kDay * 1000,
         {Purge{"Expire", 1, 100}},
         {"recent.log"}},
        {"nothing to do", {{"a.log", 50, 100}, {"b.log", 50, 100}}, 100, 7776000000, {}, {"a.log", "b.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Files and settings must be in place before start, since start queues the purge that is
        // being tested.
        for (const File& file : c.files) f.place(file.name, file.size, kNow - file.age);
        f.params(1u << 30, c.folderSize, c.retentionMs);
        f.logger.start();
        f.logger.waitForQueuedTasks();
        EXPECT_EQ(f.purged(), c.purges);
        EXPECT_EQ(f.files(), c.left);
    }
}

// The rotation size of 1 makes "a" and "b" two files of 2 bytes each. Together with the two placed
// files that is 804 bytes against a limit of 500, yet nothing goes until start. The purge then
// removes old.log, the oldest, and stops at 404.
TEST(DefaultLogger, NothingIsPurgedWhileStoppedAndStartQueuesOnePurge) {
    Fixture f;
    f.place("old.log", 400, kNow - 300);
    f.place("new.log", 400, kNow - 100);
    f.params(1, 500, 7776000000);
    // New files and new settings queue no purge while stopped.
    f.logger.write(LogLevel::info, "api", "a");
    f.logger.write(LogLevel::info, "api", "b");
    f.params(1, 500, 7776000000);
    EXPECT_TRUE(f.purged().empty());
    // The two placed files and the two just written.
    EXPECT_EQ(f.files().size(), 4u);

    f.logger.start();
    f.logger.waitForQueuedTasks();
    EXPECT_THAT(f.purged(), ElementsAre(Purge{"Overflow", 1, 804}));
    EXPECT_THAT(f.files(), ElementsAre("new.log", "vantrel-2024-01-03_12-34-56.log",
                                       "vantrel-2024-01-03_12-34-56_000002.log"));

    f.logger.stop();
    f.logger.write(LogLevel::info, "api", "c");
    f.logger.waitForQueuedTasks();
    EXPECT_EQ(f.purged().size(), 1u);
}

TEST(DefaultLogger, EntriesWhoseTimeOrSizeCannotBeReadAreLeftAlone) {
    Fixture f;
    // The link's target does not exist, so reading its time or size through the link fails; the
    // entry must be skipped, not taken as very old or deleted.
    ASSERT_EQ(::symlink((f.dir / "missing").c_str(), (f.folder + "/dangling").c_str()), 0);
    f.place("small.log", 10, kNow - 100);
    // The limits leave room for small.log, so any purge report here would come from the dangling
    // entry.
    f.params(1u << 30, 1u << 30, 7776000000);
    f.logger.start();
    f.logger.waitForQueuedTasks();
    EXPECT_TRUE(f.purged().empty());
    EXPECT_THAT(f.files(), ElementsAre("dangling", "small.log"));
}

// Logging from inside a write must neither deadlock nor recurse. Level trace is needed because the
// nested line, "schedule task", is a trace message.
TEST(DefaultLogger, ANestedWriteOnTheSameThreadIsDropped) {
    TempDir dir;
    const std::string folder = dir / "logs";
    auto owned = std::make_unique<DefaultLogger>(LogLevel::trace, [](const std::string&, uint64_t, uint64_t) {},
                                                 folder, [] { return kNow; });
    // Ownership moves to setLogger below; the plain pointer is used only while the logger is
    // installed.
    DefaultLogger* logger = owned.get();
    // Started before it is installed, because a new file queues a purge only while the logger is
    // running.
    logger->start();
    // "start logger" opens the file; the purge this queues logs "schedule task" from inside write.
    vantrel::setLogger(std::move(owned));
    logger->waitForQueuedTasks();
    vantrel::stopLogger();

    // Other threads may write to the same file, so only lines with this thread's id, in hex as the
    // logger prints it, are counted.
    std::ostringstream self;
    self << ": t=" << std::hex << ::gettid() << ": ";
    std::vector<std::string> mine;
    std::istringstream lines(ReadFile(folder + "/vantrel-2024-01-03_12-34-56.log"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(self.str()) == std::string::npos) continue;
        // Lines from the shutdown onwards are not part of what is checked.
        if (line.find("stop logger") != std::string::npos) break;
        mine.push_back(line);
    }
    // Only the wait's own "schedule task" line follows; the nested one was dropped.
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_THAT(mine[0], testing::HasSubstr(": info: log: start logger"));
    EXPECT_THAT(mine[1], testing::HasSubstr(": trace: taskengine: schedule task"));
}

// The working directory is moved to a folder with one file in it, so an empty path wrongly used as
// a relative one would show up as a new log or as the loss of old.log.
TEST(DefaultLogger, WithoutAFolderNothingIsWrittenOrPurged) {
    TempDir dir;
    WriteFile(dir / "old.log", "x");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    bool purged = false;
    {
        DefaultLogger logger(LogLevel::info, [&](const std::string&, uint64_t, uint64_t) { purged = true; },
                             vantrel::Path(), [] { return kNow; });
        // Folder size and retention of 0 would make old.log due for deletion if the purge looked
        // here.
        logger.setLogFileParams({"vantrel", 1, 0, 0});
        logger.start();
        logger.write(LogLevel::info, "api", "lost");
        logger.waitForQueuedTasks();
    }
    // Restored before dir goes out of scope, so the process does not stay in a folder that is
    // being removed.
    std::filesystem::current_path(before);
    EXPECT_FALSE(purged);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre("old.log"));
}

namespace {

// A process that exits with the file logger still installed ends with its own status: the logger
// is destroyed once, and what its engine logs meanwhile goes nowhere. The child starts with an exec.
TEST(DefaultLoggerAtExit, ALoggerStillInstalledAtExitEndsWithTheProcess) {
    // This style runs the test program anew for the child, rather than continuing in a fork of a
    // process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Status 3 can only come from the exit call in the block; a crash or an abort while the logger
    // is torn down would end the child differently.
    EXPECT_EXIT(
        {
            // No folder: nothing is written to files.
            vantrel::setLogger(std::make_unique<DefaultLogger>(LogLevel::trace, nullptr, vantrel::Path(),
                                                               [] { return kNow; }));
            vantrel::startCurrentLogger();
            VANTREL_LOG(info, "test", "installed");
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace

namespace {

// A home of this process's user in a fresh profile: <root>/Users/dana.
struct OwnHome {
    // The profile stands in for the system's view of users: its document names dana as console
    // user, with this process's user id and the home below the root, so the logger resolves its
    // folders inside the temporary tree.
    lumaris::testing::ProfileScope profile;
    std::string home = profile.Root() + "/Users/dana";
    std::string logs = home + "/Library/Logs/Orvex";
    std::string support = home + "/Library/Application Support";
    std::string target = profile.Dir() + "/rootonly";  // a folder of root's a link may point at

    OwnHome() {
        Json::Value doc(Json::objectValue);
        doc["systemRoot"] = profile.Root();
        doc["consoleUser"]["name"] = "dana";
        doc["consoleUser"]["uid"] = static_cast<Json::UInt>(::geteuid());
        doc["consoleUser"]["home"] = home;
        WriteFile(profile.ProfilePath(), Json::writeString(Json::StreamWriterBuilder(), doc));
        // The document has to be written first, as this makes the process take up its values.
        lumaris::platform::Profile::Reload();
        // Holds a log of its own from long ago, which a purge through a link would take.
        WriteFile(target + "/kept.log", "kept");
        const struct timeval old[2] = {{kNow - 1000 * kDay, 0}, {kNow - 1000 * kDay, 0}};
        ::utimes((target + "/kept.log").c_str(), old);
        ::chmod(target.c_str(), 0711);
    }
    ~OwnHome() { lumaris::platform::Profile::Reload(); }

    // Runs the SDK's logger on the real clock (its folder made as it makes it): a line, then a purge.
    void Log() {
        // The folder is not passed in: create finds and makes it itself, which is the behaviour
        // these cases test.
        auto logger = DefaultLogger::create(LogLevel::info, [](const std::string&, uint64_t, uint64_t) {});
        logger->write(LogLevel::info, "api", "a line");
        logger->start();
        logger->waitForQueuedTasks();
        logger->stop();
    }
    // With the error code a missing or unreadable folder gives an empty list instead of an
    // exception.
    std::vector<std::string> Entries(const std::string& folder) const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A link another user put at `at` (as root: given to nobody, as that user's would be).
void PlantLink(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    // lchown changes the link itself; chown would follow it and give away the target.
    if (::geteuid() == 0) ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
}

// Looks at the entry itself, not at what a link points to. The value returned on failure lies
// above the 07777 mask, so it equals no real mode.
mode_t LModeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 01000000;
}

}  // namespace

// The SDK's own folders: made with their modes whatever the umask, and taken only as the SDK's own
// (no link, this process's user's, nobody else may write) before anything is made, written or
// purged in them.
TEST(DefaultLoggerOwnFolder, MakesAndTakesOnlyItsOwnFolders) {
    // Each case plants something in a fresh home, runs the code on it and then checks what is
    // left. Cases with needsRoot give a folder to another user, which takes root, and are passed
    // over otherwise.
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(OwnHome&)> plant;
        std::function<void(OwnHome&)> run;
        std::function<void(OwnHome&)> check;
    } cases[] = {
        {"made under umask 000", false, [](OwnHome&) {},
         [](OwnHome& h) {
             // With no umask the folders get exactly the modes the code asks for, so one made too
             // open would show. The old value is put back because the umask belongs to the whole
             // process.
             const mode_t previous = ::umask(0);
             h.Log();
             vantrel::StoragePaths::root(true);
             vantrel::fs::makeDirectories(vantrel::Path(h.support + "/com.orvex.vantrel/events"));
             ::umask(previous);
         },
         [](OwnHome& h) {
             // The mask 077 covers the bits of group and others, none of which may be set from the
             // home downwards.
             for (const std::string& folder :
                  {h.home, h.home + "/Library", h.home + "/Library/Logs", h.logs, h.logs + "/com.orvex.vantrel",
                   h.support, h.support + "/com.orvex.vantrel", h.support + "/com.orvex.vantrel/events"})
                 EXPECT_EQ(LModeOf(folder) & 077, 0u) << folder << " " << std::oct << LModeOf(folder);
             // The name carries the real time, so the one file is looked up instead of predicted.
             const auto logs = h.Entries(h.logs + "/com.orvex.vantrel");
             ASSERT_EQ(logs.size(), 1u);
             EXPECT_EQ(LModeOf(h.logs + "/com.orvex.vantrel/" + logs[0]), 0600u);
         }},
        {"a link in place of the log folder", false,
         [](OwnHome& h) {
             MakeDirs(h.logs);
             PlantLink(h.target, h.logs + "/com.orvex.vantrel");
         },
         [](OwnHome& h) { h.Log(); },
         [](OwnHome& h) {
             // An unchanged mode and the old log as sole entry show that nothing was changed,
             // written or purged through the link.
             EXPECT_EQ(LModeOf(h.target), 0711u);
             EXPECT_THAT(h.Entries(h.target), ElementsAre("kept.log"));
         }},
        {"a link in place of the storage folder", false,
         [](OwnHome& h) {
             MakeDirs(h.support);
             PlantLink(h.target, h.support + "/com.orvex.vantrel");
         },
         [](OwnHome& h) {
             // A refused storage folder is reported as an empty path.
             EXPECT_TRUE(vantrel::StoragePaths::root(true).empty());
             vantrel::fs::makeDirectories(vantrel::Path(h.support + "/com.orvex.vantrel/events"));
         },
         [](OwnHome& h) {
             EXPECT_EQ(LModeOf(h.target), 0711u);
             EXPECT_THAT(h.Entries(h.target), ElementsAre("kept.log"));
         }},
        {"a log folder on the way that others may write", false,
         [](OwnHome& h) {
             MakeDirs(h.logs);
             // The folder at fault is the parent: nothing may be made below it, since others could
             // swap what is there.
             ASSERT_EQ(::chmod(h.logs.c_str(), 0777), 0);
         },
         [](OwnHome& h) { h.Log(); },
         [](OwnHome& h) { EXPECT_TRUE(h.Entries(h.logs).empty()); }},
        {"another user's folder at the log folder's name", true,
         [](OwnHome& h) {
             MakeDirs(h.logs + "/com.orvex.vantrel");
             // The entry is a real folder with a harmless mode, so its owner is the only reason to
             // refuse it.
             ASSERT_EQ(::chown((h.logs + "/com.orvex.vantrel").c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod((h.logs + "/com.orvex.vantrel").c_str(), 0755), 0);
         },
         [](OwnHome& h) { h.Log(); },
         [](OwnHome& h) {
             EXPECT_EQ(LModeOf(h.logs + "/com.orvex.vantrel"), 0755u);
             EXPECT_TRUE(h.Entries(h.logs + "/com.orvex.vantrel").empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        OwnHome home;
        // Takes what is logged globally while folders are refused.
        ScopedCaptureLogger quiet;
        c.plant(home);
        c.run(home);
        c.check(home);
    }
}
