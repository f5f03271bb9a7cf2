/*
 * Follows a log line from the factory's logger to the file on disk, and checks how the log file's
 * name and level are chosen. The first GetLogger call sets up the target, and later calls share
 * that logger whatever names they pass. The tests therefore open a LogScope, which supplies the
 * log folder, before they touch the factory. Code that uses a logger directly holds the logger
 * mutex, while WithLibraryLogger is called without it. The last test covers the time stamps put
 * into file names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "signin/base/ZolLibFactory.h"
#include "signin/platform/FileUtils.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/LogTargetBase.h"
#include "signin/platform/LoggingCore.h"
#include "signin/platform/SessionId.h"
#include "signin/platform/tests/LogScope.h"

using orvex::zol::internal::FileUtils;
using orvex::zol::internal::Logger;
using orvex::zol::internal::LoggerAccessMutex;
using orvex::zol::internal::LoggingCore;
using orvex::zol::internal::SessionId;
using orvex::zol::internal::WithLibraryLogger;
using orvex::zol::internal::ZolLibFactory;
using signin_tests::LinesOf;
using signin_tests::LogScope;

namespace {

// Answers -1 unless exactly one target is registered for "ZOL", so a missing or doubled target
// fails the level comparison too.
int32_t DefaultTargetLevel() {
    auto targets = LoggingCore::GetInstance()->TargetsOf("ZOL");
    return targets.size() == 1 ? targets[0]->GetLogLevel() : -1;
}

}  // namespace

TEST(ZolLibFactory, FirstLoggerWritesTheDefaultFile) {
    LogScope scope;
    // The set-up of the first logger has to create the folder, so it must not exist yet.
    ASSERT_FALSE(std::filesystem::exists(scope.LogFolder()));
    {
        // The lock covers both fetching and using the logger. The block ends before the file is
        // read, which releases the lock.
        std::lock_guard<std::mutex> lock(LoggerAccessMutex());
        auto logger = ZolLibFactory::GetInstance()->GetLogger("ZolController", "", "");
        ASSERT_NE(logger, nullptr);
        logger->LogError("Timeout!", "%s: cache not populated", "Fn");
    }
    auto lines = LinesOf(scope.DefaultLog());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0],
        "SessionID=" + SessionId::Get() +
            " Timestamp=2024-05-01T12:03:22:045+0000 ThreadID=" + std::to_string(::syscall(SYS_gettid)) +
            " Component=zol-lib_ZolController ErrorID=Timeout! Description=\"Fn: cache not populated\"");
    struct stat st {};
    ASSERT_EQ(::stat(scope.DefaultLog().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: the log is readable and writable
    // by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(DefaultTargetLevel(), 30);
}

TEST(ZolLibFactory, OneLoggerOneFileEveryCallersName) {
    LogScope scope;
    auto* factory = ZolLibFactory::GetInstance();
    auto first = factory->GetLogger("A", "", "");
    auto second = factory->GetLogger("B", "App", "1.0");  // the first call decided the file
    // Both calls return the same logger. The component in a line comes from the caller of
    // WithLibraryLogger instead, as Comp1 below shows.
    EXPECT_EQ(first, second);
    WithLibraryLogger("Comp1", [](Logger& log) { log.LogInfo("%s", "one"); });
    WithLibraryLogger("Comp2", [](Logger& log) {
        log.LogRaw("codec", "device", "user", "value");
        log.LogDebug("%s", "below the level");
    });
    auto lines = LinesOf(scope.DefaultLog());
    // Three messages were logged but two lines are expected: the debug one lies below the default
    // level.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Component=zol-lib_Comp1 Description=\"one\""), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with("CodecID=codec DeviceID=device OSUserID=user AccountID=value"));
    // The name the second call would have led to, had it been first: "App" followed by "1.0".
    EXPECT_FALSE(std::filesystem::exists(scope.LogFolder() + "/ZOLClient_App1.0.log"));
    EXPECT_EQ(ZolLibFactory::GetSessionId(), SessionId::Get());
}

TEST(ZolLibFactory, ApplicationFileAndLevelSources) {
    struct Case {
        const char* file;
        const char* content;
        int32_t level;
    };
    // Level 30 applies when nothing in the folder says otherwise. An empty marker file is enough
    // to lower it to 20 or 10, while a control file has to carry a valid level. Control files are
    // named after the application without its version, unlike the log, which is
    // ZOLClient_App_v2.log.
    const Case cases[] = {
        {nullptr, nullptr, 30},
        {"ZOLClientDefault.debug", "", 20},
        {"kzu.trace", "", 10},
        {"ZOLClient_App.zollogcontrolconfig", R"({"level": "debug"})", 20},
        // A control file of the wrong type logs from inside the set-up: the line is dropped, no hang.
        {"ZOLClient_App.zollogcontrolconfig", R"({"minFileUploadSize": -1})", 30},
    };
    for (const auto& c : cases) {
        // A new scope for each case, because the level is settled when the first logger is set up.
        LogScope scope;
        if (c.file) {
            scope.Profile().MakeHomeDirs(scope.LogFolder());
            // The file has to be in place before GetLogger, and it is handed to the console user
            // first.
            lumaris::testing::WriteFile(scope.LogFolder() + "/" + c.file, c.content);
            ASSERT_TRUE(signin_tests::GiveToConsoleUser(scope.LogFolder() + "/" + c.file));
        }
        std::lock_guard<std::mutex> lock(LoggerAccessMutex());
        ASSERT_NE(ZolLibFactory::GetInstance()->GetLogger("Test", "App", "_v2"), nullptr);
        EXPECT_EQ(DefaultTargetLevel(), c.level) << (c.file ? c.file : "none");
        EXPECT_TRUE(std::filesystem::exists(scope.LogFolder() + "/ZOLClient_App_v2.log"));
    }
}

TEST(ZolLibFactory, ShutdownEndsLogging) {
    LogScope scope;
    ZolLibFactory::SetShutdownState();
    // Calling it a second time is harmless and leaves the shutdown in force.
    ZolLibFactory::SetShutdownState();
    EXPECT_EQ(ZolLibFactory::GetInstance()->GetLogger("Test", "", ""), nullptr);
    bool called = false;
    // Without a logger the callback is skipped altogether, so code inside it may rely on having
    // one. No log file is created either.
    WithLibraryLogger("Test", [&](Logger&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_FALSE(std::filesystem::exists(scope.DefaultLog()));
}

TEST(FileUtils, TimestampBeforeTheExtension) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // The stamp goes before the last dot of the file name: "x.tar.gz" becomes "x.tar", stamp,
    // ".gz". A dot in a folder name does not count, so "a.b/plain" gets the stamp at its end.
    const Case cases[] = {
        {"/logs/ZOL/ZOLClient_default.log", "/logs/ZOL/ZOLClient_default 2024-05-01 14-03-22-045.log"},
        {"a.b/c.log", "a.b/c 2024-05-01 14-03-22-045.log"},
        {"a.b/plain", "a.b/plain 2024-05-01 14-03-22-045"},
        {"x.tar.gz", "x.tar 2024-05-01 14-03-22-045.gz"},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        FileUtils::InsertStampBeforeExtension(path, "2024-05-01 14-03-22-045");
        EXPECT_EQ(path, c.expected);
    }
    // This variant takes the current time, so just the shape of the stamp can be checked, down to
    // three digits of milliseconds.
    std::string path = "/logs/ZOLClient_default.log";
    EXPECT_TRUE(FileUtils::AddTimestampToFileName(path));
    EXPECT_TRUE(std::regex_match(
        path, std::regex(R"(/logs/ZOLClient_default \d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3}\.log)")))
        << path;
}
